// The photo box on its own: the size rule, loads that keep the held picture when they fail, the
// stored JPEG read back by stb_image (a decoder that shares nothing with ours), and the drawing.
#include "mapi/accountinfo/picture_ctrl.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>

#include "platform/gdiplus/raster.h"
#include "platform/gdiplus/testing/picture_peer.h"
#include "platform/mapi/com_streams.h"
#include "platform/win32/error.h"
#include "platform/win32/testing/temp_directory.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using testing::MakeTestPicture;
using testing::ReadWithStb;
using testing::StbPicture;

// Noise of the size: what compresses worst.
std::string NoiseJpeg(std::uint32_t width, std::uint32_t height) {
    gdiplus::Raster raster;
    EXPECT_EQ(gdiplus::AllocateRaster(width, height, &raster), gdiplus::DecodeStatus::kOk);
    // The seed is fixed, so each run encodes the same noise and tries the byte limit against the
    // same pictures.
    std::mt19937 random(7);
    for (std::size_t i = 0; i < raster.rgba.size(); ++i) {
        // Four bytes make a pixel, and the last of them is alpha: it stays 255, so only the
        // colours are noise.
        raster.rgba[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(random());
    }
    std::string jpeg;
    EXPECT_TRUE(gdiplus::EncodeJpeg(raster, 100, &jpeg));
    return jpeg;
}

// The length goes along with the pointer, so zero bytes inside a picture do not cut it short.
bool Load(CPictureCtrl& control, const std::string& bytes) {
    return control.SetImageBytes(reinterpret_cast<const BYTE*>(bytes.data()),
                                 static_cast<UINT>(bytes.size())) != FALSE;
}

// The expected sizes keep the picture's shape: 640 x 480 gives 78 * 640 / 480 = 104 wide, and 480
// x 640 gives 74 * 640 / 480 = 98.67, rounded to 99 high. 73 x 78 grows to 74 x 79, while 77 x 78
// stays as it is. Of the squares, 1 and 50 grow to 74, but 74 and 1000 come out at 78.
TEST(PictureCtrl, DisplaySizes) {
    const struct {
        UINT width, height;
        int shownWidth, shownHeight;
    } cases[] = {
        {1, 1, 74, 74},      {50, 50, 74, 74},   {74, 74, 78, 78},     {1000, 1000, 78, 78},
        {640, 480, 104, 78}, {480, 640, 74, 99}, {200, 100, 156, 78},  {100, 200, 74, 148},
        {77, 78, 77, 78},    {73, 78, 74, 79},   {1000, 10, 7800, 78}, {10, 1000, 74, 7400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        // These carry the box in and the shown size out, so they must be set afresh for each case.
        int width = kPhotoBoxWidth;
        int height = kPhotoBoxHeight;
        CPictureCtrl::ComputeDisplaySize(c.width, c.height, &width, &height);
        EXPECT_EQ(width, c.shownWidth);
        EXPECT_EQ(height, c.shownHeight);
    }
}

TEST(PictureCtrl, AFailedLoadKeepsTheHeldPicture) {
    win32::test::TemporaryDirectory directory;
    const std::string png = MakeTestPicture("PNG RGB 40 30");
    const std::string gif = MakeTestPicture("GIF P 20 10");
    const std::string file = directory.Path() + "/face.gif";
    // The unnamed stream closes at the end of this statement, so the whole GIF is on disk before
    // SetImageFile opens it.
    std::ofstream(file, std::ios::binary) << gif;
    CPictureCtrl control;
    ASSERT_TRUE(Load(control, png));
    ASSERT_EQ(control.HeldBytes(), png);

    EXPECT_FALSE(control.SetImageFile(win32::Utf8ToUtf16(directory.Path() + "/missing.png")));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(control.HeldBytes(), png) << "a missing file keeps the picture";

    EXPECT_FALSE(control.SetImageStream(nullptr));
    EXPECT_EQ(GetLastError(), 487u);
    EXPECT_EQ(control.HeldBytes(), png);

    // A null pointer with a length is refused, whereas the null load of length zero further down
    // succeeds.
    EXPECT_FALSE(control.SetImageBytes(nullptr, 5));
    EXPECT_EQ(control.HeldBytes(), png);

    EXPECT_TRUE(control.SetImageFile(win32::Utf8ToUtf16(file)));
    EXPECT_EQ(control.HeldBytes(), gif);

    // A stream is copied whole, from its start whatever its position.
    IStream* source = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &source), S_OK);
    ULONG wrote = 0;
    // Write leaves the position at the end, so a load that read from the current position would
    // get no bytes.
    ASSERT_EQ(source->Write(png.data(), static_cast<ULONG>(png.size()), &wrote), S_OK);
    EXPECT_TRUE(control.SetImageStream(source));
    EXPECT_EQ(control.HeldBytes(), png);
    source->Release();

    // Loads never decode: any bytes are held, and they draw and export nothing.
    EXPECT_TRUE(Load(control, "not a picture"));
    EXPECT_TRUE(control.HasImage());
    std::string jpeg;
    EXPECT_EQ(control.ExportPhoto(&jpeg), CPictureCtrl::ExportResult::kUndecodable);
    // An empty load succeeds and counts as a held picture: export answers kUndecodable, and
    // kNoPicture comes after ClearImage.
    EXPECT_TRUE(control.SetImageBytes(nullptr, 0));
    EXPECT_TRUE(control.HasImage());
    EXPECT_EQ(control.ExportPhoto(&jpeg), CPictureCtrl::ExportResult::kUndecodable);
    control.ClearImage();
    EXPECT_EQ(control.ExportPhoto(&jpeg), CPictureCtrl::ExportResult::kNoPicture);
}

