/*
 * Answers a DIGEST-MD5 challenge and checks the server's closing proof. DirectiveReader cuts the
 * challenge into directives and ParseDigestChallenge collects them; doDigestMD5 then chooses the
 * byte form of user, realm and password, has Compute hash them, and writes the answer as one
 * base64 line. Compute also yields the rspauth value, which the caller keeps and passes to
 * DigestMD5CheckRspAuth with the server's second challenge; the same parser reads that one.
 * Nothing is kept here between calls, and a refusal leaves its cause in the last error.
 */
#include "mapi/protocol/sasl/digest_md5.h"

#include <openssl/rand.h>

#include <optional>

#include "lib/base/core/errors.h"
#include "lib/base/text/ascii_case.h"
#include "lib/base/text/text_checks.h"
#include "mapi/protocol/sasl/md5_hex.h"
#include "mapi/protocol/sasl/sasl_base64.h"
#include "platform/mapi/code_page.h"
#include "platform/win32/error.h"

namespace sorvan::sasl {
namespace {

// Each byte is written as two digits, so 16 bytes make a cnonce of 32 characters.
constexpr int kCnonceBytes = 16;
// Each answer counts as the first use of its nonce. The same text is hashed and sent as nc; if the
// two differed, the server would arrive at another digest.
constexpr char kNonceCount[] = "00000001";

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// RFC 2616's separators and control characters end a token.
bool IsTokenChar(char c) {
    // Unsigned, so that bytes from 128 up pass as token characters. As negative chars they would
    // fall under the test for 32 and below.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u == 127) {
        return false;
    }
    switch (c) {
        case '(':
        case ')':
        case '<':
        case '>':
        case '@':
        case ',':
        case ';':
        case ':':
        case '\\':
        case '"':
        case '/':
        case '[':
        case ']':
        case '?':
        case '=':
        case '{':
        case '}':
            return false;
        default:
            return true;
    }
}

// A cursor that only moves forward. Next leaves it on the comma after a value or at the end of the
// text, and the following call skips that comma. After a failure it stays where reading stopped,
// so the caller must not go on.
class DirectiveReader {
public:
    explicit DirectiveReader(std::string_view text) : text_(text) {}

    // The next key and value; false at the end (`*failed` tells a malformed text from the end).
    bool Next(std::string* key, std::string* value, bool* failed) {
        *failed = false;
        // Commas are skipped together with blanks, so `a=1,,b=2` and a comma at either end give no
        // empty directive.
        while (pos_ < text_.size() && (IsBlank(text_[pos_]) || text_[pos_] == ',')) {
            ++pos_;
        }
        if (pos_ == text_.size()) {
            return false;
        }
        const std::size_t keyStart = pos_;
        // `=` is no token character, so `nonce=abc` stops with the key `nonce` and the position on
        // the `=`.
        while (pos_ < text_.size() && IsTokenChar(text_[pos_])) {
            ++pos_;
        }
        key->assign(text_.substr(keyStart, pos_ - keyStart));
        SkipBlanks();
        // `=abc` fails for its empty key, `nonce` alone for reaching the end. The end is tested
        // before the byte is read.
        if (key->empty() || pos_ == text_.size() || text_[pos_] != '=') {
            return Fail(failed);
        }
        ++pos_;
        SkipBlanks();
        value->clear();
        if (pos_ < text_.size() && text_[pos_] == '"') {
            if (!ReadQuoted(value)) {
                return Fail(failed);
            }
        } else {
            // Looser than a token: `=`, `/` and other separators are kept in the value. An empty
            // value passes too (`nonce=` gives ""), and it is left to the caller to judge it.
            while (pos_ < text_.size() && text_[pos_] != ',' && !IsBlank(text_[pos_]) && text_[pos_] != '"') {
                value->push_back(text_[pos_++]);
            }
        }
        SkipBlanks();
        // Only a comma or the end may follow a value: `nonce=a b` stops at the `b` and fails.
        if (pos_ < text_.size() && text_[pos_] != ',') {
            return Fail(failed);
        }
        return true;
    }

private:
    void SkipBlanks() {
        while (pos_ < text_.size() && IsBlank(text_[pos_])) {
            ++pos_;
        }
    }

