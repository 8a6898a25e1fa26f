// Decoded pictures for the imaging stand-in (gdiplus.h): 8-bit RGBA rasters, the formats we read,
// the size limit every decoder keeps, our bicubic resampling and the JPEG encoder.
//
// Decoders take bytes from anyone (a server's photo, a file the user picked): they check every
// declared size before they allocate, refuse a picture beyond kMaxPixels, never read past the
// input and report a damaged picture as such. Nothing here throws; everything is reentrant.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sorvan::gdiplus {

// The largest picture decoded (64 megapixels, 256 MiB as RGBA): 8000 x 8000 still is one.
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{64} << 20;
// The largest input read from a stream: a 64-megapixel BMP at 32 bits a pixel and some slack.
inline constexpr std::uint64_t kMaxEncodedBytes = std::uint64_t{320} << 20;

enum class ImageFormat { kUnknown, kJpeg, kPng, kGif, kBmp, kIco, kTiff, kEmf, kWmf };

enum class DecodeStatus {
    kOk,
    kUnknownFormat,  // no format we know
    kMetafile,       // EMF or WMF: recognised, held, never decoded
    kTooLarge,       // beyond kMaxPixels, or a declared size that overflows
    kDamaged,        // a known format whose data is broken or unsupported
    kOutOfMemory,
};

// Rows top to bottom, 4 bytes a pixel (R, G, B, A), no padding.
struct Raster {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// The format the leading bytes announce.
ImageFormat SniffFormat(std::span<const std::uint8_t> bytes);

// Decodes the first picture of `bytes` (the first frame of a GIF or TIFF, the largest picture of
// an icon). `raster` is set only on kOk.
DecodeStatus DecodeImage(std::span<const std::uint8_t> bytes, Raster* raster);

// Sizes `raster` for width x height (zeroed); kTooLarge past the limit or for an empty size,
// kOutOfMemory when the block cannot be had.
DecodeStatus AllocateRaster(std::uint64_t width, std::uint64_t height, Raster* raster);

// A copy at exactly width x height with bicubic filtering (Catmull-Rom), whose support widens
// with the reduction so that a large picture made small keeps no aliasing. False for an empty
// source or target, or a target beyond the limit.
bool ResampleBicubic(const Raster& source, std::uint32_t width, std::uint32_t height, Raster* target);

// Baseline JPEG of the raster at `quality` (1..100), alpha composed over white. False when the
// raster is empty or the encoder fails.
bool EncodeJpeg(const Raster& raster, int quality, std::string* jpeg);

}  // namespace sorvan::gdiplus
