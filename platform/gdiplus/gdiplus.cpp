/*
 * Implements the flat imaging calls over the decoders, the resampler and the JPEG encoder of
 * raster.h. Loading copies the rest of a stream into memory, decodes it into a raster and hands
 * that out inside a GpImage; a thumbnail is a second, independent image made from the first.
 * Saving goes the other way, encoding in memory and then writing to the stream in pieces. An
 * atomic count of startups is the state the calls share, and loading, thumbnails, saving and
 * creating a graphics object need it above zero. Images and graphics objects are plain heap
 * objects, freed by their own dispose calls.
 */
#include "platform/gdiplus/gdiplus.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/gdiplus/raster.h"

using sorvan::gdiplus::DecodeStatus;
using sorvan::gdiplus::Raster;

class GpImage {
public:
    Raster raster;
};

class GpGraphics {
public:
    // Borrowed: deleting the graphics object leaves the context alone.
    HDC dc = nullptr;
    // Only passed on to the recorded call; it does not change how a picture is resampled.
    InterpolationMode mode = InterpolationModeDefault;
};

// Our own identities: they only have to tell the encoder and the parameter apart.
const GUID EncoderQuality = {0x5b2c8a41, 0x6f3e, 0x4d1a, {0x9c, 0x47, 0x2e, 0x81, 0x0b, 0x5d, 0x63, 0xa9}};

namespace {

constexpr CLSID kJpegEncoder = {0x5b2c8a42, 0x6f3e, 0x4d1a, {0x9c, 0x47, 0x2e, 0x81, 0x0b, 0x5d, 0x63, 0xa9}};
constexpr GUID kJpegFormat = {0x5b2c8a43, 0x6f3e, 0x4d1a, {0x9c, 0x47, 0x2e, 0x81, 0x0b, 0x5d, 0x63, 0xa9}};

// A static inside the function is set up on first use, so the count is ready even for a call made
// while other globals are still being constructed.
std::atomic<int>& Starts() {
    static std::atomic<int> starts{0};
    return starts;
}

bool Started() {
    return Starts().load() > 0;
}

GpStatus FromDecode(DecodeStatus status) {
    switch (status) {
        case DecodeStatus::kOk:
            return Ok;
        case DecodeStatus::kUnknownFormat:
            return UnknownImageFormat;
        case DecodeStatus::kMetafile:
            return NotImplemented;
        case DecodeStatus::kTooLarge:
            return ValueOverflow;
        case DecodeStatus::kDamaged:
            return GenericError;
        case DecodeStatus::kOutOfMemory:
            return OutOfMemory;
    }
    // Reached only by a value outside the enumeration.
    return GenericError;
}

// The stream's bytes from its position to its end.
GpStatus ReadRest(IStream* stream, std::vector<std::uint8_t>* bytes) {
    // Stat gives the whole size, and a seek by nothing gives the position. Leaving the name out
    // means there is no string to free afterwards.
    STATSTG stat{};
    if (FAILED(stream->Stat(&stat, STATFLAG_NONAME))) {
        return Win32Error;
    }
    LARGE_INTEGER none{};
    ULARGE_INTEGER position{};
    if (FAILED(stream->Seek(none, STREAM_SEEK_CUR, &position))) {
        return Win32Error;
    }
    const std::uint64_t size = stat.cbSize.QuadPart;
    // A position beyond the end gives 0 rather than a wrapped, huge number: of 100 bytes, position
    // 23 leaves 77 and position 120 leaves none.
    const std::uint64_t rest = position.QuadPart < size ? size - position.QuadPart : 0;
    if (rest > sorvan::gdiplus::kMaxEncodedBytes) {
        return ValueOverflow;
    }
    try {
        bytes->resize(static_cast<std::size_t>(rest));
    } catch (const std::bad_alloc&) {
        return OutOfMemory;
    }
    std::size_t done = 0;
    while (done < bytes->size()) {
        // Asks for at most 1 MiB at a time, which also keeps the count within a ULONG. A read may
        // return less than asked, hence the loop.
        const ULONG want = static_cast<ULONG>(std::min<std::size_t>(bytes->size() - done, 1u << 20));
        ULONG got = 0;
        if (FAILED(stream->Read(bytes->data() + done, want, &got))) {
            return Win32Error;
        }
        if (got == 0) {
            break;  // shorter than it said: decode what there is
        }
        done += got;
    }
    // Drops the zero bytes left at the end when the stream stopped early.
    bytes->resize(done);
    return Ok;
}

struct Encoders {
    // The braces zero the fields not set below, so the signature counts are 0 and the signature
    // pointers null.
    ImageCodecInfo jpeg{};
    Encoders() {
        jpeg.Clsid = kJpegEncoder;
        jpeg.FormatID = kJpegFormat;
        jpeg.CodecName = u"Built-in JPEG Codec";
        jpeg.DllName = nullptr;
        jpeg.FormatDescription = u"JPEG";
        jpeg.FilenameExtension = u"*.JPG;*.JPEG;*.JPE;*.JFIF";
        jpeg.MimeType = u"image/jpeg";
        jpeg.Flags = 0;
        jpeg.Version = 1;
    }
};

const Encoders& TheEncoders() {
    static const Encoders encoders;
    return encoders;
}

}  // namespace

