/*
 * Keeps one picture as an undecoded stream and serves drawing and export from it. The three
 * loaders fill a private stream first and swap it in through one ownership-taking step, after
 * which the box repaints. Drawing and export rewind that stream, decode it and work out the same
 * display size, so the stored JPEG has the proportions seen on screen. Menu commands lead to the
 * same loaders and also record that the user made a change.
 */
#include "mapi/accountinfo/picture_ctrl.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "mapi/accountinfo/editor_texts.h"
#include "platform/gdiplus/raster.h"
#include "platform/mapi/com_streams.h"
#include "platform/mapi/object_holder.h"
#include "platform/ui/file_dialog.h"
#include "platform/ui/menu.h"
#include "platform/win32/error.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

inline constexpr DWORD ERROR_READ_FAULT = 30;
inline constexpr DWORD ERROR_INVALID_ADDRESS = 487;
inline constexpr DWORD OFN_NOVALIDATE = 0x00000100;
inline constexpr DWORD OFN_NONETWORKBUTTON = 0x00020000;

using StreamHolder = Holder<IStream>;

// Lets the owning pointer dispose of an image on each return path; unique_ptr does not call it for
// null.
struct DisposeImage {
    void operator()(GpImage* image) const { (void)GdipDisposeImage(image); }
};
using ImageHolder = std::unique_ptr<GpImage, DisposeImage>;

// A new empty memory stream, or null with the last error set to the failure.
StreamHolder NewStream() {
    // TRUE ties the memory block to the stream, so the last Release frees both.
    IStream* stream = nullptr;
    const HRESULT result = CreateStreamOnHGlobal(nullptr, TRUE, &stream);
    if (FAILED(result)) {
        SetLastError(static_cast<DWORD>(result));
        return nullptr;
    }
    return StreamHolder(stream);
}

// Writes in pieces of at most 1 MiB, which keeps each length within a ULONG: 2.5 MiB goes out as
// 1, 1 and 0.5 MiB. A short write counts as failure even when the call reports success, and then
// E_FAIL is the error. What was already written stays in the stream, so callers must discard it.
bool WriteAll(IStream* stream, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 20));
        ULONG wrote = 0;
        const HRESULT result = stream->Write(bytes, piece, &wrote);
        if (result != S_OK || wrote != piece) {
            SetLastError(static_cast<DWORD>(FAILED(result) ? result : E_FAIL));
            return false;
        }
        bytes += piece;
        size -= piece;
    }
    return true;
}

// Folds the errors of open and read into three codes; whatever is not a missing path or a refused
// access becomes a read fault.
DWORD ErrnoToError(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        default:
            return ERROR_READ_FAULT;
    }
}

// A stream has one position shared by all its readers and writers, and a load leaves it at the
// end. Code that reads from the start must therefore call this first.
void Rewind(IStream* stream) {
    LARGE_INTEGER zero{};
    (void)stream->Seek(zero, STREAM_SEEK_SET, nullptr);
}

// R(v) of the size rule: v + 0.5 truncated toward zero.
int Rounded(double value) {
    const double r = value + 0.5;
    // Written as a negated "less than" so that NaN, which fails every ordered comparison, also
    // lands here instead of reaching the cast to int, where it would be undefined.
    if (!(r < 2147483647.0)) {
        return 2147483647;  // a size beyond any thumbnail: the imaging library refuses it
    }
    return r > 0 ? static_cast<int>(r) : 0;
}

// The size the decoded picture is shown and stored at (0 x 0 pictures give what the rule gives).
void DisplaySizeOf(GpImage* image, int* width, int* height) {
    // Zero is what the size rule gets if a query below fails.
    UINT w = 0;
    UINT h = 0;
    (void)GdipGetImageWidth(image, &w);
    (void)GdipGetImageHeight(image, &h);
    *width = kPhotoBoxWidth;
    *height = kPhotoBoxHeight;
    CPictureCtrl::ComputeDisplaySize(w, h, width, height);
}

}  // namespace