    // Entered on the opening quote and left just past the closing one. A backslash makes the next
    // byte literal, so `"x\"y"` gives `x"y`. When the text ends first, the value holds what was
    // read so far.
    bool ReadQuoted(std::string* value) {
        ++pos_;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') {
                return true;
            }
            if (c == '\\') {
                // A backslash as the last byte has nothing to escape, and reading on would pass
                // the end.
                if (pos_ == text_.size()) {
                    return false;
                }
                value->push_back(text_[pos_++]);
            } else {
                value->push_back(c);
            }
        }
        return false;
    }

    static bool Fail(bool* failed) {
        *failed = true;
        return false;
    }

    // Not owned: the text must outlive the reader.
    std::string_view text_;
    // The next unread byte; at most the size of the text.
    std::size_t pos_ = 0;
};

// Stores a directive that may appear once; false when it came before.
bool SetOnce(std::string* field, bool* seen, const std::string& value) {
    // The flag decides, not the field: in `nonce=,nonce=x` the first value is empty, yet the
    // second one is still a repeat.
    if (*seen) {
        return false;
    }
    *seen = true;
    *field = value;
    return true;
}

// Cuts at commas, trims each piece and drops empty ones: `auth, ,auth-conf ` gives `auth` and
// `auth-conf`. An empty list gives no options at all.
std::vector<std::string> SplitOptions(const std::string& list) {
    std::vector<std::string> options;
    std::size_t start = 0;
    // For `auth` the only piece sets start to 5, past the size of 4, which ends the loop. After a
    // trailing comma start equals the size and gives one more piece, empty and dropped.
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) {
            end = list.size();
        }
        std::size_t first = start;
        std::size_t last = end;
        while (first < last && IsBlank(list[first])) {
            ++first;
        }
        while (last > first && IsBlank(list[last - 1])) {
            --last;
        }
        if (last > first) {
            options.push_back(list.substr(first, last - first));
        }
        start = end + 1;
    }
    return options;
}

// The code points of UTF-8 text; nothing for invalid UTF-8 (overlong forms, surrogates, values
// beyond U+10FFFF, cut sequences).
std::optional<std::u32string> DecodeUtf8(std::string_view text) {
    std::u32string points;
    for (std::size_t k = 0; k < text.size();) {
        const auto lead = static_cast<unsigned char>(text[k]);
        int extra = 0;
        char32_t point = 0;
        // The smallest code point that needs this many bytes. The bytes C0 AF give 2F, below 80,
        // and so are refused as overlong.
        char32_t least = 0;
        if (lead < 0x80) {
            point = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            point = lead & 0x1F;
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            point = lead & 0x0F;
            least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            point = lead & 0x07;
            least = 0x10000;
        } else {
            return std::nullopt;
        }
        // The bytes left, the lead included, must outnumber the extra ones. A two-byte lead as the
        // last byte gives 1 >= 1 and is refused before the loop could read past the end.
        if (static_cast<std::size_t>(extra) >= text.size() - k) {
            return std::nullopt;
        }
        for (int n = 1; n <= extra; ++n) {
            const auto next = static_cast<unsigned char>(text[k + static_cast<std::size_t>(n)]);
            if ((next & 0xC0) != 0x80) {
                return std::nullopt;
            }
            // Each further byte adds six bits: C3 A9 starts with 3, and 3 << 6 | 29 (hex) gives
            // E9.
            point = (point << 6) | (next & 0x3F);
        }
        if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return std::nullopt;
        }
        points.push_back(point);
        k += static_cast<std::size_t>(extra) + 1;
    }
    return points;
}

// The ISO-8859-1 bytes of UTF-8 text whose characters all fit there.
std::optional<std::string> Latin1Of(std::string_view utf8) {
    // ISO-8859-1 is the first 256 code points, so a code point that fits is its own byte: C3 A9
    // becomes E9, while E2 82 AC (U+20AC) does not fit. Empty text gives an empty string, not
    // nothing.
    const std::optional<std::u32string> points = DecodeUtf8(utf8);
    if (!points) {
        return std::nullopt;
    }
    std::string bytes;
    for (const char32_t point : *points) {
        if (point > 0xFF) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<char>(point));
    }
    return bytes;
}

