// The imaging stand-in against independent peers: Pillow writes the pictures we decode and
// decodes them itself for comparison; stb_image decodes the JPEGs we write.
#include "platform/gdiplus/gdiplus.h"

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "platform/gdiplus/raster.h"
#include "platform/gdiplus/testing/picture_peer.h"
#include "platform/mapi/com_streams.h"
#include "platform/mapi/testing/memory_stream.h"

namespace sorvan {
namespace {

using gdiplus::DecodeStatus;
using gdiplus::Raster;

std::vector<std::string> AskPeer(const std::string& requests) {
    return testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_IMAGE_PEER, requests);
}

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// The spec is a format, a pixel mode, a width and a height, then options, as in "PNG RGBA 13 7
// interlace=1".
std::vector<std::uint8_t> MakePicture(const std::string& spec) {
    return Bytes(testing::MakeTestPicture(spec));
}

// Pillow's own decoding of the bytes, as RGBA.
Raster PeerPixels(const std::vector<std::uint8_t>& bytes) {
    // Sends the bytes as hex and expects one line back: width, height and the pixels in hex. On
    // failure the test is marked failed and the raster goes back without pixels.
    const std::vector<std::string> lines =
        AskPeer("pixels " + testing::PeerHex(bytes.data(), bytes.size()) + "\n");
    Raster raster;
    if (lines.size() != 1) {
        ADD_FAILURE() << "no answer from the peer";
        return raster;
    }
    unsigned width = 0, height = 0;
    char hex[8] = {};
    // The last field reads a single character, just to prove that pixels follow the sizes. That is
    // why 8 bytes are enough for it however long the line is.
    if (std::sscanf(lines[0].c_str(), "%u %u %1s", &width, &height, hex) != 3) {
        ADD_FAILURE() << "the peer could not read it: " << lines[0];
        return raster;
    }
    raster.width = width;
    raster.height = height;
    // The pixels are whatever follows the last space.
    const std::string pixels = testing::PeerUnhex(lines[0].substr(lines[0].rfind(' ') + 1));
    raster.rgba.assign(pixels.begin(), pixels.end());
    return raster;
}

// The largest difference of one channel between two rasters of one size (colour channels only
// where both are opaque enough to show them).
int LargestDifference(const Raster& a, const Raster& b) {
    // The loop ends with the shorter raster, so callers must compare the sizes first; otherwise
    // missing pixels would go unnoticed.
    int most = 0;
    for (std::size_t i = 0; i + 3 < a.rgba.size() && i + 3 < b.rgba.size(); i += 4) {
        most = std::max(most, std::abs(a.rgba[i + 3] - b.rgba[i + 3]));
        // The colour of an almost transparent pixel cannot be seen and decoders may differ on it.
        // Its alpha has been compared already.
        if (a.rgba[i + 3] < 16 || b.rgba[i + 3] < 16) {
            continue;
        }
        for (int c = 0; c < 3; ++c) {
            most = std::max(most, std::abs(a.rgba[i + c] - b.rgba[i + c]));
        }
    }
    return most;
}

// Keeps one startup in force around each test. SetUp and TearDown balance, so the count is back
// where it was for tests that need the library stopped.
class Gdiplus : public ::testing::Test {
protected:
    void SetUp() override {
        GdiplusStartupInput input;
        ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), Ok);
    }
    void TearDown() override { GdiplusShutdown(token_); }

    // The caller must release the stream.
    static IStream* StreamOf(const std::vector<std::uint8_t>& bytes) {
        return mapi::test::MemoryStreamOf(std::string(bytes.begin(), bytes.end()));
    }

    static std::vector<std::uint8_t> StreamBytes(IStream* stream) {
        return Bytes(mapi::test::ContentOf(stream));
    }

    // Finds the encoder as a program would: ask for the size, fetch the block, search it by MIME
    // type. The identifier itself is not visible outside the library, so tests cannot name it.
    static CLSID JpegEncoder() {
        UINT count = 0, size = 0;
        EXPECT_EQ(GdipGetImageEncodersSize(&count, &size), Ok);
        std::vector<std::uint8_t> block(size);
        auto* encoders = reinterpret_cast<ImageCodecInfo*>(block.data());
        EXPECT_EQ(GdipGetImageEncoders(count, size, encoders), Ok);
        for (UINT i = 0; i < count; ++i) {
            if (std::u16string_view(encoders[i].MimeType) == u"image/jpeg") {
                return encoders[i].Clsid;
            }
        }
        ADD_FAILURE() << "no JPEG encoder";
        return {};
    }

    ULONG_PTR token_ = 0;
};

