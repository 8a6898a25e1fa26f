// The imaging library's flat calls, as a stand-in: pictures decoded from a stream (JPEG, PNG,
// GIF, BMP, icons and TIFF; metafiles are recognised and refused), their size, a thumbnail made
// with our bicubic filter, drawing into a recording device context (gdi.h: one "DrawImage" call
// with its rectangle and the picture's size, no pixels), and a JPEG encoder.
//
// Every call returns a Status. Images and graphics objects are the caller's until disposed of.
// The calls are safe from any thread; one object is used by one thread at a time. Startup and
// shutdown are counted: the calls other than these two answer GdiplusNotInitialized while no
// startup is in force. A picture beyond 64 megapixels, or whose declared size overflows, does
// not decode (ValueOverflow).
#pragma once

#include <cstdint>

#include "platform/mapi/mapi_interfaces.h"
#include "platform/ui/gdi.h"

enum Status {
    Ok = 0,
    GenericError = 1,  // a picture of a known format whose data is broken or unsupported
    InvalidParameter = 2,
    OutOfMemory = 3,
    ObjectBusy = 4,
    InsufficientBuffer = 5,
    NotImplemented = 6,  // a metafile: held by callers, never decoded here
    Win32Error = 7,      // the stream or the device context failed
    WrongState = 8,
    Aborted = 9,
    FileNotFound = 10,
    ValueOverflow = 11,  // beyond the size limit
    AccessDenied = 12,
    UnknownImageFormat = 13,
    FontFamilyNotFound = 14,
    FontStyleNotFound = 15,
    NotTrueTypeFont = 16,
    UnsupportedGdiplusVersion = 17,
    GdiplusNotInitialized = 18,
};
using GpStatus = Status;

struct GdiplusStartupInput {
    UINT GdiplusVersion = 1;
    void* DebugEventCallback = nullptr;
    BOOL SuppressBackgroundThread = FALSE;
    BOOL SuppressExternalCodecs = FALSE;
};
struct GdiplusStartupOutput {
    void* NotificationHook = nullptr;
    void* NotificationUnhook = nullptr;
};

enum InterpolationMode {
    InterpolationModeDefault = 0,
    InterpolationModeLowQuality = 1,
    InterpolationModeHighQuality = 2,
    InterpolationModeBilinear = 3,
    InterpolationModeBicubic = 4,
    InterpolationModeNearestNeighbor = 5,
    InterpolationModeHighQualityBilinear = 6,
    InterpolationModeHighQualityBicubic = 7,
};

// An installed encoder. The texts are the library's, valid while it is loaded.
struct ImageCodecInfo {
    CLSID Clsid;
    GUID FormatID;
    const WCHAR* CodecName;
    const WCHAR* DllName;
    const WCHAR* FormatDescription;
    const WCHAR* FilenameExtension;
    const WCHAR* MimeType;
    DWORD Flags;
    DWORD Version;
    DWORD SigCount;
    DWORD SigSize;
    const BYTE* SigPattern;
    const BYTE* SigMask;
};

inline constexpr ULONG EncoderParameterValueTypeLong = 4;
struct EncoderParameter {
    GUID Guid;
    ULONG NumberOfValues;
    ULONG Type;
    void* Value;
};
struct EncoderParameters {
    UINT Count;
    EncoderParameter Parameter[1];
};
// The JPEG encoder's quality, one Long value from 0 to 100 (0 counts as 1); without it the
// encoder works at 75.
extern const GUID EncoderQuality;
inline constexpr ULONG kDefaultJpegQuality = 75;

class GpImage;
class GpGraphics;
using GetThumbnailImageAbort = BOOL (*)(void* data);

[[nodiscard]] Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input,
                                    GdiplusStartupOutput* output);
void GdiplusShutdown(ULONG_PTR token);

// Decodes the stream from its position to its end (at most 320 MiB are read).
[[nodiscard]] GpStatus GdipLoadImageFromStream(IStream* stream, GpImage** image);
[[nodiscard]] GpStatus GdipGetImageWidth(GpImage* image, UINT* width);
[[nodiscard]] GpStatus GdipGetImageHeight(GpImage* image, UINT* height);
// A new image of exactly width x height (our bicubic filter); `abort` is asked once first.
// OutOfMemory when the size is empty or beyond the limit.
[[nodiscard]] GpStatus GdipGetImageThumbnail(GpImage* image, UINT width, UINT height, GpImage** thumbnail,
                                             GetThumbnailImageAbort abort, void* data);
[[nodiscard]] GpStatus GdipDisposeImage(GpImage* image);

[[nodiscard]] GpStatus GdipCreateFromHDC(HDC dc, GpGraphics** graphics);
[[nodiscard]] GpStatus GdipDeleteGraphics(GpGraphics* graphics);
[[nodiscard]] GpStatus GdipSetInterpolationMode(GpGraphics* graphics, InterpolationMode mode);
// Records "DrawImage" on the context: x, y, width, height, the picture's width and height and the
// interpolation mode. Win32Error when the context is gone.
[[nodiscard]] GpStatus GdipDrawImageRectI(GpGraphics* graphics, GpImage* image, INT x, INT y, INT width,
                                          INT height);

[[nodiscard]] GpStatus GdipGetImageEncodersSize(UINT* count, UINT* size);
// `encoders` is a block of `size` bytes (GdipGetImageEncodersSize's).
[[nodiscard]] GpStatus GdipGetImageEncoders(UINT count, UINT size, ImageCodecInfo* encoders);
// Writes the encoded picture at the stream's position. Only the JPEG encoder exists.
[[nodiscard]] GpStatus GdipSaveImageToStream(GpImage* image, IStream* stream, const CLSID* encoder,
                                             const EncoderParameters* parameters);