// The token is the count after this startup: 1 for the first, 2 for a second while the first is in
// force. It is therefore not 0, the value GdiplusShutdown ignores. A refused startup neither
// counts nor writes the token.
Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput*) {
    if (token == nullptr || input == nullptr) {
        return InvalidParameter;
    }
    if (input->GdiplusVersion != 1) {
        return UnsupportedGdiplusVersion;
    }
    *token = static_cast<ULONG_PTR>(Starts().fetch_add(1) + 1);
    return Ok;
}

void GdiplusShutdown(ULONG_PTR token) {
    if (token == 0) {
        return;  // a startup that failed, or none
    }
    // A failed exchange puts the current count into now, and the loop tries again with it. It
    // stops at 0, so a surplus shutdown cannot make the count negative and swallow a later
    // startup.
    int now = Starts().load();
    while (now > 0 && !Starts().compare_exchange_weak(now, now - 1)) {
    }
}

// Once the arguments are accepted the result is cleared, so every later failure leaves a null
// image. The caller gets ownership only on Ok.
GpStatus GdipLoadImageFromStream(IStream* stream, GpImage** image) {
    if (!Started()) {
        return GdiplusNotInitialized;
    }
    if (stream == nullptr || image == nullptr) {
        return InvalidParameter;
    }
    *image = nullptr;
    std::vector<std::uint8_t> bytes;
    const GpStatus read = ReadRest(stream, &bytes);
    if (read != Ok) {
        return read;
    }
    auto* made = new (std::nothrow) GpImage;
    if (made == nullptr) {
        return OutOfMemory;
    }
    const GpStatus status = FromDecode(sorvan::gdiplus::DecodeImage(bytes, &made->raster));
    // Nobody else has seen the new image yet, so it is freed here.
    if (status != Ok) {
        delete made;
        return status;
    }
    *image = made;
    return Ok;
}

GpStatus GdipGetImageWidth(GpImage* image, UINT* width) {
    if (image == nullptr || width == nullptr) {
        return InvalidParameter;
    }
    *width = image->raster.width;
    return Ok;
}

GpStatus GdipGetImageHeight(GpImage* image, UINT* height) {
    if (image == nullptr || height == nullptr) {
        return InvalidParameter;
    }
    *height = image->raster.height;
    return Ok;
}

GpStatus GdipGetImageThumbnail(GpImage* image, UINT width, UINT height, GpImage** thumbnail,
                               GetThumbnailImageAbort abort, void* data) {
    if (!Started()) {
        return GdiplusNotInitialized;
    }
    if (image == nullptr || thumbnail == nullptr) {
        return InvalidParameter;
    }
    *thumbnail = nullptr;
    // Asked before anything is allocated; a nonzero answer ends the call with a null thumbnail.
    if (abort != nullptr && abort(data) != FALSE) {
        return Aborted;
    }
    auto* made = new (std::nothrow) GpImage;
    if (made == nullptr) {
        return OutOfMemory;
    }
    if (!sorvan::gdiplus::ResampleBicubic(image->raster, width, height, &made->raster)) {
        delete made;
        return OutOfMemory;
    }
    *thumbnail = made;
    return Ok;
}

GpStatus GdipDisposeImage(GpImage* image) {
    if (image == nullptr) {
        return InvalidParameter;
    }
    delete image;
    return Ok;
}

