/*
 * Recognises an encoded picture by its leading bytes, passes it to the decoder for that format,
 * and separately resizes RGBA pixels. DecodeImage is the way in for decoding; the JPEG, PNG and
 * GIF decoders call back into AllocateRaster, which applies the pixel limit and supplies a zeroed
 * buffer before any row is written. ResampleBicubic builds one table of weights per axis, then
 * filters across and down through a float buffer. Both work in a local raster and move it out on
 * success, so a failure leaves the caller's raster as it was.
 */
#include "platform/gdiplus/raster.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "platform/gdiplus/codecs.h"

namespace sorvan::gdiplus {

namespace {

bool StartsWith(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

}  // namespace

ImageFormat SniffFormat(std::span<const std::uint8_t> bytes) {
    if (StartsWith(bytes, {0xFF, 0xD8, 0xFF})) {
        return ImageFormat::kJpeg;
    }
    if (StartsWith(bytes, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) {
        return ImageFormat::kPng;
    }
    if (StartsWith(bytes, {'G', 'I', 'F', '8', '7', 'a'}) ||
        StartsWith(bytes, {'G', 'I', 'F', '8', '9', 'a'})) {
        return ImageFormat::kGif;
    }
    if (StartsWith(bytes, {'B', 'M'})) {
        return ImageFormat::kBmp;
    }
    if (StartsWith(bytes, {'I', 'I', 0x2A, 0x00}) || StartsWith(bytes, {'M', 'M', 0x00, 0x2A})) {
        return ImageFormat::kTiff;
    }
    // Four such plain bytes are weak evidence, so the 16-bit count at offset 4 must also be
    // non-zero; six bytes are what that read needs.
    if (bytes.size() >= 6 && StartsWith(bytes, {0x00, 0x00, 0x01, 0x00}) && ReadLe16(bytes, 4) != 0) {
        return ImageFormat::kIco;
    }
    // The signature sits at offset 40, behind the first record's type, so 44 bytes must be present
    // before it is compared.
    if (bytes.size() >= 44 && ReadLe32(bytes, 0) == 1 && std::memcmp(bytes.data() + 40, " EMF", 4) == 0) {
        return ImageFormat::kEmf;
    }
    if (StartsWith(bytes, {0xD7, 0xCD, 0xC6, 0x9A})) {
        return ImageFormat::kWmf;
    }
    // A metafile without the placeable header above has no magic number, so its type, its header
    // size of 9 words (18 bytes) and its version must all agree.
    if (bytes.size() >= 18 && (ReadLe16(bytes, 0) == 1 || ReadLe16(bytes, 0) == 2) &&
        ReadLe16(bytes, 2) == 9 && (ReadLe16(bytes, 4) == 0x0100 || ReadLe16(bytes, 4) == 0x0300)) {
        return ImageFormat::kWmf;
    }
    return ImageFormat::kUnknown;
}

DecodeStatus DecodeImage(std::span<const std::uint8_t> bytes, Raster* raster) {
    if (bytes.size() > kMaxEncodedBytes) {
        return DecodeStatus::kTooLarge;
    }
    // A decoder can fail after allocating and filling some rows, so it never writes to the
    // caller's raster directly.
    Raster decoded;
    DecodeStatus status = DecodeStatus::kUnknownFormat;
    switch (SniffFormat(bytes)) {
        case ImageFormat::kJpeg:
            status = DecodeJpeg(bytes, &decoded);
            break;
        case ImageFormat::kPng:
            status = DecodePng(bytes, &decoded);
            break;
        case ImageFormat::kGif:
            status = DecodeGif(bytes, &decoded);
            break;
        case ImageFormat::kBmp:
            status = DecodeBmp(bytes, &decoded);
            break;
        case ImageFormat::kIco:
            status = DecodeIco(bytes, &decoded);
            break;
        case ImageFormat::kTiff:
            status = DecodeTiff(bytes, &decoded);
            break;
        // Recognised but not decoded: the separate status lets a caller tell these from unknown
        // data.
        case ImageFormat::kEmf:
        case ImageFormat::kWmf:
            status = DecodeStatus::kMetafile;
            break;
        case ImageFormat::kUnknown:
            break;
    }
    if (status == DecodeStatus::kOk) {
        *raster = std::move(decoded);
    }
    return status;
}

// Each side is bounded before the product is taken, so two huge 64-bit sides cannot wrap round to
// a small area. An empty side is reported as kTooLarge too. The zero fill matters: the GIF decoder
// and ResampleBicubic skip transparent pixels and rely on them already being 0.
DecodeStatus AllocateRaster(std::uint64_t width, std::uint64_t height, Raster* raster) {
    if (width == 0 || height == 0 || width > kMaxPixels || height > kMaxPixels ||
        width * height > kMaxPixels) {
        return DecodeStatus::kTooLarge;
    }
    try {
        raster->rgba.assign(static_cast<std::size_t>(width * height * 4), 0);
    } catch (const std::bad_alloc&) {
        return DecodeStatus::kOutOfMemory;
    }
    raster->width = static_cast<std::uint32_t>(width);
    raster->height = static_cast<std::uint32_t>(height);
    return DecodeStatus::kOk;
}

namespace {

// Catmull-Rom: the cubic with a = -0.5, which interpolates (keeps the samples it hits).
double Cubic(double x) {
    x = std::fabs(x);
    // The weight is 1 at 0, 0.5625 at 0.5, 0 at 1, -0.0625 at 1.5 and 0 from 2 on. The negative
    // part sharpens edges but lets results overshoot the byte range.
    if (x < 1) {
        return (1.5 * x - 2.5) * x * x + 1;
    }
    if (x < 2) {
        return ((-0.5 * x + 2.5) * x - 4) * x + 2;
    }
    return 0;
}

// For each target sample along one axis: the first source sample and the weights from it.
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<float> weights;  // count[i] weights for target i, one after the other
    // Where target i's weights begin in `weights`; needed because counts shrink near the edges.
    std::vector<std::size_t> offset;
};

// Both sizes must be non-zero, or the division and `from - 1` go wrong; ResampleBicubic ensures
// this first. Going from 8 to 4, scale and stretch are 2 and support is 4: target 0 has its centre
// at 0.5, reaches from -3 to 4, and is cut to samples 0 to 4.
Taps MakeTaps(std::uint32_t from, std::uint32_t to) {
    Taps taps;
    const double scale = static_cast<double>(from) / to;
    // Reducing: the kernel is stretched over `scale` source samples so that each target sample
    // averages all of the source it stands for.
    const double stretch = std::max(1.0, scale);
    const double support = 2 * stretch;
    taps.first.resize(to);
    taps.count.resize(to);
    taps.offset.resize(to);
    for (std::uint32_t i = 0; i < to; ++i) {
        // Pixel centres lie at half positions, so this maps centre to centre; without the halves
        // the picture would shift.
        const double centre = (i + 0.5) * scale - 0.5;
        const auto low = static_cast<std::int64_t>(std::floor(centre - support + 1));
        const auto high = static_cast<std::int64_t>(std::floor(centre + support));
        const std::int64_t first = std::clamp<std::int64_t>(low, 0, from - 1);
        const std::int64_t last = std::clamp<std::int64_t>(high, 0, from - 1);
        taps.first[i] = static_cast<std::uint32_t>(first);
        taps.count[i] = static_cast<std::uint32_t>(last - first + 1);
        taps.offset[i] = taps.weights.size();
        // Dividing by the sum makes the weights add up to 1, so flat areas keep their value even
        // where the edge cut taps off. In the 8 to 4 example, target 0 sums to about 1.87.
        double sum = 0;
        for (std::int64_t s = first; s <= last; ++s) {
            sum += Cubic((s - centre) / stretch);
        }
        for (std::int64_t s = first; s <= last; ++s) {
            const double w = Cubic((s - centre) / stretch);
            taps.weights.push_back(static_cast<float>(sum != 0 ? w / sum : (s == first ? 1.0 : 0.0)));
        }
    }
    return taps;
}

// At four floats a sample, this caps the buffer between the passes at 256 MiB.
constexpr std::uint64_t kMaxIntermediate = std::uint64_t{16} << 20;

// Adding 0.5 before truncation rounds to nearest, and the clamp catches the kernel's overshoot:
// 254.7 gives 255, -3 gives 0.
std::uint8_t ToByte(float v) {
    return static_cast<std::uint8_t>(std::clamp(v + 0.5F, 0.0F, 255.0F));
}

}  // namespace

bool ResampleBicubic(const Raster& source, std::uint32_t width, std::uint32_t height, Raster* target) {
    if (source.width == 0 || source.height == 0 ||
        source.rgba.size() != std::uint64_t{source.width} * source.height * 4) {
        return false;
    }
    // The pass across keeps width x source height samples in floats: pictures of extreme shapes
    // would need gigabytes for it.
    if (std::uint64_t{width} * source.height > kMaxIntermediate) {
        return false;
    }
    Raster out;
    if (AllocateRaster(width, height, &out) != DecodeStatus::kOk) {
        return false;
    }
    try {
        const Taps across = MakeTaps(source.width, width);
        const Taps down = MakeTaps(source.height, height);
        // Colours are weighted by their alpha so that a transparent pixel lends no colour.
        // First across: every source row becomes `width` samples.
        std::vector<float> rows(static_cast<std::size_t>(width) * source.height * 4);
        for (std::uint32_t y = 0; y < source.height; ++y) {
            const std::uint8_t* in = source.rgba.data() + static_cast<std::size_t>(y) * source.width * 4;
            float* row = rows.data() + static_cast<std::size_t>(y) * width * 4;
            for (std::uint32_t x = 0; x < width; ++x) {
                float r = 0, g = 0, b = 0, a = 0;
                const float* w = across.weights.data() + across.offset[x];
                const std::uint8_t* p = in + static_cast<std::size_t>(across.first[x]) * 4;
                for (std::uint32_t k = 0; k < across.count[x]; ++k, p += 4) {
                    // Alpha stays on its 0 to 255 scale here and cancels in the final division.
                    // Opaque red and a clear pixel at half weight each give r = 32512.5 and a =
                    // 127.5, hence red 255 with alpha 128.
                    const float wa = w[k] * p[3];
                    r += wa * p[0];
                    g += wa * p[1];
                    b += wa * p[2];
                    a += wa;
                }
                row[x * 4] = r;
                row[x * 4 + 1] = g;
                row[x * 4 + 2] = b;
                row[x * 4 + 3] = a;
            }
        }
        std::vector<float> sum(static_cast<std::size_t>(width) * 4);
        for (std::uint32_t y = 0; y < height; ++y) {
            // The accumulator is shared by all target rows, so it must be cleared for each.
            std::fill(sum.begin(), sum.end(), 0.0F);
            const float* w = down.weights.data() + down.offset[y];
            for (std::uint32_t k = 0; k < down.count[y]; ++k) {
                const float* row = rows.data() + static_cast<std::size_t>(down.first[y] + k) * width * 4;
                for (std::size_t i = 0; i < sum.size(); ++i) {
                    sum[i] += w[k] * row[i];
                }
            }
            std::uint8_t* o = out.rgba.data() + static_cast<std::size_t>(y) * width * 4;
            for (std::uint32_t x = 0; x < width; ++x) {
                const float* p = sum.data() + static_cast<std::size_t>(x) * 4;
                // This also keeps zero or negative alpha, which the kernel can produce, out of the
                // divisions below.
                if (p[3] <= 0.5F) {
                    continue;  // transparent: stays zero
                }
                o[x * 4] = ToByte(p[0] / p[3]);
                o[x * 4 + 1] = ToByte(p[1] / p[3]);
                o[x * 4 + 2] = ToByte(p[2] / p[3]);
                o[x * 4 + 3] = ToByte(p[3]);
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    *target = std::move(out);
    return true;
}

}  // namespace sorvan::gdiplus
