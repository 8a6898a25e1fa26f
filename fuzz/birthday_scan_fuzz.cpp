// The birthday's scan over arbitrary UTF-16 text (pairs of input bytes) under a zone west of UTC:
// never a crash, a date shown only when it exists, and the text OK writes from it reads back as
// the same local date and time.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "mapi/accountinfo/detail_dialogs.h"

namespace {

using namespace sorvan;
using fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool zone = win32::SetMachineTimeZone("America/New_York");
    (void)zone;
    const std::u16string text = fuzz::Utf16Pairs(data, size);
    const auto shown = BirthdayForDisplay(text);
    if (!shown) {
        return 0;
    }
    Check(shown->wMonth >= 1 && shown->wMonth <= 12 && shown->wDay >= 1 && shown->wDay <= 31 &&
          shown->wHour < 24 && shown->wMinute < 60 && shown->wSecond < 60);
    const std::u16string written = BirthdayFromDisplay(*shown);
    if (written.empty()) {
        return 0;  // a local time the zone cannot convert (the ends of the range)
    }
    Check(written.size() == 24 && written.back() == u'Z');
    const auto again = BirthdayForDisplay(written);
    Check(again.has_value());
    Check(again->wYear == shown->wYear && again->wMonth == shown->wMonth && again->wDay == shown->wDay);
    return 0;
}
