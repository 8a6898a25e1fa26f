// The photo box of the account information dialog (its control 1222): it holds the picture's
// bytes exactly as loaded, in any format, draws the picture scaled into the box through the
// imaging library, offers a context menu to choose or remove a picture, and makes the small JPEG
// the account stores.
//
// A load goes into a new stream and replaces the held picture only when it succeeded, so a
// missing file or a failing stream leaves the previous picture. Loads never decode; drawing and
// the export decode the held bytes each time. The stored JPEG must fit kPhotoMaxBytes: an export
// that does not fit is encoded again at lower qualities down to kPhotoLowestQuality.
// Everything runs on the dialog's thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/gdiplus/gdiplus.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/ui/gdi.h"

namespace sorvan {

inline constexpr int kPhotoBoxWidth = 74;
inline constexpr int kPhotoBoxHeight = 78;
inline constexpr std::size_t kPhotoMaxBytes = 40960;
inline constexpr ULONG kPhotoLowestQuality = 30;

// The context menu's commands. Not 0: a popup menu's 0 means that it was dismissed.
enum PictureCommand : UINT {
    kPictureChoose = 1,
    kPictureRemove = 2,
};

// The file dialog's filter.
inline constexpr char16_t kPictureFilter[] =
    u"Pictures (*.bmp *.emf *.ico *.icon *.jpg *.jpeg *.gif *.png *.tif *.tiff *.wmf||";

class CPictureCtrl {
public:
    CPictureCtrl();
    ~CPictureCtrl();
    CPictureCtrl(const CPictureCtrl&) = delete;
    CPictureCtrl& operator=(const CPictureCtrl&) = delete;

    // The dialog's control becomes the photo box (owner-drawn from now on); null detaches.
    void Attach(HWND control);
    HWND Window() const { return window_; }

    // Each replaces the held picture on success (TRUE) and repaints; on failure (FALSE, with the
    // thread's last error) the held picture stays. Bytes of size 0 are held as an empty picture.
    BOOL SetImageBytes(const BYTE* data, UINT size);
    // The whole file; ERROR_FILE_NOT_FOUND and the like when it cannot be read, ERROR_FILE_TOO_LARGE
    // past what any picture could need.
    BOOL SetImageFile(const std::u16string& path);
    // The whole source, from its start; ERROR_INVALID_ADDRESS for a null source.
    BOOL SetImageStream(IStream* source);
    void ClearImage();

    bool HasImage() const { return stream_ != nullptr; }
    // The held bytes, as loaded.
    std::string HeldBytes() const;
    // Whether the user chose or removed a picture (the menu, the click, the remove command).
    bool ChangedByUser() const { return changedByUser_; }

    enum class ExportResult {
        kOk,
        kNoPicture,
        kUndecodable,  // not a picture the imaging library reads, or too large
        kTooLong,      // no quality down to the lowest gives a JPEG that fits
    };
    // The JPEG of the display size that the account stores.
    ExportResult ExportPhoto(std::string* jpeg) const;
    // One JPEG of the display size at `quality` (0: the encoder's default) in a new stream, its
    // position at the end; FALSE when nothing is held or it does not decode.
    BOOL ExportJpegThumbnail(IStream** out, ULONG quality = 0) const;

    static BOOL FindEncoderByMimeType(const WCHAR* mimeType, CLSID* clsid);
    // The size a picture of width x height is shown and stored at; box width and height in and out.
    static void ComputeDisplaySize(UINT width, UINT height, int* boxWidth, int* boxHeight);

    // WM_DRAWITEM of the box (the dialog passes it on).
    void DrawItem(const DRAWITEMSTRUCT& item);
    // WM_CONTEXTMENU at `screen`; nothing while the box is disabled.
    void OnContextMenu(POINT screen);
    // A menu command; FALSE for another.
    BOOL OnCommand(WPARAM command);
    // The file dialog; OK with a name loads it, OK with no name removes the picture.
    void Choose();
    void Remove();

private:
    void Refresh();
    void Replace(IStream* stream);
    // The held picture decoded (the caller disposes of it); null when it does not decode.
    GpImage* Decode() const;

    IStream* stream_ = nullptr;
    ULONG_PTR token_ = 0;
    HWND window_ = nullptr;
    bool changedByUser_ = false;
};

}  // namespace sorvan
