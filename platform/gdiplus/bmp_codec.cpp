// Our own readers of BMP files and icons: uncompressed device-independent bitmaps of 1, 4, 8,
// 16, 24 and 32 bits a pixel, with colour masks; an icon's largest picture, as a bitmap with its
// transparency mask or as an embedded PNG. Run-length compressed bitmaps are not read.
#include <algorithm>
#include <bit>

#include "platform/gdiplus/codecs.h"

namespace sorvan::gdiplus {

namespace {

constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::uint32_t kBiAlphaBitfields = 6;
// Tells DecodeDib to place the bits straight after the colour table. No offset read from a file
// can equal it, since those have 32 bits.
constexpr std::uint64_t kComputeOffset = UINT64_MAX;

// One channel of a masked pixel, scaled to 8 bits.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint32_t max = 0;

    // Splits the mask into a shift and a largest value: 0x7C00 gives shift 10 and max 31. In
    // 0x7C00's place a mask with a hole, such as binary 1011, keeps only its two lowest bits, so
    // max is 3. A zero mask leaves max at 0.
    explicit Channel(std::uint32_t m = 0) : mask(m) {
        if (m == 0) {
            return;
        }
        shift = std::countr_zero(m);
        max = m >> shift;
        // A mask with holes counts as its lowest run of bits.
        max = (max & (max + 1)) == 0 ? max : (std::uint32_t{1} << std::countr_one(max)) - 1;
    }
    std::uint8_t Get(std::uint32_t pixel) const {
        // Also keeps the division below from dividing by zero.
        if (max == 0) {
            return 0;
        }
        // 64 bits wide because a mask may cover all 32 bits, and 255 times such a value needs 40.
        // The result is rounded down: in a 5-bit channel 31 gives 255 and 16 gives 16 * 255 / 31 =
        // 131.
        const std::uint64_t v = (pixel >> shift) & max;
        return static_cast<std::uint8_t>(v * 255 / max);
    }
};

// What ReadHeader found. Offsets count from the header's first byte, not from the start of a file.
struct Header {
    std::uint64_t size = 0;
    std::int64_t width = 0;
    // Negative when the top row is stored first; 64 bits, so that any 32-bit height can be
    // negated.
    std::int64_t height = 0;
    std::uint32_t bits = 0;
    std::uint32_t compression = kBiRgb;
    // Entries in the colour table; 0 above 8 bits a pixel.
    std::uint64_t colours = 0;
    std::uint32_t masks[4] = {};  // red, green, blue, alpha
    std::uint64_t tableAt = 0;    // where the colour table starts
    std::uint32_t entrySize = 4;  // a core header's table has 3-byte entries
};

// The header's first field is its own length and selects the layout: 12 bytes is the core header
// with unsigned 16-bit sizes, 40 or more the info header. The pixel depth and the sizes are left
// for DecodeDib to judge. On false the header may be partly filled.
bool ReadHeader(std::span<const std::uint8_t> b, Header* h) {
    if (b.size() < 4) {
        return false;
    }
    h->size = ReadLe32(b, 0);
    if (h->size == 12) {
        if (b.size() < 12) {
            return false;
        }
        h->width = ReadLe16(b, 4);
        h->height = ReadLe16(b, 6);
        h->bits = ReadLe16(b, 10);
        h->entrySize = 3;
        h->tableAt = 12;
        // A core header has no colour count, so its table is full: 4 bits mean 16 entries of 3
        // bytes, and the table ends at 12 + 48 = 60.
        h->colours = h->bits <= 8 ? (std::uint64_t{1} << h->bits) : 0;
        return true;
    }
    if (h->size < 40 || h->size > b.size()) {
        return false;
    }
    h->width = static_cast<std::int32_t>(ReadLe32(b, 4));
    h->height = static_cast<std::int32_t>(ReadLe32(b, 8));
    h->bits = ReadLe16(b, 14);
    h->compression = ReadLe32(b, 16);
    h->colours = ReadLe32(b, 32);
    h->tableAt = h->size;
    if (h->compression == kBiBitfields || h->compression == kBiAlphaBitfields) {
        const std::uint64_t count = h->compression == kBiAlphaBitfields ? 4 : 3;
        // Headers of 52 bytes or more hold the masks in their own fields at 40; behind a 40-byte
        // header they follow it, which is the same place.
        const std::uint64_t at = h->size >= 52 ? 40 : h->size;
        if (at + count * 4 > b.size()) {
            return false;
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            h->masks[i] = ReadLe32(b, static_cast<std::size_t>(at + i * 4));
        }
        if (h->size >= 56) {
            h->masks[3] = ReadLe32(b, 52);
        }
        // Masks that follow the header push the colour table back, with three of them from 40 to
        // 52.
        if (h->size == 40) {
            h->tableAt += count * 4;
        }
    } else if (h->compression != kBiRgb) {
        return false;
    }
    if (h->bits <= 8) {
        // A count of 0 means a full table, and one beyond the depth's reach is cut: at 8 bits both
        // 0 and 300 become 256.
        const std::uint64_t most = std::uint64_t{1} << h->bits;
        h->colours = h->colours == 0 || h->colours > most ? most : h->colours;
    } else {
        h->colours = 0;  // a table beside true colour is only a hint for old displays
    }
    return true;
}

}  // namespace