// Each control starts the imaging library for itself and keeps the token that its destructor hands
// back.
CPictureCtrl::CPictureCtrl() {
    GdiplusStartupInput input;
    if (GdiplusStartup(&token_, &input, nullptr) != Ok) {
        token_ = 0;
    }
}

CPictureCtrl::~CPictureCtrl() {
    Replace(nullptr);
    GdiplusShutdown(token_);
}

void CPictureCtrl::Attach(HWND control) {
    window_ = control;
}

// Takes over the caller's reference without an AddRef. The old stream is released before the new
// one is stored, so never pass the stream already held. It neither repaints nor marks a user
// change; callers do that.
void CPictureCtrl::Replace(IStream* stream) {
    if (stream_ != nullptr) {
        stream_->Release();
    }
    stream_ = stream;
}

// RDW_UPDATENOW paints before the call returns, so the new picture must already be in place when
// this runs.
void CPictureCtrl::Refresh() {
    if (window_ == nullptr) {
        return;
    }
    (void)RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
    (void)ShowWindow(window_, SW_HIDE);
    (void)ShowWindow(window_, SW_SHOW);
}

BOOL CPictureCtrl::SetImageBytes(const BYTE* data, UINT size) {
    SetLastError(0);
    StreamHolder stream = NewStream();
    // Size 0 passes with any pointer, null included, and gives an empty stream that HasImage still
    // reports as a picture.
    if (stream == nullptr || (size > 0 && (data == nullptr || !WriteAll(stream.get(), data, size)))) {
        if (size > 0 && data == nullptr) {
            SetLastError(ERROR_INVALID_ADDRESS);
        }
        return FALSE;
    }
    Replace(stream.release());
    Refresh();
    return TRUE;
}

BOOL CPictureCtrl::SetImageFile(const std::u16string& path) {
    SetLastError(0);
    const std::string name = win32::Utf16ToUtf8(path);
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(ErrnoToError(errno));
        return FALSE;
    }
    // If this fails, the loop is skipped but control still reaches the close below, so the
    // descriptor does not leak.
    StreamHolder stream = NewStream();
    bool ok = stream != nullptr;
    std::uint64_t total = 0;
    std::vector<std::uint8_t> buffer(64 * 1024);
    while (ok) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        // A signal interrupted the read before any data arrived; trying again loses nothing.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            SetLastError(ErrnoToError(errno));
            ok = false;
            break;
        }
        if (got == 0) {
            break;
        }
        // Counted before the write, so the piece that crosses the limit is never stored.
        total += static_cast<std::uint64_t>(got);
        // Nothing this long decodes: holding it would only fill memory.
        if (total > gdiplus::kMaxEncodedBytes) {
            SetLastError(ERROR_FILE_TOO_LARGE);
            ok = false;
            break;
        }
        ok = WriteAll(stream.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    // The holder frees the partly filled stream here, and the held picture has not been touched.
    if (!ok) {
        return FALSE;
    }
    Replace(stream.release());
    Refresh();
    return TRUE;
}

BOOL CPictureCtrl::SetImageStream(IStream* source) {
    SetLastError(0);
    if (source == nullptr) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    StreamHolder stream = NewStream();
    if (stream == nullptr) {
        return FALSE;
    }
    // CopyTo starts at the current position, which the caller may have left anywhere. The source
    // ends up moved by this call.
    Rewind(source);
    // STATFLAG_NONAME leaves the name out of the result, so there is no string to free.
    STATSTG stat{};
    HRESULT result = source->Stat(&stat, STATFLAG_NONAME);
    if (FAILED(result)) {
        SetLastError(static_cast<DWORD>(result));
        return FALSE;
    }
    if (stat.cbSize.QuadPart > gdiplus::kMaxEncodedBytes) {
        SetLastError(ERROR_FILE_TOO_LARGE);
        return FALSE;
    }
    ULARGE_INTEGER read{};
    ULARGE_INTEGER written{};
    result = source->CopyTo(stream.get(), stat.cbSize, &read, &written);
    // A copy that fails or falls short would hold a cut picture in place of the previous one.
    if (FAILED(result) || written.QuadPart != stat.cbSize.QuadPart) {
        SetLastError(static_cast<DWORD>(FAILED(result) ? result : E_FAIL));
        return FALSE;
    }
    Replace(stream.release());
    Refresh();
    return TRUE;
}