// Calls the decoder directly and compares each picture with the peer's reading of the same bytes.
// Most lossless cases must match exactly; JPEG, CMYK and LZW cases may differ by a few steps a
// channel. A width of 13 is no multiple of 4 or 8, so row padding and half-used bytes matter: a
// 24-bit BMP row has 39 bytes padded to 40, and a 1-bit row has 2 padded to 4.
TEST_F(Gdiplus, DecodesWhatPillowWritesAsPillowReadsIt) {
    struct Case {
        const char* spec;
        int tolerance;
    };
    const Case cases[] = {
        {"PNG RGBA 13 7", 0},
        {"PNG RGB 13 7", 0},
        {"PNG P 13 7", 0},
        {"PNG LA 13 7", 0},
        {"PNG 1 13 7", 0},
        {"PNG RGBA 13 7 interlace=1", 0},
        {"GIF P 13 7", 0},
        {"GIF P 13 7 interlace=1", 0},
        {"BMP RGB 13 7", 0},
        {"BMP P 13 7", 0},
        {"BMP 1 13 7", 0},
        {"BMP L 13 7", 0},
        {"TIFF RGB 13 7", 0},
        {"TIFF RGBA 13 7 compression=tiff_lzw", 2},
        {"TIFF L 13 7 compression=tiff_deflate", 0},
        {"TIFF CMYK 13 7", 2},
        {"JPEG RGB 13 7", 3},
        {"JPEG RGB 64 48 progressive=1", 3},
        {"JPEG L 13 7", 3},
        {"JPEG CMYK 13 7", 3},
        {"ICO RGBA 16 16", 0},
        {"ICO RGBA 32 32 bitmap_format=bmp", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        const std::vector<std::uint8_t> bytes = MakePicture(c.spec);
        // An empty answer means the picture was never made, which must not pass for a decoder's
        // fault.
        ASSERT_FALSE(bytes.empty());
        Raster ours;
        ASSERT_EQ(gdiplus::DecodeImage(bytes, &ours), DecodeStatus::kOk);
        const Raster theirs = PeerPixels(bytes);
        // Asserted rather than expected, because LargestDifference relies on equal sizes.
        ASSERT_EQ(ours.width, theirs.width);
        ASSERT_EQ(ours.height, theirs.height);
        EXPECT_LE(LargestDifference(ours, theirs), c.tolerance);
    }
}

// Takes small valid pictures and changes only their declared sizes, so the refusals come from the
// size checks and not from a broken layout elsewhere. Each case goes through the decoder and
// through the flat call, which ties the two sets of status values together.
TEST_F(Gdiplus, RefusesWhatIsNotAPictureOrTooLarge) {
    const std::vector<std::uint8_t> png = MakePicture("PNG RGB 13 7");
    ASSERT_GT(png.size(), 40u);
    auto withPngSize = [&](std::uint32_t width, std::uint32_t height) {
        std::vector<std::uint8_t> bytes = png;
        for (int i = 0; i < 4; ++i) {
            // PNG numbers have their highest byte first: 100000 is 0x000186A0 and is written as 00
            // 01 86 A0.
            bytes[16 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
            bytes[20 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
        }
        return bytes;  // the header's checksum no longer holds: libpng refuses it as damaged
    };
    std::vector<std::uint8_t> bmp = MakePicture("BMP RGB 4 4");
    ASSERT_GT(bmp.size(), 30u);
    auto withBmpSize = [&](std::int32_t width, std::int32_t height) {
        std::vector<std::uint8_t> bytes = bmp;
        // The width is at 4 in the bitmap header and so at 18 in the file, behind the 14-byte file
        // header; the height follows at 22. memcpy writes the machine's own byte order, which must
        // be little-endian to match the format.
        std::memcpy(bytes.data() + 18, &width, 4);
        std::memcpy(bytes.data() + 22, &height, 4);
        return bytes;
    };
    std::vector<std::uint8_t> gif = MakePicture("GIF P 4 4");
    ASSERT_GT(gif.size(), 20u);
    auto withGifScreen = [&](std::uint16_t width, std::uint16_t height) {
        std::vector<std::uint8_t> bytes = gif;
        // The screen's width and height follow the six-byte signature.
        std::memcpy(bytes.data() + 6, &width, 2);
        std::memcpy(bytes.data() + 8, &height, 2);
        return bytes;
    };
    // Only the marks that identify a metafile are filled in, since the decoder has to recognise it
    // and go no further.
    std::vector<std::uint8_t> emf(64, 0);
    emf[0] = 1;
    std::memcpy(emf.data() + 40, " EMF", 4);
    std::vector<std::uint8_t> wmf = {0xD7, 0xCD, 0xC6, 0x9A, 0, 0, 0, 0};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        DecodeStatus status;
        GpStatus flat;
    };
    // Half the file still begins with the signature, so it is recognised first and then found
    // damaged, not unknown.
    const std::vector<std::uint8_t> truncated(png.begin(),
                                              png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2));
    // 65536 x 65536 is 2^32 pixels, a product that would be 0 in 32 bits and pass for small. The
    // 400 x 400 case is the opposite one: well under the pixel limit, but it needs far more bytes
    // than a 4 x 4 file has.
    const Case cases[] = {
        {"empty", {}, DecodeStatus::kUnknownFormat, UnknownImageFormat},
        {"text", Bytes("BEGIN:VCARD"), DecodeStatus::kUnknownFormat, UnknownImageFormat},
        {"truncated PNG", truncated, DecodeStatus::kDamaged, GenericError},
        {"PNG with another size", withPngSize(100000, 100000), DecodeStatus::kDamaged, GenericError},
        {"BMP of 65536 x 65536", withBmpSize(65536, 65536), DecodeStatus::kTooLarge, ValueOverflow},
        {"BMP of 2^31 - 1 x 2", withBmpSize(0x7FFFFFFF, 2), DecodeStatus::kTooLarge, ValueOverflow},
        {"BMP of negative width", withBmpSize(-4, 4), DecodeStatus::kDamaged, GenericError},
        {"BMP cut short", withBmpSize(400, 400), DecodeStatus::kDamaged, GenericError},
        {"GIF on a 65535 x 65535 screen", withGifScreen(65535, 65535), DecodeStatus::kTooLarge,
         ValueOverflow},
        {"EMF", emf, DecodeStatus::kMetafile, NotImplemented},
        {"WMF", wmf, DecodeStatus::kMetafile, NotImplemented},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Raster raster;
        EXPECT_EQ(gdiplus::DecodeImage(c.bytes, &raster), c.status);
        IStream* stream = StreamOf(c.bytes);
        // Starts as a pointer that is not null, to show that a failed load clears it. It must not
        // be followed or disposed of.
        GpImage* image = reinterpret_cast<GpImage*>(1);
        EXPECT_EQ(GdipLoadImageFromStream(stream, &image), c.flat);
        EXPECT_EQ(image, nullptr);
        stream->Release();
    }
}

// The picture lies behind 23 bytes of text. Reading from the stream's start would meet the text
// first and recognise no format, so the right size proves that the position was respected.
TEST_F(Gdiplus, LoadsFromTheStreamsPositionAndAnswersItsSize) {
    std::vector<std::uint8_t> bytes = Bytes("junk before the picture");
    const std::size_t junk = bytes.size();
    const std::vector<std::uint8_t> png = MakePicture("PNG RGB 640 480");
    bytes.insert(bytes.end(), png.begin(), png.end());
    IStream* stream = StreamOf(bytes);
    LARGE_INTEGER skip{};
    skip.QuadPart = static_cast<LONGLONG>(junk);
    ASSERT_EQ(stream->Seek(skip, STREAM_SEEK_SET, nullptr), S_OK);
    GpImage* image = nullptr;
    ASSERT_EQ(GdipLoadImageFromStream(stream, &image), Ok);
    UINT width = 0, height = 0;
    EXPECT_EQ(GdipGetImageWidth(image, &width), Ok);
    EXPECT_EQ(GdipGetImageHeight(image, &height), Ok);
    EXPECT_EQ(width, 640u);
    EXPECT_EQ(height, 480u);
    EXPECT_EQ(GdipDisposeImage(image), Ok);
    stream->Release();
}

// Follows the whole path of an export: load, shrink, encode, then decode with another library.
TEST_F(Gdiplus, ExportedThumbnailsDecodeInStbImageAtTheirSize) {
    struct Case {
        const char* spec;
        UINT width, height;
    };
    // Five sources shrink about in proportion, 640 x 480 to 104 x 78 for one. The last enlarges a
    // single pixel to 74 x 74; it has no gradient, so the colour check below leaves it out by its
    // size.
    const Case cases[] = {
        {"PNG RGBA 640 480", 104, 78}, {"GIF P 200 100", 156, 78},     {"BMP RGB 480 640", 74, 99},
        {"TIFF RGB 100 200", 74, 148}, {"JPEG RGB 1000 1000", 78, 78}, {"PNG RGB 1 1", 74, 74},
    };
    const CLSID jpeg = JpegEncoder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        IStream* source = StreamOf(MakePicture(c.spec));
        GpImage* image = nullptr;
        ASSERT_EQ(GdipLoadImageFromStream(source, &image), Ok);
        GpImage* thumbnail = nullptr;
        ASSERT_EQ(GdipGetImageThumbnail(image, c.width, c.height, &thumbnail, nullptr, nullptr), Ok);
        IStream* out = nullptr;
        // TRUE makes the stream free its memory when it is released for the last time.
        ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &out), S_OK);
        ASSERT_EQ(GdipSaveImageToStream(thumbnail, out, &jpeg, nullptr), Ok);
        const std::vector<std::uint8_t> bytes = StreamBytes(out);
        int width = 0, height = 0, channels = 0;
        // The deleter frees the pixels even when an assertion leaves the test early. The final 3
        // asks for three channels whatever the file holds, which the offsets below depend on.
        std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
            stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height, &channels,
                                  3),
            stbi_image_free);
        ASSERT_NE(pixels, nullptr) << stbi_failure_reason();
        EXPECT_EQ(width, static_cast<int>(c.width));
        EXPECT_EQ(height, static_cast<int>(c.height));
        // Keeps these thumbnails within 40 KiB at the default quality.
        EXPECT_LE(bytes.size(), 40960u);
        // The gradient survives: red grows across (top left dark, top right bright).
        if (c.width != 74 || c.height != 74) {
            EXPECT_LT(pixels.get()[0], 64);
            // The last pixel of the top row: its red byte is at (width - 1) * 3, for 104 pixels at
            // 309.
            EXPECT_GT(pixels.get()[(c.width - 1) * 3], 160);
        }
        (void)GdipDisposeImage(thumbnail);
        (void)GdipDisposeImage(image);
        out->Release();
        source->Release();
    }
}