// The bytes a UTF-8 text is hashed as: ISO-8859-1 when it fits, else UTF-8 when the server
// reads UTF-8; nothing otherwise.
std::optional<std::string> HashFormOf(std::string_view utf8, bool serverUtf8) {
    // Tried first even when the server reads UTF-8, since the digest wants ISO-8859-1 wherever the
    // text fits.
    if (std::optional<std::string> latin1 = Latin1Of(utf8)) {
        return latin1;
    }
    // Decoded only to prove it valid; the bytes go on unchanged.
    if (serverUtf8 && DecodeUtf8(utf8)) {
        return std::string(utf8);
    }
    return std::nullopt;
}

// The reverse of ReadQuoted: `a"b\c` becomes `"a\"b\\c"`. Only the directives carry the escapes;
// the digests are taken over the plain texts.
std::string Quoted(std::string_view value) {
    std::string text = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') {
            text.push_back('\\');
        }
        text.push_back(c);
    }
    text.push_back('"');
    return text;
}

// Compares whole options, so `auth-int` does not count as `auth`.
bool Offers(const std::vector<std::string>& options, std::string_view wanted) {
    for (const std::string& option : options) {
        if (AsciiEqualIgnoreCase(option, wanted)) {
            return true;
        }
    }
    return false;
}

// RFC 2831 2.1.2.1: the response value and, with A2 lacking "AUTHENTICATE", the server's rspauth.
struct Digests {
    std::string response;
    std::string rspauth;
};

// User, realm and password must already be in the form they are hashed in. Gives nothing when one
// of the MD5 steps fails, which the helpers show by an empty string.
std::optional<Digests> Compute(const std::string& user, const std::string& realm, const std::string& password,
                               const std::string& nonce, std::string_view cnonce,
                               const std::string& digestUri) {
    const std::string secret = Md5Raw(user + ":" + realm + ":" + password);
    // Tested before use: an empty secret would still hash to a digest that looks valid.
    if (secret.empty()) {
        return std::nullopt;
    }
    // The md5-sess form: the raw inner digest is hashed again with both nonces, which ties the key
    // to this one exchange.
    const std::string ha1 = Md5Hex(secret + ":" + nonce + ":" + std::string(cnonce));
    const std::string ha2 = Md5Hex("AUTHENTICATE:" + digestUri);
    const std::string ha2Server = Md5Hex(":" + digestUri);
    // Shared by both digests, which differ only in the last hash. The count and `auth` must match
    // the nc and qop directives that doDigestMD5 writes.
    const std::string middle = ":" + nonce + ":" + kNonceCount + ":" + std::string(cnonce) + ":auth:";
    Digests digests{Md5Hex(ha1 + middle + ha2), Md5Hex(ha1 + middle + ha2Server)};
    // Every part is tested, not just the two results, because an empty part would be hashed
    // without a sign of trouble.
    if (ha1.empty() || ha2.empty() || ha2Server.empty() || digests.response.empty() ||
        digests.rspauth.empty()) {
        return std::nullopt;
    }
    return digests;
}

}  // namespace

