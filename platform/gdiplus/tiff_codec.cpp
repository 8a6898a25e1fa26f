// TIFF through libtiff over the bytes in memory: the first directory, read as RGBA by the
// library's own conversion (any photometric interpretation and compression it supports).
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/gdiplus/codecs.h"

namespace sorvan::gdiplus {

namespace {

struct TiffInput {
    std::span<const std::uint8_t> bytes;
    std::uint64_t at = 0;
};

tmsize_t ReadInput(thandle_t handle, void* data, tmsize_t size) {
    auto* input = static_cast<TiffInput*>(handle);
    if (size <= 0 || input->at >= input->bytes.size()) {
        return 0;
    }
    const std::uint64_t count =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(size), input->bytes.size() - input->at);
    std::memcpy(data, input->bytes.data() + input->at, count);
    input->at += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t WriteInput(thandle_t, void*, tmsize_t) {
    return 0;
}

toff_t SeekInput(thandle_t handle, toff_t offset, int whence) {
    auto* input = static_cast<TiffInput*>(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) {
        base = input->at;
    } else if (whence == SEEK_END) {
        base = input->bytes.size();
    }
    if (offset > UINT64_MAX - base) {
        return static_cast<toff_t>(-1);
    }
    input->at = base + offset;
    return input->at;
}

int CloseInput(thandle_t) {
    return 0;
}

toff_t SizeOfInput(thandle_t handle) {
    return static_cast<TiffInput*>(handle)->bytes.size();
}

int Quiet(TIFF*, void*, const char*, const char*, va_list) {
    return 1;  // handled: nothing reaches the process-wide handlers (which print)
}

struct CloseTiff {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

struct FreeOptions {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

}  // namespace

DecodeStatus DecodeTiff(std::span<const std::uint8_t> bytes, Raster* raster) {
    std::unique_ptr<TIFFOpenOptions, FreeOptions> options(TIFFOpenOptionsAlloc());
    if (options == nullptr) {
        return DecodeStatus::kOutOfMemory;
    }
    // A single block no larger than the largest picture (the library sizes strips and tiles from
    // the file's own numbers).
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kMaxPixels * 4));
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), Quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), Quiet, nullptr);
    TiffInput input{bytes, 0};
    // "m": no memory mapping of our own bytes; "r": read only.
    std::unique_ptr<TIFF, CloseTiff> tiff(TIFFClientOpenExt("memory", "rm", &input, ReadInput, WriteInput,
                                                            SeekInput, CloseInput, SizeOfInput, nullptr,
                                                            nullptr, options.get()));
    if (tiff == nullptr) {
        return DecodeStatus::kDamaged;
    }
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) != 1 ||
        TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) != 1) {
        return DecodeStatus::kDamaged;
    }
    char reason[1024] = {};
    if (TIFFRGBAImageOK(tiff.get(), reason) != 1) {
        return DecodeStatus::kDamaged;
    }
    const DecodeStatus status = AllocateRaster(width, height, raster);
    if (status != DecodeStatus::kOk) {
        return status;
    }
    // Packed as the library's ABGR words, which on a little-endian machine lie in memory as
    // R, G, B, A: our order.
    static_assert(std::endian::native == std::endian::little);
    auto* pixels = reinterpret_cast<std::uint32_t*>(raster->rgba.data());
    if (TIFFReadRGBAImageOriented(tiff.get(), width, height, pixels, ORIENTATION_TOPLEFT, 0) != 1) {
        return DecodeStatus::kDamaged;
    }
    // The library hands alpha premultiplied (it multiplies unassociated alpha in); our rasters
    // keep colours straight.
    for (std::size_t i = 0; i < raster->rgba.size(); i += 4) {
        const unsigned alpha = raster->rgba[i + 3];
        if (alpha == 0 || alpha == 255) {
            continue;
        }
        for (std::size_t c = 0; c < 3; ++c) {
            raster->rgba[i + c] =
                static_cast<std::uint8_t>(std::min(255u, (raster->rgba[i + c] * 255u + alpha / 2) / alpha));
        }
    }
    return DecodeStatus::kOk;
}

}  // namespace sorvan::gdiplus
