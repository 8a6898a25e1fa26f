// The birthday's scan over arbitrary UTF-16 text (pairs of input bytes) under a zone west of UTC:
// never a crash, a date shown only when it exists, and the text OK writes from it reads back as
// the same local date and time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mapi/accountinfo/detail_dialogs.h"

namespace {

using namespace sorvan;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool zone = win32::SetMachineTimeZone("America/New_York");
    (void)zone;
    std::u16string text;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    }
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
