// Test support for checks of written header fields.
#pragma once

#include <cstddef>
#include <string_view>

#include "lib/mail/header_chars.h"

namespace sorvan::testing {

// A blank after the line's first character with something other than blanks before it (from
// the second character on) and after it: a place the folding writer could have cut at
// (`except` is the separator's own space, which it never cuts at).
inline bool HasCut(std::string_view line, std::size_t except) {
    const std::size_t lastText = line.find_last_not_of(" \t");
    bool text = false;
    for (std::size_t i = 1; lastText != std::string_view::npos && i < lastText; ++i) {
        if (!IsHeaderBlank(line[i])) {
            text = true;
        } else if (text && i != except) {
            return true;
        }
    }
    return false;
}

}  // namespace sorvan::testing