// Resets the output first, so one struct can serve several challenges. After a failure it holds
// what was read up to then. Whether the directives suffice for an answer is left to the caller, as
// the server's second challenge needs no nonce.
bool ParseDigestChallenge(std::string_view text, DigestChallenge* challenge) {
    *challenge = DigestChallenge();
    DirectiveReader reader(text);
    std::string key;
    std::string value;
    bool failed = false;
    bool hasQop = false;
    bool hasAlgorithm = false;
    bool hasCharset = false;
    std::string qop;
    while (reader.Next(&key, &value, &failed)) {
        // Stays true for a realm, which may repeat, and for a key that no branch knows, such as
        // `stale`.
        bool once = true;
        if (AsciiEqualIgnoreCase(key, "realm")) {
            challenge->realms.push_back(value);
        } else if (AsciiEqualIgnoreCase(key, "nonce")) {
            once = SetOnce(&challenge->nonce, &challenge->hasNonce, value);
        } else if (AsciiEqualIgnoreCase(key, "qop")) {
            once = SetOnce(&qop, &hasQop, value);
        } else if (AsciiEqualIgnoreCase(key, "algorithm")) {
            once = SetOnce(&challenge->algorithm, &hasAlgorithm, value);
        } else if (AsciiEqualIgnoreCase(key, "charset")) {
            once = SetOnce(&challenge->charset, &hasCharset, value);
        } else if (AsciiEqualIgnoreCase(key, "rspauth")) {
            once = SetOnce(&challenge->rspauth, &challenge->hasRspauth, value);
        }
        if (!once) {
            return FailFalse(ERROR_INVALID_DATA);
        }
    }
    if (failed) {
        return FailFalse(ERROR_INVALID_DATA);
    }
    // `qop=""` counts as given and yields no options, so doDigestMD5 refuses it; only a missing
    // qop stands for `auth`.
    challenge->qop = hasQop ? SplitOptions(qop) : std::vector<std::string>{"auth"};
    return true;
}

std::string NewDigestCnonce() {
    unsigned char bytes[kCnonceBytes];
    // RAND_bytes returns 1 on success alone; after another result the bytes must not be used.
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        SetLastError(ERROR_GEN_FAILURE);
        return {};
    }
    std::string text;
    for (const unsigned char byte : bytes) {
        // High half first: the byte A7 gives `a`, then `7`.
        text.push_back(kLowerHexDigits[byte >> 4]);
        text.push_back(kLowerHexDigits[byte & 15]);
    }
    return text;
}

bool doDigestMD5(std::string_view challenge, std::string_view host, std::string_view user,
                 std::string_view password, std::string* response, int kind, std::string* expectedRspAuth,
                 bool passwordInUtf8) {
    // Cleared here as well, because a failed draw returns before the other overload is reached. A
    // null pointer is left for that overload to refuse.
    if (response != nullptr) {
        response->clear();
    }
    const std::string cnonce = NewDigestCnonce();
    if (cnonce.empty()) {
        return false;
    }
    return doDigestMD5(challenge, host, user, password, response, kind, cnonce, expectedRspAuth,
                       passwordInUtf8);
}

