// GIF through giflib's record-by-record calls: the first picture only, checked against the limit
// before its rows are read (the library's all-at-once read would allocate whatever the file
// declares).
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/gdiplus/codecs.h"

namespace sorvan::gdiplus {

namespace {

struct GifInput {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
};

int ReadInput(GifFileType* gif, GifByteType* data, int length) {
    auto* input = static_cast<GifInput*>(gif->UserData);
    if (length <= 0) {
        return 0;
    }
    const std::size_t count =
        std::min<std::size_t>(static_cast<std::size_t>(length), input->bytes.size() - input->at);
    std::memcpy(data, input->bytes.data() + input->at, count);
    input->at += count;
    return static_cast<int>(count);
}

struct CloseGif {
    void operator()(GifFileType* gif) const {
        int error = 0;
        (void)DGifCloseFile(gif, &error);
    }
};

constexpr int kInterlaceStart[] = {0, 4, 2, 1};
constexpr int kInterlaceStep[] = {8, 8, 4, 2};

DecodeStatus ReadFrame(GifFileType* gif, int transparent, Raster* raster) {
    const GifImageDesc& desc = gif->Image;
    if (desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0) {
        return DecodeStatus::kDamaged;
    }
    const ColorMapObject* colours = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (colours == nullptr || colours->Colors == nullptr || colours->ColorCount <= 0) {
        return DecodeStatus::kDamaged;
    }
    // The frame goes onto the logical screen when it fits there; otherwise the frame is the picture.
    const bool onScreen = gif->SWidth > 0 && gif->SHeight > 0 &&
                          std::int64_t{desc.Left} + desc.Width <= gif->SWidth &&
                          std::int64_t{desc.Top} + desc.Height <= gif->SHeight;
    const std::uint64_t width =
        onScreen ? static_cast<std::uint64_t>(gif->SWidth) : static_cast<std::uint64_t>(desc.Width);
    const std::uint64_t height =
        onScreen ? static_cast<std::uint64_t>(gif->SHeight) : static_cast<std::uint64_t>(desc.Height);
    // The frame alone must fit too (an off-screen frame is checked here).
    if (std::uint64_t(desc.Width) * std::uint64_t(desc.Height) > kMaxPixels) {
        return DecodeStatus::kTooLarge;
    }
    DecodeStatus status = AllocateRaster(width, height, raster);
    if (status != DecodeStatus::kOk) {
        return status;
    }
    const int left = onScreen ? desc.Left : 0;
    const int top = onScreen ? desc.Top : 0;
    std::vector<GifPixelType> line;
    try {
        line.resize(static_cast<std::size_t>(desc.Width));
    } catch (const std::bad_alloc&) {
        return DecodeStatus::kOutOfMemory;
    }
    auto putRow = [&](int y) {
        std::uint8_t* out = raster->rgba.data() + ((std::size_t(top) + y) * width + left) * 4;
        for (int x = 0; x < desc.Width; ++x, out += 4) {
            const int index = line[static_cast<std::size_t>(x)];
            if (index == transparent) {
                continue;  // stays transparent
            }
            if (index < colours->ColorCount) {
                out[0] = colours->Colors[index].Red;
                out[1] = colours->Colors[index].Green;
                out[2] = colours->Colors[index].Blue;
            }
            out[3] = 255;
        }
    };
    if (desc.Interlace) {
        for (int pass = 0; pass < 4; ++pass) {
            for (int y = kInterlaceStart[pass]; y < desc.Height; y += kInterlaceStep[pass]) {
                if (DGifGetLine(gif, line.data(), desc.Width) != GIF_OK) {
                    return DecodeStatus::kDamaged;
                }
                putRow(y);
            }
        }
    } else {
        for (int y = 0; y < desc.Height; ++y) {
            if (DGifGetLine(gif, line.data(), desc.Width) != GIF_OK) {
                return DecodeStatus::kDamaged;
            }
            putRow(y);
        }
    }
    return DecodeStatus::kOk;
}

}  // namespace

DecodeStatus DecodeGif(std::span<const std::uint8_t> bytes, Raster* raster) {
    GifInput input{bytes, 0};
    int error = 0;
    std::unique_ptr<GifFileType, CloseGif> gif(DGifOpen(&input, ReadInput, &error));
    if (gif == nullptr) {
        return error == D_GIF_ERR_NOT_ENOUGH_MEM ? DecodeStatus::kOutOfMemory : DecodeStatus::kDamaged;
    }
    int transparent = -1;
    // A file of nothing but extensions ends at its terminator or at the end of its bytes.
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &record) != GIF_OK) {
            return DecodeStatus::kDamaged;
        }
        if (record == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif.get()) != GIF_OK) {
                return DecodeStatus::kDamaged;
            }
            return ReadFrame(gif.get(), transparent, raster);
        }
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* data = nullptr;
            if (DGifGetExtension(gif.get(), &code, &data) != GIF_OK) {
                return DecodeStatus::kDamaged;
            }
            // The graphic control block: its first flag bit tells that its fourth byte is the
            // transparent colour's index.
            if (code == GRAPHICS_EXT_FUNC_CODE && data != nullptr && data[0] >= 4 && (data[1] & 1) != 0) {
                transparent = data[4];
            }
            while (data != nullptr) {
                if (DGifGetExtensionNext(gif.get(), &data) != GIF_OK) {
                    return DecodeStatus::kDamaged;
                }
            }
            continue;
        }
        return DecodeStatus::kDamaged;  // the terminator before any picture, or an unknown record
    }
}

}  // namespace sorvan::gdiplus
