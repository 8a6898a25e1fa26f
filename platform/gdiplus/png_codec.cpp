// PNG through libpng, with its errors leaving by longjmp (the same care as the JPEG decoder: no
// object with a destructor lives between setjmp and the library's calls).
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "platform/gdiplus/codecs.h"

namespace sorvan::gdiplus {

namespace {

// Ancillary chunks (text, profiles) are not needed for the picture: a cap on what libpng keeps
// of them bounds the memory a hostile file can ask for.
constexpr png_alloc_size_t kMaxChunkBytes = 8u << 20;

struct PngInput {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
};

void ReadInput(png_structp png, png_bytep data, png_size_t length) {
    auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
    if (length > input->bytes.size() - input->at) {
        png_error(png, "truncated");
    }
    std::memcpy(data, input->bytes.data() + input->at, length);
    input->at += length;
}

void OnWarning(png_structp, png_const_charp) {}

[[noreturn]] void OnError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

struct State {
    png_structp png;
    png_infop info;
    PngInput input;
    Raster* raster;
    DecodeStatus status;
};

void Run(State* state) {
    png_structp png = state->png;
    png_infop info = state->info;
    png_set_read_fn(png, &state->input, ReadInput);
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_set_chunk_malloc_max(png, kMaxChunkBytes);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    state->status = AllocateRaster(width, height, state->raster);
    if (state->status != DecodeStatus::kOk) {
        return;
    }
    state->status = DecodeStatus::kDamaged;
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != std::size_t{width} * 4) {
        return;
    }
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < height; ++y) {
            png_bytep row = state->raster->rgba.data() + std::size_t{y} * width * 4;
            png_read_row(png, row, nullptr);
        }
    }
    // The rest of the file (its closing chunks) is not needed for the picture.
    state->status = DecodeStatus::kOk;
}

}  // namespace

DecodeStatus DecodePng(std::span<const std::uint8_t> bytes, Raster* raster) {
    State state{};
    state.input.bytes = bytes;
    state.raster = raster;
    state.status = DecodeStatus::kDamaged;
    state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
    if (state.png == nullptr) {
        return DecodeStatus::kOutOfMemory;
    }
    state.info = png_create_info_struct(state.png);
    if (state.info == nullptr) {
        png_destroy_read_struct(&state.png, nullptr, nullptr);
        return DecodeStatus::kOutOfMemory;
    }
    if (setjmp(png_jmpbuf(state.png)) == 0) {
        Run(&state);
    } else if (state.status == DecodeStatus::kOk) {
        state.status = DecodeStatus::kDamaged;
    }
    png_destroy_read_struct(&state.png, &state.info, nullptr);
    return state.status;
}

}  // namespace sorvan::gdiplus
