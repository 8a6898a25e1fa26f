/*
 * Checks the DIGEST-MD5 answer, the parser and the check of the server's proof. Digests are
 * compared with the RFC's example and with a Python peer that computes them on its own. The peer
 * tests first write one request per case, run the peer once and then match its lines to the cases
 * by position, so a case must not be left out of the requests. Fixed cnonces make those digests
 * repeatable; the last test alone looks at drawn ones.
 */
#include "mapi/protocol/sasl/digest_md5.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "mapi/protocol/sasl/sasl_base64.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan::sasl {
namespace {

using namespace std::string_literals;

constexpr char kRfcChallenge[] =
    "realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",algorithm=md5-sess,charset=utf-8";

// The decoded answer, or "" when doDigestMD5 fails.
std::string Answer(std::string_view challenge, std::string_view user, std::string_view password,
                   std::string* rspauth = nullptr, int kind = kSaslImap,
                   std::string_view host = "imap.example.com", std::string_view cnonce = "OA6MHXh6VqTrRk") {
    std::string response;
    std::string expected;
    // The overload with a given cnonce, so that the same input gives the same digest each time.
    if (!doDigestMD5(challenge, host, user, password, &response, kind, cnonce, &expected)) {
        // Checked in the helper, so each refusal that goes through it also shows that nothing
        // partial was written.
        EXPECT_EQ(response, "");
        return {};
    }
    // Line breaks would split the answer on the wire.
    EXPECT_EQ(response.find_first_of("\r\n"), std::string::npos);
    if (rspauth != nullptr) {
        *rspauth = expected;
    }
    return Base64DecodeText(response);
}

// The value of one directive of an answer (they hold no commas here).
std::string Directive(const std::string& answer, const std::string& key) {
    // The `=` belongs to the prefix, and it is compared only where an element starts: asking for
    // `nonce` does not find `cnonce`. The value comes back with its quotes, which the expectations
    // therefore include.
    const std::string prefix = key + "=";
    std::size_t start = 0;
    while (start < answer.size()) {
        std::size_t end = answer.find(',', start);
        if (end == std::string::npos) {
            end = answer.size();
        }
        if (answer.compare(start, prefix.size(), prefix) == 0) {
            return answer.substr(start + prefix.size(), end - start - prefix.size());
        }
        start = end + 1;
    }
    // Told apart from a directive that is there with an empty value.
    return "<none>";
}

// RFC 2831 4's IMAP example, with its cnonce.
TEST(DigestMd5Test, PublishedExample) {
    std::string rspauth;
    // The host is the example's own: it becomes the digest-uri, which is part of both digests.
    const std::string answer = Answer(kRfcChallenge, "chris", "secret", &rspauth, kSaslImap,
                                      "elwood.innosoft.com", "OA6MHXh6VqTrRk");
    EXPECT_EQ(answer,
              "charset=utf-8,username=\"chris\",realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\","
              "nc=00000001,cnonce=\"OA6MHXh6VqTrRk\",digest-uri=\"imap/elwood.innosoft.com\","
              "response=d388dad90d4bbd760a152321f2143af7,qop=auth");
    EXPECT_EQ(rspauth, "ea40f60335c427b5527b84dbabcdfffd");
}

// The proof may come bare, in quotes, in capitals or with blanks around it. It is refused for a
// wrong last digit, one digit too few, an empty value, a missing or repeated directive and an open
// quote.
TEST(DigestMd5Test, ServerProofIsChecked) {
    const std::string expected = "ea40f60335c427b5527b84dbabcdfffd";
    struct Case {
        std::string challenge;
        bool accepted;
    };
    const Case cases[] = {
        {"rspauth=ea40f60335c427b5527b84dbabcdfffd", true},
        {"rspauth=\"ea40f60335c427b5527b84dbabcdfffd\"", true},
        {"rspauth=EA40F60335C427B5527B84DBABCDFFFD", true},
        {" rspauth = ea40f60335c427b5527b84dbabcdfffd \r\n", true},
        {"rspauth=ea40f60335c427b5527b84dbabcdfffe", false},
        {"rspauth=ea40f60335c427b5527b84dbabcdfff", false},
        {"rspauth=", false},
        {"", false},
        {"realm=\"x\"", false},
        {"rspauth=ea40f60335c427b5527b84dbabcdfffd,rspauth=ea40f60335c427b5527b84dbabcdfffd", false},
        {"rspauth=\"ea40f60335c427b5527b84dbabcdfffd", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DigestMD5CheckRspAuth(c.challenge, expected), c.accepted) << c.challenge;
    }
    // Both sides are empty here, and a plain comparison would accept them.
    EXPECT_FALSE(DigestMD5CheckRspAuth("rspauth=", ""));
}

// One text with each freedom of the syntax: blanks and a line break around elements, a key in
// capitals, an empty element between two commas, quoted and bare values, and unknown keys. Commas
// inside quotes must not split, so the realm stays `a,b`.
TEST(DigestMd5Test, ChallengeDirectivesAreParsedWithQuotesAndEscapes) {
    DigestChallenge parsed;
    ASSERT_TRUE(ParseDigestChallenge(
        " realm = \"a,b\" ,\r\n\tNONCE=\"x\\\"y\\\\z,w\",,qop=\"auth,auth-int , auth-conf\",realm=second,"
        "stale=true,maxbuf=65536,cipher=\"rc4-40,rc4\",algorithm=md5-sess ,charset=utf-8,",
        &parsed));
    EXPECT_EQ(parsed.realms, (std::vector<std::string>{"a,b", "second"}));
    EXPECT_TRUE(parsed.hasNonce);
    // Two escapes undone: `\"` became a quote and `\\` a single backslash, while the comma stayed
    // in the value.
    EXPECT_EQ(parsed.nonce, "x\"y\\z,w");
    EXPECT_EQ(parsed.qop, (std::vector<std::string>{"auth", "auth-int", "auth-conf"}));
    EXPECT_EQ(parsed.algorithm, "md5-sess");
    EXPECT_EQ(parsed.charset, "utf-8");

    // The same struct is used again on purpose: the realms and the charset of the first challenge
    // must be gone.
    ASSERT_TRUE(ParseDigestChallenge("nonce=abc", &parsed));
    EXPECT_EQ(parsed.qop, (std::vector<std::string>{"auth"}));
    EXPECT_TRUE(parsed.realms.empty());
    EXPECT_EQ(parsed.charset, "");
}

TEST(DigestMd5Test, MalformedChallengesAreRefused) {
    // The last case fails at the semicolon, since only a comma may follow a value.
    const char* cases[] = {
        "nonce=\"abc",        // unterminated
        "nonce=\"abc\\",      // escape at the end
        "nonce",              // no value
        "=abc",               // no key
        "nonce=\"a\"junk",    // text after a value
        "nonce=a b",          // two values
        "nonce=a,nonce=b",    // twice
        "qop=auth,qop=auth",  // twice
        "charset=utf-8,charset=utf-8",
        "algorithm=md5-sess,algorithm=md5-sess",
        "realm=\"x\";nonce=\"y\"",
    };
    for (const char* text : cases) {
        DigestChallenge parsed;
        EXPECT_FALSE(ParseDigestChallenge(text, &parsed)) << text;
    }
}

// Each case spoils one thing that an answer needs. Answer gives "" for a failure, so the loop
// needs no look at the last error.
TEST(DigestMd5Test, ChallengesThatCannotBeAnsweredFail) {
    struct Case {
        std::string challenge;
        int kind;
        std::string host;
        std::string cnonce;
    };
    // `nonce="n"` alone can be answered, as a missing qop offers `auth`. The last three cases
    // therefore fail for the kind, the host or the cnonce and for nothing else.
    const Case cases[] = {
        {"realm=\"r\",qop=\"auth\",algorithm=md5-sess", kSaslImap, "h", "c"},  // no nonce
        {"realm=\"r\",nonce=\"\",qop=\"auth\"", kSaslImap, "h", "c"},          // empty nonce
        {"nonce=\"n\",qop=\"auth-int,auth-conf\"", kSaslImap, "h", "c"},       // no auth
        {"nonce=\"n\",qop=\"auth\",algorithm=md5", kSaslImap, "h", "c"},       // other algorithm
        {"nonce=\"n\",qop=\"auth\",charset=iso-8859-1", kSaslImap, "h", "c"},  // other charset
        {"nonce=\"n\",qop=\"auth", kSaslImap, "h", "c"},                       // malformed
        {"nonce=\"n\"", 2, "h", "c"},                                          // other kind
        {"nonce=\"n\"", kSaslImap, "", "c"},                                   // no host
        {"nonce=\"n\"", kSaslImap, "h", ""},                                   // no cnonce
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.challenge);
        EXPECT_EQ(Answer(c.challenge, "user", "pw", nullptr, c.kind, c.host, c.cnonce), "");
    }
}