// Checks the arguments, parses, refuses what it cannot do, then chooses byte forms, hashes and
// writes. Both outputs are cleared early and filled only after the last check, so a failure past
// that point leaves them empty.
bool doDigestMD5(std::string_view challenge, std::string_view host, std::string_view user,
                 std::string_view password, std::string* response, int kind, std::string_view cnonce,
                 std::string* expectedRspAuth, bool passwordInUtf8) {
    if (response == nullptr) {
        return FailFalse(ERROR_INVALID_PARAMETER);
    }
    response->clear();
    if (expectedRspAuth != nullptr) {
        expectedRspAuth->clear();
    }
    if ((kind != kSaslImap && kind != kSaslSmtp) || host.empty() || cnonce.empty()) {
        return FailFalse(ERROR_INVALID_PARAMETER);
    }
    DigestChallenge parsed;
    if (!ParseDigestChallenge(challenge, &parsed)) {
        return false;
    }
    // Tested here and not in the parser, which also reads challenges that carry only rspauth.
    if (!parsed.hasNonce || parsed.nonce.empty()) {
        return FailFalse(ERROR_INVALID_DATA);
    }
    // What the server asks for and this client does not do.
    if (!Offers(parsed.qop, "auth") ||
        (!parsed.algorithm.empty() && !AsciiEqualIgnoreCase(parsed.algorithm, "md5-sess")) ||
        (!parsed.charset.empty() && !AsciiEqualIgnoreCase(parsed.charset, "utf-8"))) {
        return FailFalse(ERROR_NOT_SUPPORTED);
    }
    // A charset other than utf-8 was refused above, so its presence alone decides.
    const bool utf8 = !parsed.charset.empty();
    const std::string realm = parsed.realms.empty() ? std::string() : parsed.realms.front();

    // Without the server's charset the realm is already ISO-8859-1; with it, UTF-8 to convert.
    const std::optional<std::string> hashUser = HashFormOf(user, utf8);
    // With the flag, a valid UTF-8 password is taken as it stands, whether or not the server
    // offered its charset. An invalid one falls through to HashFormOf, which gives nothing for it.
    const std::optional<std::string> hashPassword = passwordInUtf8 && DecodeUtf8(password)
                                                        ? std::optional<std::string>(password)
                                                        : HashFormOf(password, utf8);
    const std::optional<std::string> hashRealm =
        utf8 ? HashFormOf(realm, true) : std::optional<std::string>(realm);
    // The user name on the wire is in the answer's charset.
    const std::optional<std::string> wireUser = utf8 ? std::optional<std::string>(user) : Latin1Of(user);
    // The realm is not tested: one that is not valid UTF-8 in spite of the charset is hashed below
    // in the bytes received. An invalid user name is caught by hashUser, since wireUser takes it
    // unchecked when the charset is on.
    if (!hashUser || !hashPassword || !wireUser) {
        return FailFalse(ERROR_NO_UNICODE_TRANSLATION);
    }
    const std::string digestUri = std::string(kind == kSaslImap ? "imap/" : "smtp/") + std::string(host);
    const std::optional<Digests> digests =
        Compute(*hashUser, hashRealm ? *hashRealm : realm, *hashPassword, parsed.nonce, cnonce, digestUri);
    if (!digests) {
        return FailFalse(ERROR_GEN_FAILURE);
    }

    // Texts that come from outside go out quoted; nc, response and qop have a fixed shape and go
    // bare.
    std::string answer;
    if (utf8) {
        answer += "charset=utf-8,";
    }
    answer += "username=" + Quoted(*wireUser);
    // Asks the list, not the text: an empty realm that was offered is sent back as `realm=""`, a
    // missing one gets no directive.
    if (!parsed.realms.empty()) {
        answer += ",realm=" + Quoted(realm);
    }
    // The parser removed the escapes, so they are put back: `n"5` goes out as `"n\"5"`.
    answer += ",nonce=" + Quoted(parsed.nonce);
    answer += std::string(",nc=") + kNonceCount;
    answer += ",cnonce=" + Quoted(cnonce);
    answer += ",digest-uri=" + Quoted(digestUri);
    answer += ",response=" + digests->response;
    answer += ",qop=auth";
    // Larger than the encoder sizes: no room could be had for it.
    if (answer.size() > static_cast<std::size_t>(kBase64MaxCount)) {
        return FailFalse(ERROR_NOT_ENOUGH_MEMORY);
    }
    *response = Base64EncodeText(answer, kBase64NoCrLf);
    if (expectedRspAuth != nullptr) {
        *expectedRspAuth = digests->rspauth;
    }
    return true;
}

bool DigestMD5CheckRspAuth(std::string_view serverChallenge, std::string_view expectedRspAuth) {
    // Comes first, because an empty expectation would otherwise match a server that sends
    // `rspauth=`.
    if (expectedRspAuth.empty()) {
        return FailFalse(ERROR_INVALID_PARAMETER);
    }
    DigestChallenge parsed;
    if (!ParseDigestChallenge(serverChallenge, &parsed)) {
        return false;
    }
    if (!parsed.hasRspauth) {
        return FailFalse(ERROR_INVALID_DATA);
    }
    // A server that cannot prove it knows the password is refused.
    if (parsed.rspauth.size() != expectedRspAuth.size()) {
        return FailFalse(ERROR_ACCESS_DENIED);
    }
    // Compared in full whatever the first difference: the time says nothing of the value.
    unsigned char differences = 0;
    // The sizes are equal here, so the index fits both texts. Case is folded as the server may
    // write its digits in capitals: `E` against `e` adds nothing, while `d` against `e` leaves a
    // bit set that later digits cannot clear.
    for (std::size_t k = 0; k < expectedRspAuth.size(); ++k) {
        differences |=
            static_cast<unsigned char>(AsciiLower(parsed.rspauth[k]) ^ AsciiLower(expectedRspAuth[k]));
    }
    return differences == 0 || FailFalse(ERROR_ACCESS_DENIED);
}

}  // namespace sorvan::sasl
