// The client's side of DIGEST-MD5 (RFC 2831) with quality of protection "auth": the answer to the
// server's challenge, and the check of the server's proof (rspauth) that it knows the password
// too.
//
// Texts: user and password are UTF-8. Each of user, realm and password is hashed in ISO-8859-1
// when all its characters fit there, else in UTF-8, which needs the server's charset=utf-8 (the
// exchange fails without it). The answer carries charset=utf-8, and the user name in UTF-8, only
// when the server offered it; otherwise the user name goes out in ISO-8859-1.
//
// Realm: the first one the server offers. A challenge without one gives the empty realm, and the
// answer then has no realm directive (RFC 2831 2.1.2.1: a missing realm counts as the empty one).
//
// The cnonce holds 128 bits from OpenSSL's random generator as 32 hexadecimal digits.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mapi/protocol/sasl/sasl_kind.h"

namespace sorvan::sasl {

// The directives of a server challenge the client uses.
struct DigestChallenge {
    std::vector<std::string> realms;  // in the order offered
    std::string nonce;
    bool hasNonce = false;
    // The options offered, as sent; a challenge without qop offers {"auth"}.
    std::vector<std::string> qop;
    std::string algorithm;  // "" when absent
    std::string charset;    // "" when absent
    // The server's proof, in its second challenge.
    std::string rspauth;
    bool hasRspauth = false;
};

// Reads a challenge's directives: key=value elements separated by commas, with optional blanks
// (SP, HT, CR, LF) around them and empty elements allowed; a value is a token or a quoted string
// with backslash escapes. Keys are compared without regard to case; unknown ones are skipped.
// False for a malformed text (an unterminated quoted string, an element without "=", text after
// a value) and for a nonce, qop, charset, algorithm or rspauth given twice (RFC 2831 asks the
// client to abort then), with ERROR_INVALID_DATA as the last error.
bool ParseDigestChallenge(std::string_view text, DigestChallenge* challenge);

// The base64 answer (one line) to the decoded `challenge`, for a server reached as `host`
// (digest-uri "imap/host", or "smtp/host" for kind kSaslSmtp). False, with `response` cleared,
// for another kind, an empty host, a malformed challenge, a challenge without a nonce, one whose
// qop options lack "auth", one with an algorithm other than md5-sess or a charset other than
// utf-8, texts that cannot be sent in the server's charset (see the head of the file), or when
// no cnonce can be drawn. The last error says which: ERROR_INVALID_PARAMETER (kind, host, cnonce),
// ERROR_INVALID_DATA (a malformed challenge or none without a nonce), ERROR_NOT_SUPPORTED (qop,
// algorithm or charset), ERROR_NO_UNICODE_TRANSLATION (texts), ERROR_GEN_FAILURE (the random
// generator or the digest). With `expectedRspAuth`, it receives the rspauth value the server must
// send back (32 hexadecimal digits). With `passwordInUtf8` the password is hashed in UTF-8 even
// when it fits ISO-8859-1: for servers that keep passwords in UTF-8 against the RFC's rule.
bool doDigestMD5(std::string_view challenge, std::string_view host, std::string_view user,
                 std::string_view password, std::string* response, int kind,
                 std::string* expectedRspAuth = nullptr, bool passwordInUtf8 = false);

// The same with the given cnonce (tests and reproducible traces). An empty cnonce fails.
bool doDigestMD5(std::string_view challenge, std::string_view host, std::string_view user,
                 std::string_view password, std::string* response, int kind, std::string_view cnonce,
                 std::string* expectedRspAuth, bool passwordInUtf8 = false);

// Whether the server's decoded second challenge ("rspauth=...") carries the expected value.
// False for a malformed challenge or one without rspauth (ERROR_INVALID_DATA), a different value
// (ERROR_ACCESS_DENIED) or an empty expectation (ERROR_INVALID_PARAMETER).
bool DigestMD5CheckRspAuth(std::string_view serverChallenge, std::string_view expectedRspAuth);

// A fresh cnonce: 128 random bits as 32 lower-case hexadecimal digits; "" when the random
// generator fails.
std::string NewDigestCnonce();

}  // namespace sorvan::sasl