GpStatus GdipCreateFromHDC(HDC dc, GpGraphics** graphics) {
    if (!Started()) {
        return GdiplusNotInitialized;
    }
    // Only a null handle is refused here. A context that has been deleted shows up when something
    // is drawn.
    if (dc == nullptr || graphics == nullptr) {
        return InvalidParameter;
    }
    auto* made = new (std::nothrow) GpGraphics;
    if (made == nullptr) {
        return OutOfMemory;
    }
    made->dc = dc;
    *graphics = made;
    return Ok;
}

GpStatus GdipDeleteGraphics(GpGraphics* graphics) {
    if (graphics == nullptr) {
        return InvalidParameter;
    }
    delete graphics;
    return Ok;
}

GpStatus GdipSetInterpolationMode(GpGraphics* graphics, InterpolationMode mode) {
    // The modes run from 0 to 7 without gaps, so two comparisons cover them.
    if (graphics == nullptr || mode < InterpolationModeDefault ||
        mode > InterpolationModeHighQualityBicubic) {
        return InvalidParameter;
    }
    graphics->mode = mode;
    return Ok;
}

GpStatus GdipDrawImageRectI(GpGraphics* graphics, GpImage* image, INT x, INT y, INT width, INT height) {
    if (graphics == nullptr || image == nullptr) {
        return InvalidParameter;
    }
    if (!ui::RecordDrawCall(
            graphics->dc, "DrawImage",
            {x, y, width, height, image->raster.width, image->raster.height, graphics->mode})) {
        return Win32Error;
    }
    return Ok;
}

GpStatus GdipGetImageEncodersSize(UINT* count, UINT* size) {
    if (count == nullptr || size == nullptr) {
        return InvalidParameter;
    }
    *count = 1;
    *size = sizeof(ImageCodecInfo);
    return Ok;
}

GpStatus GdipGetImageEncoders(UINT count, UINT size, ImageCodecInfo* encoders) {
    if (encoders == nullptr || count != 1 || size < sizeof(ImageCodecInfo)) {
        // A wrong count or a null block is an invalid parameter; InsufficientBuffer is left for a
        // right count with too small a block.
        return count != 1 ? InvalidParameter : encoders == nullptr ? InvalidParameter : InsufficientBuffer;
    }
    // Copies the structure but not its texts, which are literals and stay valid.
    encoders[0] = TheEncoders().jpeg;
    return Ok;
}

// The whole JPEG is made in memory before the first write, so a bad parameter or a failed encoding
// leaves the stream untouched. A failed write may leave part of the picture there.
GpStatus GdipSaveImageToStream(GpImage* image, IStream* stream, const CLSID* encoder,
                               const EncoderParameters* parameters) {
    if (!Started()) {
        return GdiplusNotInitialized;
    }
    if (image == nullptr || stream == nullptr || encoder == nullptr) {
        return InvalidParameter;
    }
    if (!IsEqualGUID(*encoder, kJpegEncoder)) {
        return FileNotFound;  // no such encoder
    }
    ULONG quality = kDefaultJpegQuality;
    if (parameters != nullptr) {
        // Parameters with other identities are passed over. If quality is given more than once,
        // the last value counts.
        for (UINT i = 0; i < parameters->Count; ++i) {
            const EncoderParameter& parameter = parameters->Parameter[i];
            if (!IsEqualGUID(parameter.Guid, EncoderQuality)) {
                continue;
            }
            // The type and count must hold before the untyped pointer is read as one ULONG.
            if (parameter.Type != EncoderParameterValueTypeLong || parameter.NumberOfValues != 1 ||
                parameter.Value == nullptr) {
                return InvalidParameter;
            }
            quality = *static_cast<const ULONG*>(parameter.Value);
            if (quality > 100) {
                return InvalidParameter;
            }
        }
    }
    std::string jpeg;
    if (!sorvan::gdiplus::EncodeJpeg(image->raster, static_cast<int>(quality), &jpeg)) {
        return GenericError;
    }
    std::size_t done = 0;
    while (done < jpeg.size()) {
        ULONG wrote = 0;
        const ULONG want = static_cast<ULONG>(std::min<std::size_t>(jpeg.size() - done, 1u << 20));
        // A write that succeeds but takes nothing counts as a failure, or the loop would never
        // end.
        if (FAILED(stream->Write(jpeg.data() + done, want, &wrote)) || wrote == 0) {
            return Win32Error;
        }
        done += wrote;
    }
    return Ok;
}
