// CRAM-MD5 answers to hostile challenges: doCramMD5 answers exactly what RFC 2195 says, computed
// here with OpenSSL's HMAC and base64 as the independent reference, and refuses a challenge or
// password holding a NUL with nothing in its output.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mapi/protocol/sasl/cram_md5.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::string Reference(std::string_view challenge, std::string_view user, std::string_view password) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    HMAC(EVP_md5(), password.data(), static_cast<int>(password.size()),
         reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest, &digestLength);
    std::string text(user);
    text += ' ';
    for (unsigned int k = 0; k < digestLength; ++k) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[k]);
        text += pair;
    }
    std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return encoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 8192) {
        return 0;
    }
    // challenge, user and password, separated by the first two bytes 0xFF.
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t first = input.find('\xff');
    const std::string_view challenge = input.substr(0, first);
    std::string_view rest = first == std::string_view::npos ? std::string_view() : input.substr(first + 1);
    const std::size_t second = rest.find('\xff');
    const std::string_view user = rest.substr(0, second);
    const std::string_view password =
        second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);

    std::string response = "old";
    const bool answered = sorvan::sasl::doCramMD5(challenge, user, password, &response);
    const bool hasNul =
        challenge.find('\0') != std::string_view::npos || password.find('\0') != std::string_view::npos;
    Check(answered == !hasNul);
    if (!answered) {
        Check(response.empty());
        return 0;
    }
    Check(response == Reference(challenge, user, password));
    return 0;
}
