// The 512-byte header block of a tar archive: where its fields lie, the checksum that guards it,
// and the numeric fields, which hold octal text or, for values too big for it, the base-256 form
// (a first byte with its top bit set, then the value in big-endian bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sorvan {

inline constexpr std::int64_t kTarBlockSize = 512;

// Field offsets and sizes of the ustar layout.
inline constexpr std::size_t kTarNameOffset = 0;
inline constexpr std::size_t kTarNameSize = 100;
inline constexpr std::size_t kTarModeOffset = 100;
inline constexpr std::size_t kTarUidOffset = 108;
inline constexpr std::size_t kTarGidOffset = 116;
inline constexpr std::size_t kTarIdSize = 8;  // mode, uid and gid alike
inline constexpr std::size_t kTarSizeOffset = 124;
inline constexpr std::size_t kTarSizeSize = 12;
inline constexpr std::size_t kTarMtimeOffset = 136;
inline constexpr std::size_t kTarMtimeSize = 12;
inline constexpr std::size_t kTarChecksumOffset = 148;
inline constexpr std::size_t kTarChecksumSize = 8;
inline constexpr std::size_t kTarTypeOffset = 156;
inline constexpr std::size_t kTarMagicOffset = 257;
inline constexpr std::size_t kTarMagicSize = 6;
inline constexpr std::size_t kTarVersionOffset = 263;
inline constexpr std::size_t kTarUnameOffset = 265;
inline constexpr std::size_t kTarGnameOffset = 297;
inline constexpr std::size_t kTarOwnerNameSize = 32;
inline constexpr std::size_t kTarPrefixOffset = 345;
inline constexpr std::size_t kTarPrefixSize = 155;

// Type flags.
inline constexpr char kTarTypeFile = '0';
inline constexpr char kTarTypeOldFile = '\0';
inline constexpr char kTarTypeHardLink = '1';
inline constexpr char kTarTypeSymbolicLink = '2';
inline constexpr char kTarTypeDirectory = '5';
inline constexpr char kTarTypeContiguous = '7';
inline constexpr char kTarTypeLongName = 'L';
inline constexpr char kTarTypeLongLinkName = 'K';
inline constexpr char kTarTypePaxHeader = 'x';
inline constexpr char kTarTypePaxGlobal = 'g';
inline constexpr char kTarTypeVolumeLabel = 'V';

// The name a GNU long-name entry carries in its own header.
inline constexpr char kTarLongLinkName[] = "././@LongLink";

// The largest size the 11 octal digits of a size field hold: 8 GiB - 1.
inline constexpr std::int64_t kTarOctalSizeLimit = (std::int64_t{1} << 33) - 1;

// Blocks needed for `size` bytes, in bytes: size rounded up to a multiple of 512. The caller keeps
// size at most INT64_MAX - 511.
constexpr std::int64_t TarPaddedSize(std::int64_t size) {
    return (size + kTarBlockSize - 1) / kTarBlockSize * kTarBlockSize;
}

// The sum of the header's bytes with the checksum field counted as eight spaces, the bytes taken
// as unsigned values (the standard) or as signed ones (what some old writers summed).
std::uint32_t TarChecksum(std::span<const char, kTarBlockSize> header);
std::int32_t TarSignedChecksum(std::span<const char, kTarBlockSize> header);

// Whether the checksum field holds either sum of the header.
bool TarChecksumMatches(std::span<const char, kTarBlockSize> header);

// Writes the checksum into its field: six octal digits, a zero byte and a space.
void SealTarHeader(std::span<char, kTarBlockSize> header);

// Reads a numeric field: octal digits between optional leading spaces and a terminating zero byte
// or space (an empty field is 0), or the base-256 form. False for anything else, for a negative
// base-256 value and for a value beyond INT64_MAX.
bool ParseTarNumber(std::span<const char> field, std::int64_t* value);

// Writes `value` into a field of `field.size()` bytes: zero-padded octal digits and a zero byte
// when they fit, else the base-256 form. False, leaving the field alone, for a negative value or
// one that fits neither form.
bool FormatTarNumber(std::span<char> field, std::int64_t value);

}  // namespace sorvan