// Does not repaint or mark a user change, unlike Remove, which builds on it.
void CPictureCtrl::ClearImage() {
    Replace(nullptr);
}

// An empty result can mean no picture, an empty one or a failed read; HasImage tells the first
// case apart.
std::string CPictureCtrl::HeldBytes() const {
    std::string bytes;
    if (stream_ == nullptr) {
        return bytes;
    }
    STATSTG stat{};
    if (FAILED(stream_->Stat(&stat, STATFLAG_NONAME))) {
        return bytes;
    }
    bytes.resize(static_cast<std::size_t>(stat.cbSize.QuadPart));
    Rewind(stream_);
    ULONG got = 0;
    if (FAILED(stream_->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got))) {
        got = 0;
    }
    // Cut to what was really read, so a short read leaves no zero bytes at the end.
    bytes.resize(got);
    return bytes;
}

GpImage* CPictureCtrl::Decode() const {
    if (stream_ == nullptr) {
        return nullptr;
    }
    Rewind(stream_);
    GpImage* image = nullptr;
    if (GdipLoadImageFromStream(stream_, &image) != Ok) {
        return nullptr;
    }
    return image;
}

// Keeps the proportions while fitting the longer side, then enlarges if a side is below the box.
// With the 74 x 78 box, 200 x 100 first gives 74 x 37; the height is too small, so it becomes 156
// x 78. A 100 x 200 picture gives 39 x 78, then 74 x 148.
void CPictureCtrl::ComputeDisplaySize(UINT width, UINT height, int* boxWidth, int* boxHeight) {
    const int bw = *boxWidth;
    const int bh = *boxHeight;
    // For 0 x 0 this is NaN: the test below takes the else branch, and Rounded turns the width
    // into 2147483647, which the thumbnail call is left to refuse.
    const double r = static_cast<double>(width) / static_cast<double>(height);
    int w = 0;
    int h = 0;
    if (r >= 1) {
        // The inner minimum keeps a width above the int range from turning negative in the cast.
        w = std::min(static_cast<int>(std::min<UINT>(width, 0x7FFFFFFF)), bw);
        h = Rounded(w / r);
    } else {
        h = std::min(static_cast<int>(std::min<UINT>(height, 0x7FFFFFFF)), bh);
        w = Rounded(h * r);
    }
    // At most one of the two corrections runs. A 30 x 20 picture is widened to 74 x 49 and the
    // height is then left alone.
    if (w < bw) {
        w = bw;
        h = Rounded(bw / r);
    } else if (h < bh) {
        h = bh;
        w = Rounded(bh * r);
    }
    *boxWidth = w;
    *boxHeight = h;
}

// Asks for the sizes first, then fetches the list and compares exactly, case included. The class
// id is written only when a match is found.
BOOL CPictureCtrl::FindEncoderByMimeType(const WCHAR* mimeType, CLSID* clsid) {
    UINT count = 0;
    UINT size = 0;
    if (mimeType == nullptr || clsid == nullptr || GdipGetImageEncodersSize(&count, &size) != Ok ||
        size == 0) {
        return FALSE;
    }
    std::vector<ImageCodecInfo> encoders(count);
    // The reported size is in bytes; a list larger than the vector must not be fetched into it.
    if (size > count * sizeof(ImageCodecInfo) || GdipGetImageEncoders(count, size, encoders.data()) != Ok) {
        return FALSE;
    }
    for (const ImageCodecInfo& encoder : encoders) {
        if (encoder.MimeType != nullptr &&
            std::u16string_view(encoder.MimeType) == std::u16string_view(mimeType)) {
            *clsid = encoder.Clsid;
            return TRUE;
        }
    }
    return FALSE;
}

