// Birthday and date texts from cards: any text gives 0 or -1, a normalised birthday is a real
// date in the written form, and the date matchers never fail.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "lib/mail/vcard/vcard_dates.h"

using namespace sorvan;
using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    char out[32];
    const int result = NormaliseBirthday(text.c_str(), out, sizeof out);
    Check(result == 0 || result == -1);
    if (result == 0) {
        Check(std::strlen(out) < sizeof out);
        std::int64_t value = 0;
        Check(ParseVCardDateTime(out, &value) == 0 || std::strncmp(out, text.c_str(), sizeof out) == 0);
    }
    std::int64_t value = 0;
    const int parsed = ParseVCardDateTime(text.c_str(), &value);
    Check(parsed == 0 || parsed == -1);
    IsVCardDate(text.c_str());
    return 0;
}
