// The lines of a text file read whole (the registry file, resource files, service
// descriptions): a line ends in LF or CR LF; the last one may lack its end.
#pragma once

#include <string_view>

namespace win32 {

// The next line of `text` without its end into `line`; `text` goes on after it. False when
// `text` is empty.
inline bool TakeLine(std::string_view& text, std::string_view& line) {
    if (text.empty()) {
        return false;
    }
    const size_t end = text.find('\n');
    line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return true;
}

}  // namespace win32