// qop options in quotes hold commas; charset only when offered; a missing realm stays empty;
// SMTP's digest-uri; quotes in values escaped. Python's hashlib computes the digests.
TEST(DigestMd5Test, AnswersMatchPythonForEachShapeOfChallenge) {
    struct Case {
        std::string challenge;
        std::string user;
        std::string password;
        int kind;
        std::string realmUsed;  // what A1 hashes
        // Whether the challenge offers charset=utf-8, which the answer must then repeat; also sent
        // to the peer.
        bool utf8;
        std::string wireUser;  // the username directive
        std::string realmDirective;
    };
    // Between them the cases have a qop list in quotes, a challenge without charset, one without
    // realm, one with the nonce alone, texts of several hundred bytes, and two realms of which the
    // first is used.
    const Case cases[] = {
        {"realm=\"example.com\",nonce=\"n1\",qop=\"auth,auth-int\",algorithm=md5-sess,charset=utf-8", "alice",
         "alicepw", kSaslImap, "example.com", true, "\"alice\"", "\"example.com\""},
        {"realm=\"example.com\",nonce=\"n2\",qop=\"auth\",algorithm=md5-sess", "alice", "alicepw", kSaslImap,
         "example.com", false, "\"alice\"", "\"example.com\""},
        {"nonce=\"n3\",qop=\"auth\"", "alice", "alicepw", kSaslImap, "", false, "\"alice\"", "<none>"},
        {"nonce=\"n4\"", "bob", "bob secret", kSaslSmtp, "", false, "\"bob\"", "<none>"},
        // Long texts go out whole (answers used to be cut at 255 bytes).
        {"nonce=\"n6\",realm=\"" + std::string(200, 'r') + "\"", std::string(300, 'u'), std::string(300, 'p'),
         kSaslImap, std::string(200, 'r'), false, "\"" + std::string(300, 'u') + "\"",
         "\"" + std::string(200, 'r') + "\""},
        {"realm=\"first\",realm=\"second\",nonce=\"n\\\"5\"", "a\"b\\c", "p\"w", kSaslImap, "first", false,
         "\"a\\\"b\\\\c\"", "\"first\""},
    };
    std::string requests;
    for (const Case& c : cases) {
        // Parsed only for the nonce, because the digest takes it without escapes: the challenge's
        // `n\"5` must reach the peer as `n"5`.
        DigestChallenge parsed;
        ASSERT_TRUE(ParseDigestChallenge(c.challenge, &parsed));
        const std::string uri = std::string(c.kind == kSaslImap ? "imap/" : "smtp/") + "mail.example.com";
        const unsigned char utf8 = c.utf8 ? 1 : 0;
        // The order of the fields is user, realm, password, nonce, cnonce, digest-uri and a byte
        // of flags. The user is sent in its plain form, not as the quoted directive.
        requests += "digest " + testing::PeerHex(c.user) + " " + testing::PeerHex(c.realmUsed) + " " +
                    testing::PeerHex(c.password) + " " + testing::PeerHex(parsed.nonce) + " " +
                    testing::PeerHex(std::string("cn0nce")) + " " + testing::PeerHex(uri) + " " +
                    testing::PeerHex(&utf8, 1) + "\n";
    }
    const std::vector<std::string> oracle =
        testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_SASL_PEER, requests);
    // Must stop the test on a mismatch, as the loop below indexes the oracle by case.
    ASSERT_EQ(oracle.size(), std::size(cases));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.challenge);
        std::string rspauth;
        const std::string answer =
            Answer(c.challenge, c.user, c.password, &rspauth, c.kind, "mail.example.com", "cn0nce");
        ASSERT_NE(answer, "");
        // A line of the peer holds the response and the rspauth with one space between, so one
        // comparison covers both digests.
        EXPECT_EQ(Directive(answer, "response") + " " + rspauth, oracle[k]);
        EXPECT_EQ(Directive(answer, "charset"), c.utf8 ? "utf-8" : "<none>");
        EXPECT_EQ(Directive(answer, "username"), c.wireUser);
        EXPECT_EQ(Directive(answer, "realm"), c.realmDirective);
        EXPECT_EQ(Directive(answer, "qop"), "auth");
        EXPECT_EQ(Directive(answer, "nc"), "00000001");
        EXPECT_EQ(Directive(answer, "digest-uri"),
                  std::string(c.kind == kSaslImap ? "\"imap/" : "\"smtp/") + "mail.example.com\"");
        // Closes the circle: the value handed to the caller is the one the later check accepts.
        EXPECT_TRUE(DigestMD5CheckRspAuth("rspauth=" + rspauth, rspauth));
    }
}

