// The verbs' --json output: values built with nlohmann's library, each written as one line.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace sorvan::cli {

// A value as one line of JSON text (no line break in it: control characters are escaped). Texts
// from servers and files may hold bytes that are no UTF-8: each such byte or cut sequence becomes
// U+FFFD, so that the output stays JSON; the library's default would throw instead.
inline std::string JsonLine(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace sorvan::cli