TEST_F(Gdiplus, QualityParameterShrinksTheJpegAndIsChecked) {
    IStream* source = StreamOf(MakePicture("PNG RGB 300 200"));
    GpImage* image = nullptr;
    ASSERT_EQ(GdipLoadImageFromStream(source, &image), Ok);
    const CLSID jpeg = JpegEncoder();
    // Saves with one quality value into a new stream and returns the number of bytes written. The
    // parameter points at the lambda's own copy of the value, which lives until the call is over.
    auto save = [&](ULONG quality, GpStatus expected) {
        EncoderParameters parameters{};
        parameters.Count = 1;
        parameters.Parameter[0].Guid = EncoderQuality;
        parameters.Parameter[0].Type = EncoderParameterValueTypeLong;
        parameters.Parameter[0].NumberOfValues = 1;
        parameters.Parameter[0].Value = &quality;
        IStream* out = nullptr;
        EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &out), S_OK);
        EXPECT_EQ(GdipSaveImageToStream(image, out, &jpeg, &parameters), expected);
        const std::size_t size = StreamBytes(out).size();
        out->Release();
        return size;
    };
    // Each call has its own stream, so it does not matter which of the two runs first.
    EXPECT_GT(save(90, Ok), save(30, Ok));
    // The value is refused before encoding, so nothing at all reaches the stream.
    EXPECT_EQ(save(101, InvalidParameter), 0u);
    const CLSID other{};
    IStream* out = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &out), S_OK);
    // The encoder's identity is checked before the parameters, which may therefore be null here.
    EXPECT_EQ(GdipSaveImageToStream(image, out, &other, nullptr), FileNotFound);
    out->Release();
    (void)GdipDisposeImage(image);
    source->Release();
}

