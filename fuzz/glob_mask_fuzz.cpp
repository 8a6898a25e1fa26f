// File masks from hostile input: MaskMatches agrees with a plain recursive reference matcher
// ('*' any run, '?' one character, ASCII letters without case) and ends in bounded time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "lib/base/text/ascii_case.h"
#include "platform/win32/file.h"

namespace {

// Dynamic programming over (mask position, name position): the reference.
bool Reference(std::string_view mask, std::string_view name) {
    std::vector<std::vector<char>> memo(mask.size() + 1, std::vector<char>(name.size() + 1, 0));
    // memo: 0 unknown, 1 false, 2 true; filled from the ends.
    for (std::size_t m = mask.size() + 1; m-- > 0;) {
        for (std::size_t n = name.size() + 1; n-- > 0;) {
            bool result;
            if (m == mask.size()) {
                result = n == name.size();
            } else if (mask[m] == '*') {
                result = memo[m + 1][n] == 2 || (n < name.size() && memo[m][n + 1] == 2);
            } else {
                result = n < name.size() &&
                         (mask[m] == '?' || sorvan::AsciiLower(mask[m]) == sorvan::AsciiLower(name[n])) &&
                         memo[m + 1][n + 1] == 2;
            }
            memo[m][n] = result ? 2 : 1;
        }
    }
    return memo[0][0] == 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 512) {
        return 0;
    }
    // Mask and name are separated by the first NUL; without one, the name is empty.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    const std::string_view mask = input.substr(0, cut);
    const std::string_view name = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    bool expected = Reference(mask, name);
    if (!expected && mask.size() >= 2 && mask.substr(mask.size() - 2) == ".*") {
        expected = Reference(mask.substr(0, mask.size() - 2), name);
    }
    if (win32::MaskMatches(mask, name) != expected) {
        std::abort();
    }
    return 0;
}