BOOL CPictureCtrl::ExportJpegThumbnail(IStream** out, ULONG quality) const {
    if (out == nullptr) {
        return FALSE;
    }
    *out = nullptr;
    // Source and thumbnail are separate images, so each gets its own holder.
    ImageHolder image(Decode());
    if (image == nullptr) {
        return FALSE;
    }
    int w = 0;
    int h = 0;
    DisplaySizeOf(image.get(), &w, &h);
    GpImage* made = nullptr;
    if (GdipGetImageThumbnail(image.get(), static_cast<UINT>(w), static_cast<UINT>(h), &made, nullptr,
                              nullptr) != Ok) {
        return FALSE;
    }
    ImageHolder thumbnail(made);
    StreamHolder stream = NewStream();
    CLSID encoder{};
    if (stream == nullptr || !FindEncoderByMimeType(u"image/jpeg", &encoder)) {
        return FALSE;
    }
    EncoderParameters parameters{};
    parameters.Count = 1;
    parameters.Parameter[0].Guid = EncoderQuality;
    parameters.Parameter[0].Type = EncoderParameterValueTypeLong;
    parameters.Parameter[0].NumberOfValues = 1;
    // Holds a pointer, not a copy: the quality variable must outlive the save call.
    parameters.Parameter[0].Value = &quality;
    if (GdipSaveImageToStream(thumbnail.get(), stream.get(), &encoder,
                              quality != 0 ? &parameters : nullptr) != Ok) {
        return FALSE;
    }
    *out = stream.release();
    return TRUE;
}

CPictureCtrl::ExportResult CPictureCtrl::ExportPhoto(std::string* jpeg) const {
    if (stream_ == nullptr) {
        return ExportResult::kNoPicture;
    }
    // The default quality first, then lower ones: a picture of an extreme shape (1000 x 10 is
    // shown 7800 x 78) can exceed what the account keeps, and a JPEG cut to fit is no picture.
    for (const ULONG quality : {ULONG{0}, ULONG{60}, ULONG{45}, kPhotoLowestQuality}) {
        // Each pass decodes the held bytes again, so a lower quality starts from the original
        // picture and not from an earlier JPEG.
        IStream* out = nullptr;
        if (!ExportJpegThumbnail(&out, quality)) {
            return ExportResult::kUndecodable;
        }
        // Owns this attempt's stream, freeing it also when the size test moves on to the next
        // quality.
        StreamHolder holder(out);
        STATSTG stat{};
        if (FAILED(out->Stat(&stat, STATFLAG_NONAME))) {
            return ExportResult::kUndecodable;
        }
        // A JPEG of exactly kPhotoMaxBytes still fits.
        if (stat.cbSize.QuadPart > kPhotoMaxBytes) {
            continue;
        }
        // The caller's string is first touched here, so it keeps its content when the result is
        // kTooLong. The pointer must not be null.
        jpeg->assign(static_cast<std::size_t>(stat.cbSize.QuadPart), '\0');
        Rewind(out);
        ULONG got = 0;
        if (FAILED(out->Read(jpeg->data(), static_cast<ULONG>(jpeg->size()), &got)) || got != jpeg->size()) {
            return ExportResult::kUndecodable;
        }
        return ExportResult::kOk;
    }
    return ExportResult::kTooLong;
}

