// CAL-ADDRESS values from hostile input: the value keeps the bytes up to the first NUL, trimmed of
// blanks, and its written form never holds a line break, so it cannot start a line of its own; a
// quoted one holds no double quote but its delimiters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/stream/string_stream.h"
#include "lib/calendar/cal_address_value.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sorvan;
    using namespace sorvan::Calendar;
    if (size < 1 || size > 40000) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The value reads up to `length` bytes and stops at a NUL; the heap copy is exactly as long.
    auto bytes = std::make_unique<char[]>(text.size());
    text.copy(bytes.get(), text.size());
    CalAddressValue value(bytes.get(), text.size());

    std::string expected(text.c_str());
    const std::size_t first = expected.find_first_not_of(" \t");
    expected = first == std::string::npos
                   ? std::string()
                   : expected.substr(first, expected.find_last_not_of(" \t") + 1 - first);
    Check(value.GetString() == expected);

    value.SetQuoted((flags & 1) != 0);
    const char* context = (flags & 2) != 0 ? "EMAIL" : ((flags & 4) != 0 ? "ATTENDEE" : nullptr);
    StringStream written;
    Check(value.Write(&written, context) >= 0);
    const std::string_view out = written.Text();
    Check(out.find_first_of("\r\n") == std::string_view::npos);
    if (value.IsQuoted()) {
        Check(out.size() >= 2 && out.front() == '"' && out.back() == '"');
        Check(out.substr(1, out.size() - 2).find('"') == std::string_view::npos);
    }
    StringStream raw;
    Check(value.WriteRaw(&raw) >= 0);

    std::unique_ptr<Value> copy(value.Clone());
    Check(copy != nullptr && AsCalAddressValue(copy.get())->GetString() == value.GetString());
    value.Assign(text);
    return 0;
}
