/*
 * Reads and writes the number fields of a tar header block and its checksum. ParseTarNumber and
 * FormatTarNumber are counterparts: both use octal text, or base-256 marked by the top bit of the
 * first byte. Sealing writes the checksum as octal digits, and matching parses it back and
 * compares it with freshly computed sums. SealTarHeader must come last, because a later change to
 * any other byte makes the stored sum wrong.
 */
#include "lib/base/archive/tar_header.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace sorvan {
namespace {

constexpr unsigned char kBase256Marker = 0x80;

bool IsOctalDigit(char c) {
    return c >= '0' && c <= '7';
}

bool ParseBase256(std::span<const char> field, std::int64_t* value) {
    // The marker byte's other bits are the value's top bits; a set sign bit is a negative value.
    const auto first = static_cast<unsigned char>(field[0]);
    if ((first & 0x40) != 0) {
        return false;
    }
    std::uint64_t result = first & 0x3F;
    for (std::size_t k = 1; k < field.size(); ++k) {
        // A value with any of its top 8 bits set would lose them in the shift. Long fields with
        // leading zero bytes still pass.
        if (result > (std::numeric_limits<std::uint64_t>::max() >> 8)) {
            return false;
        }
        result = result << 8 | static_cast<unsigned char>(field[k]);
    }
    if (result > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return false;
    }
    *value = static_cast<std::int64_t>(result);
    return true;
}

}  // namespace

std::uint32_t TarChecksum(std::span<const char, kTarBlockSize> header) {
    std::uint32_t sum = 0;
    for (std::size_t k = 0; k < header.size(); ++k) {
        const bool inField = k >= kTarChecksumOffset && k < kTarChecksumOffset + kTarChecksumSize;
        // The checksum field counts as spaces whatever it holds, so the sum is the same before and
        // after sealing. The cast matters where char is signed: byte 0xE9 must add 233, not -23.
        sum += inField ? ' ' : static_cast<unsigned char>(header[k]);
    }
    return sum;
}

std::int32_t TarSignedChecksum(std::span<const char, kTarBlockSize> header) {
    std::int32_t sum = 0;
    for (std::size_t k = 0; k < header.size(); ++k) {
        const bool inField = k >= kTarChecksumOffset && k < kTarChecksumOffset + kTarChecksumSize;
        sum += inField ? ' ' : static_cast<signed char>(header[k]);
    }
    return sum;
}

bool TarChecksumMatches(std::span<const char, kTarBlockSize> header) {
    std::int64_t stored;
    if (!ParseTarNumber(header.subspan(kTarChecksumOffset, kTarChecksumSize), &stored)) {
        return false;
    }
    // The two sums differ only when a byte outside the checksum field is 0x80 or above; a header
    // matching either one is accepted.
    return stored == TarChecksum(header) || stored == TarSignedChecksum(header);
}

void SealTarHeader(std::span<char, kTarBlockSize> header) {
    std::memset(header.data() + kTarChecksumOffset, ' ', kTarChecksumSize);
    const std::uint32_t sum = TarChecksum(header);
    char digits[kTarChecksumSize + 1];
    // Padded with zeros to six digits: a sum of 668 gives "001234". Only the digits are copied,
    // not the terminator snprintf adds.
    std::snprintf(digits, sizeof digits, "%06o", static_cast<unsigned>(sum));
    // At most 512 * 255 = 0x1FE00, six octal digits.
    std::memcpy(header.data() + kTarChecksumOffset, digits, 6);
    header[kTarChecksumOffset + 6] = '\0';
    header[kTarChecksumOffset + 7] = ' ';
}

// "0000644" with a NUL gives 420, and a field of only spaces or NULs gives 0. "12 34" is refused
// for the digits after a terminator. `value` is written only on success.
bool ParseTarNumber(std::span<const char> field, std::int64_t* value) {
    if (field.empty()) {
        return false;
    }
    if ((static_cast<unsigned char>(field[0]) & kBase256Marker) != 0) {
        return ParseBase256(field, value);
    }
    std::size_t k = 0;
    while (k < field.size() && field[k] == ' ') {
        ++k;
    }
    std::int64_t result = 0;
    for (; k < field.size() && IsOctalDigit(field[k]); ++k) {
        if (result > (std::numeric_limits<std::int64_t>::max() >> 3)) {
            return false;
        }
        result = result << 3 | (field[k] - '0');
    }
    // Digits end with a terminator, or run to the end of the field; what follows a terminator is
    // more terminators.
    for (; k < field.size(); ++k) {
        if (field[k] != '\0' && field[k] != ' ') {
            return false;
        }
    }
    *value = result;
    return true;
}

bool FormatTarNumber(std::span<char> field, std::int64_t value) {
    if (value < 0 || field.size() < 2) {
        return false;
    }
    const std::size_t digits = field.size() - 1;
    auto rest = static_cast<std::uint64_t>(value);
    // Each octal digit holds 3 bits, so a 12-byte field takes values up to 2^33 - 1 as text and
    // larger ones go to base-256. From 22 digits on any value fits, and testing that first keeps
    // the shift below 64 bits.
    if (digits >= 22 || (rest >> (3 * digits)) == 0) {
        for (std::size_t k = digits; k-- > 0; rest >>= 3) {
            field[k] = static_cast<char>('0' + (rest & 7));
        }
        field[digits] = '\0';
        return true;
    }
    // Base-256: a marker byte, then the value big-endian in the remaining bytes.
    const std::size_t bytes = field.size() - 1;
    // Also guards the shift: with 8 or more bytes any value fits, and shifting by 64 would be
    // undefined. Nothing has been written to the field when this fails.
    if (bytes < 8 && (rest >> (8 * bytes)) != 0) {
        return false;
    }
    for (std::size_t k = bytes; k > 0; --k, rest >>= 8) {
        field[k] = static_cast<char>(rest & 0xFF);
    }
    field[0] = static_cast<char>(kBase256Marker);
    return true;
}

}  // namespace sorvan
