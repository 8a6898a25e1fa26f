// DIGEST-MD5 challenges from hostile input: the directive parser, the answer built from them and
// the check of the server's proof never read past their input and never accept what they should
// refuse: an answer needs a nonce, and "auth" among the qop options.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/base/text/ascii_case.h"
#include "mapi/protocol/sasl/digest_md5.h"
#include "mapi/protocol/sasl/sasl_base64.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    using namespace sorvan::sasl;
    if (size > 8192) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    DigestChallenge parsed;
    const bool parsedOk = ParseDigestChallenge(text, &parsed);

    std::string response;
    std::string rspauth;
    const bool answered = doDigestMD5(text, "mail.example.com", "us\"er", "p\xC3\xA4ss", &response, kSaslImap,
                                      "0123456789abcdef", &rspauth);
    if (answered) {
        Check(parsedOk && parsed.hasNonce && !parsed.nonce.empty());
        bool auth = false;
        for (std::string option : parsed.qop) {
            auth = auth || sorvan::AsciiEqualIgnoreCase(option, "auth");
        }
        Check(auth);
        Check(rspauth.size() == 32 && !response.empty());
        Check(response.find_first_of("\r\n") == std::string::npos);
        const std::string answer = Base64DecodeText(response);
        Check(answer.find(",qop=auth") != std::string::npos);
        Check(DigestMD5CheckRspAuth("rspauth=" + rspauth, rspauth));
    } else {
        Check(response.empty());
    }
    DigestMD5CheckRspAuth(text, "ea40f60335c427b5527b84dbabcdfffd");
    return 0;
}