// Resampling one flat colour must give exactly that colour back. Filter weights that do not add up
// to one, or pixels taken from outside the edges, would shift it.
TEST_F(Gdiplus, ThumbnailSizesAreCheckedAndASolidPictureStaysSolid) {
    Raster solid;
    ASSERT_EQ(gdiplus::AllocateRaster(300, 7, &solid), DecodeStatus::kOk);
    for (std::size_t i = 0; i < solid.rgba.size(); i += 4) {
        solid.rgba[i] = 200;
        solid.rgba[i + 1] = 100;
        solid.rgba[i + 2] = 50;
        solid.rgba[i + 3] = 255;
    }
    // From 300 x 7 these shrink the width and enlarge the height, reduce everything to one pixel,
    // stretch the width 26 times, and narrow to 3 while growing to 900 high.
    for (const auto& [width, height] : {std::pair{74u, 78u}, {1u, 1u}, {7800u, 78u}, {3u, 900u}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        Raster out;
        ASSERT_TRUE(gdiplus::ResampleBicubic(solid, width, height, &out));
        ASSERT_EQ(out.width, width);
        ASSERT_EQ(out.height, height);
        for (std::size_t i = 0; i < out.rgba.size(); i += 4) {
            // Assertions stop at the first wrong pixel instead of reporting thousands.
            ASSERT_EQ(out.rgba[i], 200);
            ASSERT_EQ(out.rgba[i + 1], 100);
            ASSERT_EQ(out.rgba[i + 2], 50);
            ASSERT_EQ(out.rgba[i + 3], 255);
        }
    }
    Raster out;
    // Refused are an empty target side, a target beyond the pixel limit and a source without
    // pixels.
    EXPECT_FALSE(gdiplus::ResampleBicubic(solid, 0, 78, &out));
    EXPECT_FALSE(gdiplus::ResampleBicubic(solid, 74, 0, &out));
    EXPECT_FALSE(gdiplus::ResampleBicubic(solid, 74, 0x7FFFFFFF, &out));
    EXPECT_FALSE(gdiplus::ResampleBicubic(Raster{}, 74, 78, &out));
}

TEST_F(Gdiplus, DrawsIntoTheRecordingContextAtTheGivenRectangle) {
    IStream* source = StreamOf(MakePicture("GIF P 200 100"));
    GpImage* image = nullptr;
    ASSERT_EQ(GdipLoadImageFromStream(source, &image), Ok);
    HDC dc = CreateCompatibleDC(nullptr);
    GpGraphics* graphics = nullptr;
    ASSERT_EQ(GdipCreateFromHDC(dc, &graphics), Ok);
    EXPECT_EQ(GdipSetInterpolationMode(graphics, InterpolationModeHighQualityBicubic), Ok);
    EXPECT_EQ(GdipDrawImageRectI(graphics, image, 3, 4, 156, 78), Ok);
    const std::vector<ui::DrawCall> calls = ui::DrawCalls(dc);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "DrawImage");
    // The rectangle as given, then the picture's own 200 x 100, then 7 for high quality bicubic.
    // The source size shows that drawing records the original picture and not a scaled one.
    EXPECT_EQ(calls[0].numbers, (std::vector<long long>{3, 4, 156, 78, 200, 100, 7}));
    EXPECT_EQ(GdipDeleteGraphics(graphics), Ok);
    EXPECT_TRUE(DeleteDC(dc));
    // A context that is gone takes no drawing.
    ASSERT_EQ(GdipCreateFromHDC(dc, &graphics), Ok);
    // Creating the graphics object on the deleted context still worked, as only null is refused
    // there; the failure appears at the first drawing.
    EXPECT_EQ(GdipDrawImageRectI(graphics, image, 0, 0, 10, 10), Win32Error);
    EXPECT_EQ(GdipDeleteGraphics(graphics), Ok);
    (void)GdipDisposeImage(image);
    source->Release();
}

// Does not use the fixture, whose startup would hide what is tested here. It needs the count to be
// 0 on entry, so every earlier test must have shut down what it started.
TEST(GdiplusStartup, CallsWaitForAStartup) {
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    GpImage* image = nullptr;
    EXPECT_EQ(GdipLoadImageFromStream(stream, &image), GdiplusNotInitialized);
    GdiplusStartupInput input;
    input.GdiplusVersion = 2;
    ULONG_PTR token = 0;
    // The refused version must not count as a startup; the token stays 0.
    EXPECT_EQ(GdiplusStartup(&token, &input, nullptr), UnsupportedGdiplusVersion);
    input.GdiplusVersion = 1;
    ASSERT_EQ(GdiplusStartup(&token, &input, nullptr), Ok);
    // The stream is empty, so an unknown format is the right answer now: the call got past the
    // startup check and tried to decode.
    EXPECT_EQ(GdipLoadImageFromStream(stream, &image), UnknownImageFormat);
    GdiplusShutdown(token);
    // The one shutdown brings the count back to 0, and the same call is refused again.
    EXPECT_EQ(GdipLoadImageFromStream(stream, &image), GdiplusNotInitialized);
    stream->Release();
}

}  // namespace
}  // namespace sorvan
