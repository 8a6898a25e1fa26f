#include "lib/base/text/format_string.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lib/base/text/format.h"

namespace sorvan {
namespace {

using format_check::Matches;

// What the compiler lets through, and what it refuses, for the dialect's widths.
static_assert(Matches<>("plain text, 100%%"));
static_assert(Matches<>(nullptr));
static_assert(Matches<int, unsigned, char, bool, short>("%d %u %c %x %hd"));
static_assert(Matches<std::uint32_t, std::int32_t>("%lu %ld"));
static_assert(Matches<std::uint64_t, std::int64_t, std::uint64_t, std::size_t>("%I64u %I64d %llu %Iu"));
static_assert(Matches<std::size_t, std::ptrdiff_t, std::intmax_t>("%zu %td %jd"));
static_assert(Matches<const char*, char*, const unsigned char*, std::nullptr_t>("%s %hs %s %s"));
static_assert(Matches<const char16_t*, char16_t*, std::nullptr_t>("%S %ls %ws"));
static_assert(Matches<int, char16_t>("%C %lc"));
static_assert(Matches<const void*, int*, double, float, long double>("%p %n %f %g %Lf"));
static_assert(Matches<int, int, const char*>("%*.*s"));
static_assert(Matches<std::int64_t>("%5I64u|"));

enum class Small : std::uint16_t { kOne = 1 };
enum Big : std::uint64_t { kBig = 1 };
static_assert(Matches<Small>("%u"));
static_assert(Matches<Big>("%I64u"));
static_assert(!Matches<Big>("%u"));

// `long` and `size_t` are 64 bits here and 32 bits in the dialect's "%ld" and "%u".
static_assert(!Matches<long>("%ld"));
static_assert(!Matches<std::size_t>("%u"));
static_assert(!Matches<int>("%I64d"));
static_assert(!Matches<const char*>("%S"));
static_assert(!Matches<const char16_t*>("%s"));
static_assert(!Matches<wchar_t*>("%ls"));
static_assert(!Matches<int>("%s"));
static_assert(!Matches<double>("%d"));
static_assert(!Matches<long double>("%f"));
static_assert(!Matches<int>("%p"));
static_assert(!Matches<const char*>("%.*s"));
static_assert(!Matches<int, int>("%d"));
static_assert(!Matches<>("%d"));
static_assert(!Matches<int>("%k"));
static_assert(!Matches<>("ends in %"));
static_assert(!Matches<int>("%5"));
// Widths and precisions the formatter cannot pass on.
static_assert(Matches<int>("%0000000000000000000000000000000000000000000000000000005d"));
static_assert(!Matches<int>("%00000000000000000000000000000000000000000000000000000005d"));
static_assert(!Matches<const char*>("%.1234567890s"));

// The checker walks the format as the formatter does: every format it calls malformed the
// formatter refuses, and every one it accepts the formatter formats.
TEST(FormatStringTest, AgreesWithTheFormatterOnWhatIsMalformed) {
    const char* const formats[] = {"%d",  "%5.3d", "%-+ #0'8d", "%I64d", "%I32d", "%Id",  "%zd", "%td",
                                   "%jd", "%lld",  "%qd",       "%hhd",  "%hd",   "%ld",  "%wd", "%Ld",
                                   "%%",  "%c",    "%C",        "%p",    "%n",    "%e",   "%G",  "%a",
                                   "%k",  "%y",    "%",         "%5",    "%.",    "%I6d", "%l",  "%v%d",
                                   "%*k", "%.*",   "%hhh",      "%I64",  "%zz",   "%0",   "%ll", "%-"};
    for (const char* format : formats) {
        SCOPED_TRACE(format);
        int arguments = 0;
        const bool wellFormed =
            format_check::ForEachArgument(format, [&](format_check::ArgClass) { ++arguments; });
        // Zero-filled arguments of the widest kind satisfy every conversion that reads one.
        char buffer[256];
        const std::uint64_t zero = 0;
        const int length = format_internal::FormatText(buffer, sizeof buffer, format, zero, zero, zero, zero);
        EXPECT_EQ(wellFormed, length >= 0);
        EXPECT_LE(arguments, 4);
    }
}

TEST(FormatStringTest, RuntimeFormatsAreFormattedUnchecked) {
    const std::string format = "%s=%d";
    EXPECT_EQ(FormatToString(RuntimeFormat(format.c_str()), "a", 1), "a=1");
    EXPECT_EQ(FormatToString(RuntimeFormat("x%k")), "");
}

}  // namespace
}  // namespace sorvan
