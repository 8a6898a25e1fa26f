// Where the header reader cuts what the server sent: a header block at its last whole line, an
// address list at its last separator outside quotes, comments and angle brackets.
//
// Checked beyond "no crash": each cut is a prefix of the input; the block's cut is empty or ends
// in CR LF before a byte that starts a new line, and no later line end does so; the list's cut is
// 0 or at a comma, and the cut of that prefix lies before it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mapi/protocol/reply/header_fields_reader.h"

namespace {

bool StartsLine(std::string_view text, std::size_t lineEnd) {
    return text.compare(lineEnd, 2, "\r\n") == 0 && lineEnd + 2 < text.size() && text[lineEnd + 2] != ' ' &&
           text[lineEnd + 2] != '\t';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sorvan;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string_view lines = WholeHeaderLines(text);
    if (lines.data() != text.data() || lines.size() > text.size()) {
        std::abort();
    }
    if (!lines.empty() && (lines.size() < 2 || !StartsLine(text, lines.size() - 2))) {
        std::abort();
    }
    for (std::size_t at = lines.empty() ? 0 : lines.size() - 1; at + 2 < text.size(); ++at) {
        if (StartsLine(text, at)) {
            std::abort();
        }
    }

    const std::size_t entries = WholeAddressEntries(text);
    if (entries != 0 && (entries >= text.size() || text[entries] != ',')) {
        std::abort();
    }
    if (entries != 0 && WholeAddressEntries(text.substr(0, entries)) >= entries) {
        std::abort();
    }
    return 0;
}
