#include "mapi/protocol/sasl/cram_md5.h"

#include "lib/base/codec/md5.h"
#include "lib/base/core/errors.h"
#include "mapi/protocol/sasl/sasl_base64.h"
#include "platform/win32/error.h"

namespace sorvan::sasl {

bool doCramMD5(std::string_view challenge, std::string_view user, std::string_view password,
               std::string* response) {
    if (response == nullptr) {
        return FailFalse(ERROR_INVALID_PARAMETER);
    }
    response->clear();
    // A NUL would end the keyed digest's texts early: a different digest, not a refusal.
    if (challenge.find('\0') != std::string_view::npos || password.find('\0') != std::string_view::npos) {
        return FailFalse(ERROR_INVALID_DATA);
    }
    const std::string key(password);
    const std::string text(challenge);
    unsigned char digest[kMd5DigestSize];
    // The digest's own last error stays the cause.
    if (HmacMd5(key.c_str(), text.c_str(), digest) != 0) {
        return false;
    }
    char hex[kMd5HexSize];
    HexEncode16(digest, hex);
    std::string answer(user);
    answer += ' ';
    answer += hex;
    // Larger than the encoder sizes: no room could be had for it.
    if (answer.size() > static_cast<std::size_t>(kBase64MaxCount)) {
        return FailFalse(ERROR_NOT_ENOUGH_MEMORY);
    }
    *response = Base64EncodeText(answer, kBase64NoCrLf);
    return true;
}

}  // namespace sorvan::sasl
