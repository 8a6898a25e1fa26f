// The folder read-flag record reader over hostile values (a record the local store file hands back
// may hold any bytes): a record read as sound lies wholly inside the value, every entry ID of it
// can be touched, and the size it claims is the 64-bit product of its header, whatever the
// header's count and size.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "mapi/offline/read_flag_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using sorvan::fuzz::Check;
    if (size > 65536) {
        return 0;
    }
    // A copy of exactly the input's size, so that a read past the value is a sanitizer's report.
    const std::vector<BYTE> value(data, data + size);
    sorvan::ReadFlagRecord record;
    std::uint64_t needed = 0;
    const sorvan::ReadFlagRecordFault fault = sorvan::ReadReadFlagRecord(
        static_cast<ULONG>(value.size()), value.empty() ? nullptr : value.data(), &record, &needed);
    if (size < sorvan::kReadFlagRecordHeaderSize) {
        Check(fault == sorvan::ReadFlagRecordFault::kShort && needed == 0);
        return 0;
    }
    const auto word = [&](std::size_t at) {
        return std::uint64_t{value[at]} | std::uint64_t{value[at + 1]} << 8 |
               std::uint64_t{value[at + 2]} << 16 | std::uint64_t{value[at + 3]} << 24;
    };
    Check(needed == word(4) * word(8) + 12);
    if (fault != sorvan::ReadFlagRecordFault::kNone) {
        Check(record.count == 0 && record.ids == nullptr);
        Check(fault != sorvan::ReadFlagRecordFault::kTruncated || needed > size);
        return 0;
    }
    Check(needed <= size && record.count <= sorvan::kReadFlagRecordMaxCount &&
          record.idSize <= sorvan::kReadFlagRecordMaxIdSize);
    Check(record.flags == word(0) && record.count == word(4) && record.idSize == word(8));
    unsigned sum = 0;
    for (ULONG i = 0; i < record.count; ++i) {
        const BYTE* id = record.IdAt(i);
        for (ULONG b = 0; b < record.idSize; ++b) {
            sum += id[b];
        }
    }
    Check(record.count == 0 || record.idSize == 0 || sum <= 255u * needed);
    return 0;
}