TEST(PictureCtrl, TheStoredPhotoFitsAndReadsBackAtItsSize) {
    const struct {
        const char* name;
        std::string bytes;
        int width, height;
    } cases[] = {
        {"PNG 640 x 480", MakeTestPicture("PNG RGBA 640 480"), 104, 78},
        {"GIF 100 x 200", MakeTestPicture("GIF P 100 200"), 74, 148},
        {"BMP 77 x 78", MakeTestPicture("BMP RGB 77 78"), 77, 78},
        {"TIFF 50 x 50", MakeTestPicture("TIFF RGB 50 50"), 74, 74},
        {"JPEG 1000 x 1000", MakeTestPicture("JPEG RGB 1000 1000"), 78, 78},
        {"ICO 48 x 48", MakeTestPicture("ICO RGBA 48 48"), 74, 74},
        // Noise shown 7800 x 78: at the default quality beyond what the account keeps.
        {"noise 400 x 4", NoiseJpeg(400, 4), 7800, 78},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CPictureCtrl control;
        ASSERT_TRUE(Load(control, c.bytes));
        std::string jpeg;
        ASSERT_EQ(control.ExportPhoto(&jpeg), CPictureCtrl::ExportResult::kOk);
        EXPECT_LE(jpeg.size(), kPhotoMaxBytes);
        const StbPicture read = ReadWithStb(jpeg);
        ASSERT_TRUE(read.ok) << stbi_failure_reason();
        EXPECT_EQ(read.width, c.width);
        EXPECT_EQ(read.height, c.height);
    }
    // The thumbnail of the same noise exceeds the limit, which shows that the loop's last case
    // fitted because ExportPhoto went below that quality. With noise that compressed easily, the
    // loop would pass without trying this.
    CPictureCtrl control;
    ASSERT_TRUE(Load(control, NoiseJpeg(400, 4)));
    IStream* first = nullptr;
    ASSERT_TRUE(control.ExportJpegThumbnail(&first));
    STATSTG stat{};
    ASSERT_EQ(first->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_GT(stat.cbSize.QuadPart, kPhotoMaxBytes) << "the noise needs the lower qualities";
    first->Release();
}

// The shown size equals that of the 400 x 4 noise, but this picture is enlarged 7.8 times instead
// of 19.5, so its noise stays finer and compresses worse. That is why one fits at a lower quality
// and the other is refused.
TEST(PictureCtrl, NoisyExtremeShapesThatNeverFitAreRefused) {
    CPictureCtrl control;
    ASSERT_TRUE(Load(control, NoiseJpeg(1000, 10)));  // 7800 x 78 of noise
    std::string jpeg = "before";
    EXPECT_EQ(control.ExportPhoto(&jpeg), CPictureCtrl::ExportResult::kTooLong);
}

TEST(PictureCtrl, DrawsTheDecodedPictureAtTheTopLeftAtItsShownSize) {
    CPictureCtrl control;
    DRAWITEMSTRUCT item{};
    item.hDC = CreateCompatibleDC(nullptr);
    control.DrawItem(item);
    EXPECT_TRUE(ui::DrawCalls(item.hDC).empty()) << "nothing held, nothing drawn";
    ASSERT_TRUE(Load(control, "not a picture"));
    control.DrawItem(item);
    EXPECT_TRUE(ui::DrawCalls(item.hDC).empty());
    ASSERT_TRUE(Load(control, MakeTestPicture("PNG RGB 640 480")));
    // The same DC serves all three draws, so a count of one also shows that the first two left
    // nothing behind.
    control.DrawItem(item);
    const std::vector<ui::DrawCall> calls = ui::DrawCalls(item.hDC);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "DrawImage");
    // Target position and size come first, then the source size, then the interpolation mode: the
    // whole 640 x 480 picture is scaled to 104 x 78.
    EXPECT_EQ(calls[0].numbers,
              (std::vector<long long>{0, 0, 104, 78, 640, 480, InterpolationModeHighQualityBicubic}));
    EXPECT_TRUE(DeleteDC(item.hDC));
}

}  // namespace
}  // namespace sorvan
