// The per-format decoders behind DecodeImage (raster.h): each gets the whole input, already
// recognised by its signature, and keeps the same rules (sizes checked before allocations, the
// limit of kMaxPixels, no reads past the input).
#pragma once

#include "platform/gdiplus/raster.h"

namespace sorvan::gdiplus {

// Little-endian numbers; the caller has checked that the bytes are there.
inline std::uint32_t ReadLe16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at] | (bytes[at + 1] << 8));
}
inline std::uint32_t ReadLe32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return ReadLe16(bytes, at) | (ReadLe16(bytes, at + 2) << 16);
}

DecodeStatus DecodeJpeg(std::span<const std::uint8_t> bytes, Raster* raster);
DecodeStatus DecodePng(std::span<const std::uint8_t> bytes, Raster* raster);
DecodeStatus DecodeGif(std::span<const std::uint8_t> bytes, Raster* raster);
DecodeStatus DecodeTiff(std::span<const std::uint8_t> bytes, Raster* raster);
DecodeStatus DecodeBmp(std::span<const std::uint8_t> bytes, Raster* raster);
DecodeStatus DecodeIco(std::span<const std::uint8_t> bytes, Raster* raster);

// A device-independent bitmap (the info header, its colour table and its bits, as a BMP file
// holds after its file header and an icon holds for each picture). `icon`: the height counts the
// colour bits and the AND mask, and the mask sets transparency unless the bits carry alpha.
DecodeStatus DecodeDib(std::span<const std::uint8_t> bytes, std::uint64_t bitsOffset, bool icon,
                       Raster* raster);

}  // namespace sorvan::gdiplus
