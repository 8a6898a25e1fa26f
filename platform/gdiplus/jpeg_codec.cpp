// JPEG through libjpeg-turbo. Its errors leave by longjmp, so the functions that call it hold no
// object with a destructor between setjmp and the library's calls: the raster and the output
// are owned by the callers.
// The library's header needs size_t and FILE declared before it (kept so: the include sorting
// would put it first).
// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "platform/gdiplus/codecs.h"

namespace sorvan::gdiplus {

namespace {

// A progressive picture may have any number of scans, each a pass over the whole picture: past
// this many the input is taken as hostile rather than decoded for minutes.
constexpr int kMaxScans = 256;

struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf escape;
};

[[noreturn]] void OnError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->escape, 1);
}

void OnMessage(j_common_ptr, int) {}

void OnProgress(j_common_ptr info) {
    auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
    if (!info->is_decompressor || decompress->input_scan_number <= kMaxScans) {
        return;
    }
    OnError(info);
}

void InstallErrors(ErrorManager* errors) {
    jpeg_std_error(&errors->base);
    errors->base.error_exit = OnError;
    errors->base.emit_message = OnMessage;
    errors->base.output_message = [](j_common_ptr) {};
}

struct DecodeState {
    jpeg_decompress_struct info;
    ErrorManager errors;
    jpeg_progress_mgr progress;
    Raster* raster;
    std::uint8_t* row;  // one row of CMYK samples, malloc'ed
    DecodeStatus status;
};

// Adobe's CMYK JPEGs store the inks inverted: white is 255 in every channel.
void CmykToRgba(const std::uint8_t* cmyk, std::uint8_t* rgba, std::uint32_t width) {
    for (std::uint32_t x = 0; x < width; ++x, cmyk += 4, rgba += 4) {
        const unsigned k = cmyk[3];
        rgba[0] = static_cast<std::uint8_t>(cmyk[0] * k / 255);
        rgba[1] = static_cast<std::uint8_t>(cmyk[1] * k / 255);
        rgba[2] = static_cast<std::uint8_t>(cmyk[2] * k / 255);
        rgba[3] = 255;
    }
}

void RunDecode(DecodeState* state, std::span<const std::uint8_t> bytes) {
    jpeg_decompress_struct* info = &state->info;
    jpeg_mem_src(info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(info, TRUE) != JPEG_HEADER_OK) {
        return;
    }
    const bool cmyk = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
    info->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    state->status = AllocateRaster(info->image_width, info->image_height, state->raster);
    if (state->status != DecodeStatus::kOk) {
        return;
    }
    state->status = DecodeStatus::kDamaged;
    jpeg_start_decompress(info);
    if (info->output_width != state->raster->width || info->output_height != state->raster->height ||
        info->output_components != 4) {
        return;
    }
    if (cmyk) {
        state->row = static_cast<std::uint8_t*>(std::malloc(std::size_t{info->output_width} * 4));
        if (state->row == nullptr) {
            state->status = DecodeStatus::kOutOfMemory;
            return;
        }
    }
    while (info->output_scanline < info->output_height) {
        std::uint8_t* target =
            state->raster->rgba.data() + std::size_t{info->output_scanline} * info->output_width * 4;
        JSAMPROW row = cmyk ? state->row : target;
        if (jpeg_read_scanlines(info, &row, 1) != 1) {
            return;
        }
        if (cmyk) {
            CmykToRgba(state->row, target, info->output_width);
        }
    }
    jpeg_finish_decompress(info);
    state->status = DecodeStatus::kOk;
}

struct EncodeState {
    jpeg_compress_struct info;
    ErrorManager errors;
    unsigned char* buffer;
    unsigned long size;
    std::uint8_t* row;
    bool done;
};

void RunEncode(EncodeState* state, const Raster& raster, int quality) {
    jpeg_compress_struct* info = &state->info;
    jpeg_mem_dest(info, &state->buffer, &state->size);
    info->image_width = raster.width;
    info->image_height = raster.height;
    info->input_components = 3;
    info->in_color_space = JCS_RGB;
    jpeg_set_defaults(info);
    jpeg_set_quality(info, quality, TRUE);
    state->row = static_cast<std::uint8_t*>(std::malloc(std::size_t{raster.width} * 3));
    if (state->row == nullptr) {
        return;
    }
    jpeg_start_compress(info, TRUE);
    for (std::uint32_t y = 0; y < raster.height; ++y) {
        const std::uint8_t* in = raster.rgba.data() + std::size_t{y} * raster.width * 4;
        for (std::uint32_t x = 0; x < raster.width; ++x, in += 4) {
            // Over white, as a picture with transparency shows on the dialog's light background.
            const unsigned a = in[3];
            for (int c = 0; c < 3; ++c) {
                state->row[x * 3 + c] = static_cast<std::uint8_t>((in[c] * a + 255 * (255 - a) + 127) / 255);
            }
        }
        JSAMPROW row = state->row;
        (void)jpeg_write_scanlines(info, &row, 1);
    }
    jpeg_finish_compress(info);
    state->done = true;
}

}  // namespace

DecodeStatus DecodeJpeg(std::span<const std::uint8_t> bytes, Raster* raster) {
    DecodeState state{};
    state.raster = raster;
    state.status = DecodeStatus::kDamaged;
    InstallErrors(&state.errors);
    state.info.err = &state.errors.base;
    state.progress.progress_monitor = OnProgress;
    if (setjmp(state.errors.escape) == 0) {
        jpeg_create_decompress(&state.info);
        state.info.progress = &state.progress;
        RunDecode(&state, bytes);
    } else if (state.status == DecodeStatus::kOk) {
        state.status = DecodeStatus::kDamaged;
    }
    jpeg_destroy_decompress(&state.info);
    std::free(state.row);
    return state.status;
}

bool EncodeJpeg(const Raster& raster, int quality, std::string* jpeg) {
    if (raster.width == 0 || raster.height == 0 ||
        raster.rgba.size() != std::uint64_t{raster.width} * raster.height * 4) {
        return false;
    }
    EncodeState state{};
    InstallErrors(&state.errors);
    state.info.err = &state.errors.base;
    if (setjmp(state.errors.escape) == 0) {
        jpeg_create_compress(&state.info);
        RunEncode(&state, raster, quality < 1 ? 1 : quality > 100 ? 100 : quality);
    } else {
        state.done = false;
    }
    jpeg_destroy_compress(&state.info);
    std::free(state.row);
    bool ok = state.done && state.buffer != nullptr;
    if (ok) {
        jpeg->assign(reinterpret_cast<const char*>(state.buffer), state.size);
    }
    std::free(state.buffer);
    return ok;
}

}  // namespace sorvan::gdiplus