// The sizes, the table and the room for the bits are all checked before the raster is allocated,
// because the loops below read through plain pointers with no checks of their own. bitsOffset
// counts from the header's first byte.
DecodeStatus DecodeDib(std::span<const std::uint8_t> b, std::uint64_t bitsOffset, bool icon, Raster* raster) {
    Header h;
    if (!ReadHeader(b, &h)) {
        return DecodeStatus::kDamaged;
    }
    const bool paletted = h.bits == 1 || h.bits == 4 || h.bits == 8;
    if (!paletted && h.bits != 16 && h.bits != 24 && h.bits != 32) {
        return DecodeStatus::kDamaged;
    }
    if ((h.compression != kBiRgb) && h.bits != 16 && h.bits != 32) {
        return DecodeStatus::kDamaged;
    }
    // Zero sizes are refused, and so is the one height whose positive counterpart does not fit 32
    // bits.
    if (h.width <= 0 || h.height == 0 || h.height == INT32_MIN) {
        return DecodeStatus::kDamaged;
    }
    const bool topDown = h.height < 0;
    std::int64_t height = topDown ? -h.height : h.height;
    if (icon) {
        if (topDown || height % 2 != 0) {
            return DecodeStatus::kDamaged;
        }
        height /= 2;  // the colour bits, then the AND mask
    }
    const auto width = static_cast<std::uint64_t>(h.width);
    if (width > kMaxPixels || static_cast<std::uint64_t>(height) > kMaxPixels ||
        width * static_cast<std::uint64_t>(height) > kMaxPixels) {
        return DecodeStatus::kTooLarge;
    }
    const std::uint64_t tableEnd = h.tableAt + h.colours * h.entrySize;
    if (tableEnd > b.size()) {
        return DecodeStatus::kDamaged;
    }
    if (bitsOffset == kComputeOffset) {
        bitsOffset = tableEnd;
    }
    // Rows are padded to 4 bytes: 13 pixels of 24 bits are 312 bits, (312 + 31) / 32 = 10 words,
    // so 40 bytes.
    const std::uint64_t stride = (width * h.bits + 31) / 32 * 4;
    const std::uint64_t rows = static_cast<std::uint64_t>(height);
    const std::uint64_t maskStride = (width + 31) / 32 * 4;
    // An icon's 32-bit picture may come without its mask: its alpha says all.
    const std::uint64_t need = stride * rows + (icon && h.bits != 32 ? maskStride * rows : 0);
    // The offset is tested first so that the subtraction cannot wrap below zero.
    if (bitsOffset > b.size() || need > b.size() - bitsOffset) {
        return DecodeStatus::kDamaged;
    }
    const DecodeStatus status = AllocateRaster(width, rows, raster);
    if (status != DecodeStatus::kOk) {
        return status;
    }
    // Without masks of its own a 16-bit pixel has 5 bits a channel, red on top. The alpha mask
    // stays 0, which makes these pixels opaque.
    if (h.compression == kBiRgb && h.bits == 16) {
        h.masks[0] = 0x7C00;
        h.masks[1] = 0x03E0;
        h.masks[2] = 0x001F;
    }
    const bool masked = h.bits == 16 || (h.bits == 32 && h.compression != kBiRgb);
    const Channel red(h.masks[0]), green(h.masks[1]), blue(h.masks[2]), alpha(h.masks[3]);
    // A 32-bit bitmap's fourth byte is alpha only in icons (where an all-zero one means none).
    bool anyAlpha = false;
    for (std::uint64_t y = 0; y < rows; ++y) {
        const std::uint8_t* in = b.data() + bitsOffset + y * stride;
        // Unless the height was negative the rows are stored bottom first, so the first one read
        // goes to the raster's last row.
        const std::uint64_t outRow = topDown ? y : rows - 1 - y;
        std::uint8_t* out = raster->rgba.data() + outRow * width * 4;
        for (std::uint64_t x = 0; x < width; ++x, out += 4) {
            if (paletted) {
                // The leftmost pixel sits in the highest bits. At 4 bits, pixel 3 starts at bit
                // 12: byte 1, shift 8 - 4 - 4 = 0, the low half; pixel 2 has shift 4, the high
                // half.
                const std::uint64_t bit = x * h.bits;
                const unsigned byte = in[bit / 8];
                const unsigned index = (byte >> (8 - h.bits - bit % 8)) & ((1u << h.bits) - 1);
                // A short table may not cover every index; this test keeps the read inside it.
                if (index < h.colours) {
                    const std::uint8_t* entry = b.data() + h.tableAt + std::uint64_t{index} * h.entrySize;
                    out[0] = entry[2];
                    out[1] = entry[1];
                    out[2] = entry[0];
                }
                out[3] = 255;
            } else if (masked) {
                const std::uint32_t pixel =
                    h.bits == 16 ? ReadLe16(b, static_cast<std::size_t>(in - b.data() + x * 2))
                                 : ReadLe32(b, static_cast<std::size_t>(in - b.data() + x * 4));
                out[0] = red.Get(pixel);
                out[1] = green.Get(pixel);
                out[2] = blue.Get(pixel);
                out[3] = h.masks[3] != 0 ? alpha.Get(pixel) : 255;
            } else {
                const std::uint8_t* p = in + x * (h.bits / 8);
                out[0] = p[2];
                out[1] = p[1];
                out[2] = p[0];
                out[3] = 255;
                if (icon && h.bits == 32) {
                    out[3] = p[3];
                    anyAlpha = anyAlpha || p[3] != 0;
                }
            }
        }
    }
    // Asked again because the check above does not demand a mask of a 32-bit icon. Such an icon
    // uses its mask only if its fourth bytes were all zero.
    const bool hasMask = stride * rows + maskStride * rows <= b.size() - bitsOffset;
    if (icon && !anyAlpha && hasMask) {
        const std::uint8_t* mask = b.data() + bitsOffset + stride * rows;
        for (std::uint64_t y = 0; y < rows; ++y) {
            const std::uint8_t* in = mask + y * maskStride;
            std::uint8_t* out = raster->rgba.data() + (rows - 1 - y) * width * 4;
            for (std::uint64_t x = 0; x < width; ++x) {
                // A set mask bit makes the pixel transparent. Pixel 9 is in byte 1 at shift 7 - 1
                // = 6.
                out[x * 4 + 3] = ((in[x / 8] >> (7 - x % 8)) & 1) != 0 ? 0 : 255;
            }
        }
    }
    return DecodeStatus::kOk;
}