// RFC 2831 2.1.2.1: texts whose characters all fit ISO-8859-1 are hashed in it, others in UTF-8,
// which needs the server's charset=utf-8.
TEST(DigestMd5Test, NonAsciiTextsAreHashedInLatin1OrUtf8) {
    // The same realm twice: C3 A9 is the UTF-8 form of the character that ISO-8859-1 holds as E9.
    // A hexadecimal escape in a literal runs on over any hexadecimal digit, so a letter from a to
    // f right after one would be swallowed; these words go on with other letters.
    const std::string withCharset = "realm=\"r\xC3\xA9gion\",nonce=\"n\",qop=\"auth\",charset=utf-8";
    const std::string withoutCharset = "realm=\"r\xE9gion\",nonce=\"n\",qop=\"auth\"";
    struct Case {
        std::string challenge;
        std::string user;      // UTF-8
        std::string password;  // UTF-8
        std::string realm;     // as the challenge holds it
        // Whether the challenge offers charset=utf-8; sent to the peer as its flag.
        bool utf8;
        std::string wireUser;  // "" when the answer must fail
    };
    // In the first case all texts fit ISO-8859-1 and are hashed in it, yet the user name still
    // goes out in UTF-8. The Cyrillic password needs UTF-8: it works with the server's charset and
    // fails without. E2 82 AC is U+20AC, beyond FF, so as a user name without charset it fails
    // too. Without charset the name's C3 BC goes out as the single byte FC.
    const Case cases[] = {
        {withCharset, "j\xC3\xBCrgen", "p\xC3\xA4sswort", "r\xC3\xA9gion", true, "j\xC3\xBCrgen"},
        {withCharset, "ivan", "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C", "r\xC3\xA9gion", true,
         "ivan"},
        {withCharset, "\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD", "\xE2\x82\xAC", "r\xC3\xA9gion", true,
         "\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD"},
        {withoutCharset, "j\xC3\xBCrgen", "p\xC3\xA4sswort", "r\xE9gion", false, "j\xFCrgen"},
        {withoutCharset, "ivan", "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C", "r\xE9gion", false, ""},
        {withoutCharset, "\xE2\x82\xAC", "pw", "r\xE9gion", false, ""},
        // Not UTF-8 at all.
        {withCharset, "j\xFCrgen", "pw", "r\xC3\xA9gion", true, ""},
    };
    std::string requests;
    // Cases that must fail are asked as well, to keep the peer's lines in step with the cases;
    // their lines are not looked at.
    for (const Case& c : cases) {
        const unsigned char utf8 = c.utf8 ? 1 : 0;
        requests += "digest " + testing::PeerHex(c.user) + " " + testing::PeerHex(c.realm) + " " +
                    testing::PeerHex(c.password) + " " + testing::PeerHex(std::string("n")) + " " +
                    testing::PeerHex(std::string("cn")) + " " + testing::PeerHex(std::string("imap/h")) +
                    " " + testing::PeerHex(&utf8, 1) + "\n";
    }
    const std::vector<std::string> oracle =
        testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_SASL_PEER, requests);
    ASSERT_EQ(oracle.size(), std::size(cases));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(k);
        std::string rspauth;
        const std::string answer = Answer(c.challenge, c.user, c.password, &rspauth, kSaslImap, "h", "cn");
        // The refusal is the whole expectation here, so the peer's line is skipped.
        if (c.wireUser.empty()) {
            EXPECT_EQ(answer, "");
            continue;
        }
        ASSERT_NE(answer, "");
        EXPECT_EQ(Directive(answer, "response") + " " + rspauth, oracle[k]);
        EXPECT_EQ(Directive(answer, "username"), "\"" + c.wireUser + "\"");
        // The realm goes back in the very bytes the challenge had, whatever form was hashed.
        EXPECT_EQ(Directive(answer, "realm"), "\"" + c.realm + "\"");
    }
}

