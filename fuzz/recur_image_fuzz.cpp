// Stored recurrence rule images from hostile input: ReadImage refuses what no rule writes without
// touching the rule, and what it accepts writes an image that reads back to an equal rule and the
// same rule text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/calendar/recur_value.h"

namespace {

using namespace sorvan;
using namespace sorvan::Calendar;
using sorvan::fuzz::Check;

std::string Text(RecurValue& rule) {
    StringStream stream;
    Check(rule.Write(&stream, nullptr) == 0);
    return std::string(stream.Text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RecurValue rule;
    rule.AddByHour(7);
    const std::string before = Text(rule);
    ReadOnlyMemoryStream input(data, static_cast<std::int64_t>(size));
    if (rule.ReadImage(&input) != 0) {
        Check(Text(rule) == before);
        return 0;
    }
    const std::string text = Text(rule);
    StringStream image;
    Check(rule.WriteImage(&image) == 0);
    RecurValue again;
    ReadOnlyMemoryStream stored(image.Text().data(), static_cast<std::int64_t>(image.Text().size()));
    Check(again.ReadImage(&stored) == 0);
    Check(again.Equals(rule) == 0);
    Check(Text(again) == text);
    return 0;
}