DecodeStatus DecodeBmp(std::span<const std::uint8_t> bytes, Raster* raster) {
    if (bytes.size() < 18) {
        return DecodeStatus::kDamaged;
    }
    // An offset too small to lie behind both the file header and the shortest bitmap header is
    // ignored, and the bits are taken to follow the table. A usual 54 becomes 40.
    const std::uint64_t bitsAt = ReadLe32(bytes, 10);
    // The offset counts from the file's start; the bitmap from after the 14-byte file header.
    const std::uint64_t offset = bitsAt >= 14 + 12 ? bitsAt - 14 : kComputeOffset;
    return DecodeDib(bytes.subspan(14), offset, false, raster);
}

// Reads the 16-byte entries behind the 6-byte directory header, chooses one and decodes only that
// picture. The input must hold at least those six bytes.
DecodeStatus DecodeIco(std::span<const std::uint8_t> bytes, Raster* raster) {
    const std::uint64_t count = ReadLe16(bytes, 4);
    if (6 + count * 16 > bytes.size()) {
        return DecodeStatus::kDamaged;
    }
    // The largest picture; among pictures of one size the one with the most colours.
    std::uint64_t best = count;
    std::uint64_t bestArea = 0;
    std::uint32_t bestBits = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t at = static_cast<std::size_t>(6 + i * 16);
        // The size has one byte a side, where 0 stands for 256.
        const std::uint64_t w = bytes[at] == 0 ? 256 : bytes[at];
        const std::uint64_t h = bytes[at + 1] == 0 ? 256 : bytes[at + 1];
        const std::uint32_t bits = ReadLe16(bytes, at + 6);
        // While best equals count nothing is chosen yet. On a full tie the earlier entry stays.
        if (best == count || w * h > bestArea || (w * h == bestArea && bits > bestBits)) {
            best = i;
            bestArea = w * h;
            bestBits = bits;
        }
    }
    const std::size_t at = static_cast<std::size_t>(6 + best * 16);
    const std::uint64_t size = ReadLe32(bytes, at + 8);
    const std::uint64_t offset = ReadLe32(bytes, at + 12);
    if (offset > bytes.size() || size > bytes.size() - offset || size == 0) {
        return DecodeStatus::kDamaged;
    }
    // Cutting the picture out keeps its decoder from reading into its neighbours. The entry's size
    // served only for the choice; the raster's comes from the picture itself.
    const std::span<const std::uint8_t> picture =
        bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
    if (SniffFormat(picture) == ImageFormat::kPng) {
        return DecodePng(picture, raster);
    }
    return DecodeDib(picture, kComputeOffset, true, raster);
}

}  // namespace sorvan::gdiplus