// A server that keeps passwords in UTF-8: with passwordInUtf8 the password is hashed in its UTF-8
// bytes even where ISO-8859-1 could hold it; user and realm are hashed as before.
TEST(DigestMd5Test, PasswordCanBeHashedInUtf8) {
    const std::string withCharset = "realm=\"r\xC3\xA9gion\",nonce=\"n\",qop=\"auth\",charset=utf-8";
    const std::string withoutCharset = "realm=\"r\xE9gion\",nonce=\"n\",qop=\"auth\"";
    const struct {
        std::string challenge;
        std::string user;
        std::string realm;
        // Offers the charset or not: the flag for the password must work in both settings.
        bool utf8;
    } cases[] = {
        {withCharset, "erik", "r\xC3\xA9gion", true},
        {withCharset, "j\xC3\xBCrgen", "r\xC3\xA9gion", true},
        {withoutCharset, "erik", "r\xE9gion", false},
    };
    // Both accented letters fit ISO-8859-1, where C3 A4 and C3 B6 would be hashed as E4 and F6.
    // Only such a password shows a difference between the two forms.
    const std::string password = "p\xC3\xA4ssw\xC3\xB6rd";
    std::string requests;
    for (const auto& c : cases) {
        // 1 stands for the server's charset and 2 for a password hashed in UTF-8: the first two
        // cases send 3, the last sends 2.
        const unsigned char flags = (c.utf8 ? 1 : 0) | 2;
        requests += "digest " + testing::PeerHex(c.user) + " " + testing::PeerHex(c.realm) + " " +
                    testing::PeerHex(password) + " " + testing::PeerHex(std::string("n")) + " " +
                    testing::PeerHex(std::string("cn")) + " " + testing::PeerHex(std::string("imap/h")) +
                    " " + testing::PeerHex(&flags, 1) + "\n";
    }
    const std::vector<std::string> oracle =
        testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_SASL_PEER, requests);
    ASSERT_EQ(oracle.size(), std::size(cases));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(k);
        std::string response;
        std::string rspauth;
        // Called directly, since Answer has no parameter for the password's form.
        ASSERT_TRUE(doDigestMD5(cases[k].challenge, "h", cases[k].user, password, &response, kSaslImap, "cn",
                                &rspauth, true));
        const std::string answer = Base64DecodeText(response);
        EXPECT_EQ(Directive(answer, "response") + " " + rspauth, oracle[k]);
        // Not the answer of the usual form.
        EXPECT_NE(Directive(answer, "response"), Directive(Answer(cases[k].challenge, cases[k].user, password,
                                                                  nullptr, kSaslImap, "h", "cn"),
                                                           "response"));
    }
}

