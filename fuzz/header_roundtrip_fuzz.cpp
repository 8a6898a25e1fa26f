// Header fields written, then read: whatever names and values a caller gives, the written block
// reads back as at most one field per field written (a value never starts a field of its own),
// and a field whose name is a field name once the writer has made it one (line breaks and leading
// white space left out) reads back under that name, in order, with both readers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/text/ascii_case.h"
#include "lib/mail/header_chars.h"
#include "lib/mail/header_list.h"
#include "lib/mail/mime_entity.h"

namespace {

using namespace sorvan;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The name the writer writes for `name`.
std::string WrittenName(std::string_view name) {
    std::string out;
    for (const char c : name) {
        if (!IsLineBreakChar(c) && !(out.empty() && IsHeaderSpace(c))) {
            out += c;
        }
    }
    return out;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    sorvan::AsciiLowerInPlace(out.data(), out.size());
    return out;
}

// A field name as mail defines it: printable characters other than the colon.
bool IsFieldName(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (const char c : name) {
        if (c <= 0x20 || c >= 0x7F || c == ':') {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 16384) {
        return 0;
    }
    // Names and values alternate, separated by NUL; at most 32 fields.
    std::vector<std::string> parts;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (parts.size() < 64) {
        const std::size_t cut = input.find('\0');
        parts.emplace_back(input.substr(0, cut));
        if (cut == std::string_view::npos) {
            break;
        }
        input.remove_prefix(cut + 1);
    }
    if (parts.size() % 2 != 0) {
        parts.emplace_back();
    }
    MimeEntity entity;
    std::vector<std::string> names;
    bool allNames = true;
    for (std::size_t k = 0; k < parts.size(); k += 2) {
        entity.AppendHeader(parts[k].c_str(), parts[k + 1].c_str());
        names.push_back(WrittenName(parts[k]));
        allNames = allNames && IsFieldName(names.back());
    }
    StringStream written;
    Check(entity.WriteHeaders(&written) == 0);
    const std::string block = std::string(written.Text()) + "\r\n";

    ReadOnlyMemoryStream first(block.data(), static_cast<std::int64_t>(block.size()));
    HeaderList list;
    Check(list.Parse(&first, 0) == static_cast<std::int64_t>(block.size()));
    Check(list.FieldCount() <= static_cast<int>(names.size()));

    ReadOnlyMemoryStream second(block.data(), static_cast<std::int64_t>(block.size()));
    MimeEntity again(&second, false);
    Check(again.ReadHeaders() == 0);
    Check(again.FieldCount() <= static_cast<int>(names.size()));

    if (!allNames) {
        return 0;
    }
    Check(list.FieldCount() == static_cast<int>(names.size()));
    Check(again.FieldCount() == static_cast<int>(names.size()));
    for (std::size_t k = 0; k < names.size(); ++k) {
        Check(list.FieldAt(static_cast<int>(k)).NameView() == names[k]);
        Check(again.FieldAt(static_cast<int>(k)).NameView() == names[k]);
        std::int32_t length = 0;
        const char* raw = list.GetRaw(names[k].c_str(), &length, 0);
        // Names compare without case: the first field of the name may be spelled otherwise.
        Check(raw != nullptr && length >= static_cast<std::int32_t>(names[k].size()) &&
              Lower(std::string_view(raw, names[k].size())) == Lower(names[k]));
    }
    return 0;
}
