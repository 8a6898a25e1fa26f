// Outlook's recurrence blobs from hostile input: a blob the reader takes writes back byte for
// byte (the whole structure, and the pattern alone as the bytes it used), and reads again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "mapi/common/calendar/recurrence_pattern.h"

using sorvan::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sorvan;
    const std::vector<std::uint8_t> input(data, data + size);
    if (std::unique_ptr<AppointmentRecurrencePattern> value = ParseAppointmentRecurrence(size, data)) {
        const std::optional<std::vector<std::uint8_t>> written = WriteAppointmentRecurrence(*value);
        Check(written.has_value() && *written == input);
    }
    std::size_t consumed = 0;
    if (std::unique_ptr<RecurrencePattern> pattern = ParseRecurrencePattern(size, data, &consumed)) {
        Check(consumed <= size);
        const std::optional<std::vector<std::uint8_t>> written = WriteRecurrencePattern(*pattern);
        Check(written.has_value() && *written == std::vector<std::uint8_t>(data, data + consumed));
        std::unique_ptr<RecurrencePattern> again =
            ParseRecurrencePattern(written->size(), written->data(), nullptr);
        Check(again != nullptr && again->trailing.empty());
    }
    return 0;
}