// Looks first at the generator alone, then at whether the overload without a cnonce argument draws
// a new one for each answer.
TEST(DigestMd5Test, CnonceIsFreshAndRandom) {
    std::set<std::string> seen;
    for (int k = 0; k < 20; ++k) {
        const std::string cnonce = NewDigestCnonce();
        ASSERT_EQ(cnonce.size(), 32u);
        // Lower-case digits only: capitals would fail here.
        EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(cnonce);
    }
    // Among 20 draws of 128 bits a repeat is practically impossible, so a smaller set means that a
    // value was used again.
    EXPECT_EQ(seen.size(), 20u);

    std::string first;
    std::string second;
    // Without a cnonce argument the call takes the overload that draws one.
    ASSERT_TRUE(doDigestMD5("nonce=\"n\"", "h", "u", "p", &first, kSaslImap));
    ASSERT_TRUE(doDigestMD5("nonce=\"n\"", "h", "u", "p", &second, kSaslImap));
    const std::string cnonce = Directive(Base64DecodeText(first), "cnonce");
    EXPECT_EQ(cnonce.size(), 34u);  // quoted
    // The inputs of both calls are the same, so the answers can differ only through the cnonce.
    EXPECT_NE(cnonce, Directive(Base64DecodeText(second), "cnonce"));
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace sorvan::sasl
