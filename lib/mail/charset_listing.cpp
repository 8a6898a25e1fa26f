/*
 * Prints the converter library's charsets and their aliases as a table, and dumps raw bytes, for
 * debugging. One routine produces the table and a small sink decides where each line goes, so the
 * stream and the standard output get the same text.
 */
#include "lib/mail/charset_listing.h"

#include <unicode/ucnv.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "lib/base/stream/stream_print.h"
#include "lib/base/text/format.h"

namespace sorvan {

namespace {

// Sends the listing's lines to a stream or to the standard output.
class ListingSink {
public:
    // The stream is borrowed and must outlive the sink; null selects the standard output.
    explicit ListingSink(Stream* stream) : stream_(stream) {}

    template <class... Args>
    void Print(DialectFormat<Args...> format, Args... arguments) {
        PrintArguments(format.Text(), format_check::Pass(arguments)...);
    }

    // Each stream write replaces the value, so an earlier failure is hidden by a later success. It
    // stays 0 for the standard output.
    std::int32_t Result() const { return result_; }

private:
    void PrintArguments(const char* format, ...) {
        va_list arguments;
        va_start(arguments, format);
        if (stream_ != nullptr) {
            result_ = StreamVPrintf(*stream_, format, arguments);
        } else {
            const std::string text = FormatToStringV(format, arguments);
            // Written by length, so a percent sign in the finished text is not read as a format
            // again.
            std::fwrite(text.data(), 1, text.size(), stdout);
        }
        va_end(arguments);
    }

    Stream* stream_;
    std::int32_t result_ = 0;
};

void List(ListingSink& sink) {
    const std::string equals(71, '=');
    const std::string dashes(71, '-');
    sink.Print("\nConverter name:                     | Aliases:            \n");
    sink.Print("%s\n", equals.c_str());
    const std::int32_t converters = ucnv_countAvailable();
    std::uint32_t aliasNumber = 0;
    for (std::int32_t i = 0; i < converters; ++i) {
        const char* name = ucnv_getAvailableName(i);
        UErrorCode error = U_ZERO_ERROR;
        const std::uint16_t aliases = ucnv_countAliases(name, &error);
        for (std::uint16_t k = 0; k < aliases; ++k) {
            error = U_ZERO_ERROR;
            const char* alias = ucnv_getAlias(name, k, &error);
            if (U_FAILURE(error) || alias == nullptr) {
                continue;
            }
            // Runs on across converters and skips aliases that could not be read, so the closing
            // total equals the last number printed.
            ++aliasNumber;
            // The first alias shares its line with the converter's name and number; later ones
            // leave that column blank.
            if (k == 0) {
                sink.Print("%4d.%-30s | %4d.%s\n", i + 1, name, aliasNumber, alias);
            } else {
                sink.Print("                                    | %4d.%s\n", aliasNumber, alias);
            }
        }
        sink.Print("%s\n", dashes.c_str());
    }
    sink.Print("Number of supported charsets: %u\n", static_cast<unsigned>(converters));
    sink.Print("Total number of charset aliases: %u\n", aliasNumber);
}

}  // namespace

std::int32_t ListCharsets(Stream& stream) {
    ListingSink sink(&stream);
    List(sink);
    return sink.Result();
}

void PrintCharsets() {
    ListingSink sink(nullptr);
    List(sink);
    std::fflush(stdout);
}

void DumpBytes(const void* data, std::uint32_t length) {
    const std::string head = FormatToString("A=0x%p L=%u\n<[", data, length);
    std::fwrite(head.data(), 1, head.size(), stdout);
    // A null pointer or zero length still prints the frame, with nothing between the brackets.
    if (data != nullptr && length > 0) {
        std::fwrite(data, 1, length, stdout);
    }
    std::fputs("]>\n", stdout);
    std::fflush(stdout);
}

}  // namespace sorvan
