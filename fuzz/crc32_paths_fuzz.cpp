// The folding CRC-32 paths (each width this CPU runs) against the table path over arbitrary bytes: the first
// byte picks the offset into an aligned copy (so every alignment is reached) and the next four the starting
// register; Crc32Update fed the same bytes in two pieces must agree with both.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "lib/base/codec/crc32.h"
#include "lib/base/codec/crc32_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sorvan;
    fuzz::Input input(data, size);
    const std::size_t offset = input.Byte() % 64;
    const std::uint32_t reg = input.Word();
    const std::size_t split = input.Word();
    const std::vector<std::uint8_t> bytes = input.Take(size);

    const fuzz::AlignedCopy aligned(bytes, offset);
    unsigned char* const copy = aligned.data();

    const std::uint32_t table = crc32_paths::TableUpdate(copy, bytes.size(), reg);
    using crc32_paths::FoldWidth;
    for (const FoldWidth width : {FoldWidth::k128, FoldWidth::k512}) {
        if (width <= crc32_paths::BestFold()) {
            fuzz::Check(crc32_paths::FoldUpdate(copy, bytes.size(), reg, width) == table);
        }
    }
    const auto length = static_cast<std::int32_t>(bytes.size());
    const auto first = static_cast<std::int32_t>(bytes.empty() ? 0 : split % (bytes.size() + 1));
    // Crc32Update works on crc ^ mask: starting from reg ^ mask it runs the same register.
    const std::uint32_t head = Crc32Update(copy, first, reg ^ kCrc32Mask, kCrc32Mask);
    fuzz::Check((Crc32Update(copy + first, length - first, head, kCrc32Mask) ^ kCrc32Mask) == table);
    return 0;
}