void CPictureCtrl::DrawItem(const DRAWITEMSTRUCT& item) {
    if (stream_ == nullptr) {
        return;
    }
    RECT client{};
    (void)GetClientRect(window_ != nullptr ? window_ : item.hwndItem, &client);
    // Once this object exists there must be no early return, as it is deleted at the very end.
    GpGraphics* graphics = nullptr;
    if (GdipCreateFromHDC(item.hDC, &graphics) != Ok) {
        return;
    }
    ImageHolder image(Decode());
    if (image != nullptr) {
        int w = 0;
        int h = 0;
        DisplaySizeOf(image.get(), &w, &h);
        (void)GdipSetInterpolationMode(graphics, InterpolationModeHighQualityBicubic);
        // Made only to learn the size the library gives it; the full picture is what gets drawn,
        // scaled to that size. If no thumbnail can be made, both sizes stay 0 and nothing is
        // drawn.
        GpImage* thumbnail = nullptr;
        UINT shownWidth = 0;
        UINT shownHeight = 0;
        if (GdipGetImageThumbnail(image.get(), static_cast<UINT>(w), static_cast<UINT>(h), &thumbnail,
                                  nullptr, nullptr) == Ok) {
            (void)GdipGetImageWidth(thumbnail, &shownWidth);
            (void)GdipGetImageHeight(thumbnail, &shownHeight);
            (void)GdipDisposeImage(thumbnail);
        }
        if (shownWidth > 0 && shownHeight > 0) {
            (void)GdipDrawImageRectI(graphics, image.get(), client.left, client.top,
                                     static_cast<INT>(shownWidth), static_cast<INT>(shownHeight));
        }
    }
    (void)GdipDeleteGraphics(graphics);
}

void CPictureCtrl::OnContextMenu(POINT screen) {
    if (window_ == nullptr || !IsWindowEnabled(window_)) {
        return;  // a read-only account's photo takes no command
    }
    (void)SetFocus(window_);
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) {
        return;
    }
    const char16_t* choose = EditorText(kTextChoosePicture);
    const char16_t* remove = EditorText(kTextRemovePicture);
    (void)InsertMenuW(menu, 0, MF_BYPOSITION | MF_STRING, kPictureChoose, choose != nullptr ? choose : u"");
    (void)InsertMenuW(menu, 1, MF_BYPOSITION | MF_STRING, kPictureRemove, remove != nullptr ? remove : u"");
    // TPM_RETURNCMD makes the call return the chosen id instead of posting a message. A dismissed
    // menu gives 0, which OnCommand ignores.
    const UINT command = static_cast<UINT>(
        TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_RETURNCMD, screen.x, screen.y, 0, window_, nullptr));
    (void)DestroyMenu(menu);
    (void)OnCommand(command);
}

// TRUE means that the command was recognized, even if the user cancelled the dialog or the file
// did not load.
BOOL CPictureCtrl::OnCommand(WPARAM command) {
    if (command == kPictureChoose) {
        Choose();
        return TRUE;
    }
    if (command == kPictureRemove) {
        Remove();
        return TRUE;
    }
    return FALSE;
}

// Repeats the enabled test because commands can arrive without the context menu. With no window
// attached it still works, and it marks a change even when no picture was held.
void CPictureCtrl::Remove() {
    if (window_ != nullptr && !IsWindowEnabled(window_)) {
        return;
    }
    ClearImage();
    changedByUser_ = true;
    Refresh();
}

void CPictureCtrl::Choose() {
    if (window_ != nullptr && !IsWindowEnabled(window_)) {
        return;
    }
    CFileDialog dialog(TRUE, u"jpg", nullptr, OFN_HIDEREADONLY | OFN_NOVALIDATE | OFN_NONETWORKBUTTON,
                       kPictureFilter, nullptr, 4096);
    if (dialog.DoModal() != IDOK) {
        return;
    }
    const std::u16string path = dialog.GetPathName();
    if (path.empty()) {
        Remove();
        return;
    }
    // A failed load leaves both the picture and the flag as they were. Once set, the flag is not
    // cleared by any method here.
    if (SetImageFile(path)) {
        changedByUser_ = true;
    }
}

}  // namespace sorvan
