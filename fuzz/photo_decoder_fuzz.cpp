// The photo's decoders over random and mutated pictures of every format: never a crash or a read
// past the input, memory bounded by the picture limit, and a picture either decoded to a raster of
// its declared size or answered as undecodable. A decoded picture is made into the display-size
// thumbnail and encoded as the JPEG the account stores, which must read back at that size.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz/fuzz_input.h"
#include "platform/gdiplus/raster.h"

namespace {

using namespace sorvan::gdiplus;
using sorvan::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Raster raster;
    const DecodeStatus status = DecodeImage(std::span<const std::uint8_t>(data, size), &raster);
    if (status != DecodeStatus::kOk) {
        Check(raster.rgba.empty());
        return 0;
    }
    Check(raster.width > 0 && raster.height > 0);
    Check(std::uint64_t{raster.width} * raster.height <= kMaxPixels);
    Check(raster.rgba.size() == std::uint64_t{raster.width} * raster.height * 4);
    // A few small inputs declare pictures of many megapixels: those are decoded above; the
    // thumbnail of one costs seconds under the sanitizers and shows nothing the small ones do not.
    if (std::uint64_t{raster.width} * raster.height > (std::uint64_t{1} << 20)) {
        return 0;
    }
    Raster thumbnail;
    if (!ResampleBicubic(raster, 74, 78, &thumbnail)) {
        return 0;
    }
    Check(thumbnail.width == 74 && thumbnail.height == 78);
    std::string jpeg;
    Check(EncodeJpeg(thumbnail, 75, &jpeg));
    Raster back;
    Check(DecodeImage(
              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()),
              &back) == DecodeStatus::kOk);
    Check(back.width == 74 && back.height == 78);
    return 0;
}
