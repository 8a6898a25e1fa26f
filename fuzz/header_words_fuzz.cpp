// Header texts from the server: the provider's word decoders must stay within their buffers,
// leave the buffer untouched when the text does not fit, and give the same text in place.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mapi/values/header_words.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sorvan;
    if (size < 1 || size > 8192) {
        return 0;
    }
    // The first byte chooses the capacity, so that short buffers are tried too.
    const std::size_t capacity = 2 + static_cast<std::size_t>(data[0]) * 8;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const char* input = text.c_str();

    std::vector<WCHAR> out(capacity / 2, u'\x5555');
    UINT codePage = 0;
    const int decoded = DecodeHeaderWords(input, out.data(), capacity, &codePage);
    if (decoded == 0 && out[0] != u'\x5555') {
        std::abort();
    }
    if (decoded == 1) {
        std::size_t length = 0;
        while (length < out.size() && out[length] != 0) {
            ++length;
        }
        if (length == out.size()) {
            std::abort();
        }
        // The same text decoded where it lies, in a buffer at least as large as the first one: a
        // decoded NUL ends the text a caller sees but not the characters the decoder writes.
        std::vector<WCHAR> shared(std::max(out.size(), (text.size() + 2) / 2), 0);
        std::memcpy(shared.data(), input, text.size() + 1);
        if (DecodeHeaderWords(reinterpret_cast<const char*>(shared.data()), shared.data(), shared.size() * 2,
                              &codePage) != 1 ||
            std::memcmp(shared.data(), out.data(), out.size() * 2) != 0) {
            std::abort();
        }
    }

    std::vector<WCHAR> word(capacity / 2 + 1);
    std::size_t room = word.size();
    if (DecodeEncodedWord(input, word.data(), &room, &codePage) == 1 && room >= word.size()) {
        std::abort();
    }
    return 0;
}
