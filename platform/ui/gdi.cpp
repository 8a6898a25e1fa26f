/*
 * Implements the drawing calls as bookkeeping. Contexts, brushes and pens are heap objects whose
 * addresses serve as handles, and a registry under one lock knows which are live. Drawing
 * functions pass through Record, which checks the context and appends the call with the clip in
 * force; attribute setters change the context's current level, which SaveDC and RestoreDC stack.
 * DrawItem ties this together: it makes a context, lets the control's parent draw into it, and
 * copies the calls out before the context is released.
 */
#include "platform/ui/gdi.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "platform/win32/error.h"
#include "platform/win32/utf.h"

// `now` holds the attributes in force and `saved` the stack of earlier ones. The pen position lies
// outside Level, so RestoreDC does not move it back. `clip` means something only while `clipped`
// is true.
struct HDC__ {
    struct Level {
        COLORREF text = 0;
        COLORREF background = RGB(255, 255, 255);
        int mode = OPAQUE;
        RECT clip{};
        bool clipped = false;
    };
    Level now;
    std::vector<Level> saved;
    POINT position{0, 0};
    std::vector<ui::DrawCall> calls;
    HWND window = nullptr;
};

// A brush made with `stock` true is kept out of the registry, so DeleteObject does not find it
// among the brushes it may delete.
struct HBRUSH__ {
    COLORREF color;
    bool stock;
};

struct HPEN__ {
    COLORREF color;
    int width;
};

namespace {

// The live handles. A handle is looked up by its pointer value before anything behind it is read,
// so a stale one is rejected without being dereferenced. The lock also guards the contents of the
// contexts.
struct Gdi {
    std::mutex lock;
    std::set<HDC> contexts;
    std::set<HBRUSH> brushes;
    std::set<HPEN> pens;
};

Gdi& TheGdi() {
    // Allocated once and never destroyed, so the registry still works for code that runs during
    // static destruction.
    static auto* gdi = new Gdi;
    return *gdi;
}

// The context, or null (ERROR_INVALID_HANDLE); the caller holds the lock.
HDC Valid(Gdi& gdi, HDC dc) {
    if (gdi.contexts.count(dc) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return dc;
}

// Takes the lock itself, and the mutex is not recursive, so a caller must not hold it. The clip is
// copied into the call but not applied: drawing outside it is recorded all the same.
bool Record(HDC dc, const char* name, std::vector<long long> numbers, std::u16string text = {}) {
    Gdi& gdi = TheGdi();
    std::lock_guard guard(gdi.lock);
    if (Valid(gdi, dc) == nullptr) {
        return false;
    }
    dc->calls.push_back(
        ui::DrawCall{name, std::move(numbers), std::move(text), dc->now.clip, dc->now.clipped});
    return true;
}

// A negative count takes the text up to its terminator; any other takes exactly that many
// characters, so the text must be at least that long. Null gives an empty string whatever the
// count.
std::u16string Counted(LPCWSTR text, int count) {
    if (text == nullptr) {
        return {};
    }
    return count < 0 ? std::u16string(win32::WideView(text))
                     : std::u16string(text, static_cast<std::size_t>(count));
}

HDC NewContext(HWND window) {
    auto* dc = new HDC__;
    dc->window = window;
    Gdi& gdi = TheGdi();
    std::lock_guard guard(gdi.lock);
    gdi.contexts.insert(dc);
    return dc;
}

BOOL FreeContext(HDC dc) {
    Gdi& gdi = TheGdi();
    {
        std::lock_guard guard(gdi.lock);
        // The erase decides who frees the context: of two calls with the same handle only the
        // first finds it, and the other returns FALSE without touching the memory.
        if (gdi.contexts.erase(dc) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    delete dc;
    return TRUE;
}

}  // namespace

COLORREF GetSysColor(int index) {
    switch (index) {
        case COLOR_WINDOW:
            return RGB(255, 255, 255);
        case COLOR_WINDOWTEXT:
            return RGB(0, 0, 0);
        case COLOR_HIGHLIGHT:
            return RGB(0, 120, 215);
        case COLOR_HIGHLIGHTTEXT:
            return RGB(255, 255, 255);
        case COLOR_BTNFACE:
            return RGB(240, 240, 240);
        case COLOR_GRAYTEXT:
            return RGB(109, 109, 109);
        case COLOR_BTNTEXT:
            return RGB(0, 0, 0);
        case COLOR_BTNSHADOW:
            return RGB(160, 160, 160);
        case COLOR_BTNHIGHLIGHT:
            return RGB(255, 255, 255);
        default:
            // The same value as black, so an index that is not listed cannot be told from a black
            // colour.
            return 0;
    }
}

int GetSystemMetrics(int index) {
    switch (index) {
        case SM_CXVSCROLL:
            return 17;
        case SM_CXICON:
        case SM_CYICON:
            return 32;
        case SM_CXEDGE:
        case SM_CYEDGE:
            return 2;
        case SM_CXSMICON:
        case SM_CYSMICON:
            return 16;
        default:
            return 0;
    }
}

HDC GetDC(HWND window) {
    // A null window is accepted, but a handle that is no longer a window gets no context. Each
    // success is a new context with default attributes and an empty call list, so calls do not
    // carry over between two GetDC calls.
    if (window != nullptr && !IsWindow(window)) {
        return nullptr;
    }
    return NewContext(window);
}

int ReleaseDC(HWND, HDC dc) {
    return FreeContext(dc);
}

HDC CreateCompatibleDC(HDC) {
    return NewContext(nullptr);
}

BOOL DeleteDC(HDC dc) {
    return FreeContext(dc);
}

HBRUSH CreateSolidBrush(COLORREF color) {
    auto* brush = new HBRUSH__{color, false};
    Gdi& gdi = TheGdi();
    std::lock_guard guard(gdi.lock);
    gdi.brushes.insert(brush);
    return brush;
}

HBRUSH GetSysColorBrush(int index) {
    // One per colour for the process, never deleted.
    static std::mutex lock;
    static auto* brushes = new std::map<int, HBRUSH>;
    std::lock_guard guard(lock);
    // The lookup inserts a null entry for a new index, which the test below then fills. Later
    // calls return the same handle.
    HBRUSH& brush = (*brushes)[index];
    if (brush == nullptr) {
        brush = new HBRUSH__{GetSysColor(index), true};
    }
    return brush;
}

HPEN CreatePen(int, int width, COLORREF color) {
    auto* pen = new HPEN__{color, width};
    Gdi& gdi = TheGdi();
    std::lock_guard guard(gdi.lock);
    gdi.pens.insert(pen);
    return pen;
}

BOOL DeleteObject(HGDIOBJ object) {
    Gdi& gdi = TheGdi();
    {
        std::lock_guard guard(gdi.lock);
        // The object's kind is found by trying each registry in turn; the casts serve only to
        // compare addresses until one matches. Whatever is neither a brush nor a pen goes to the
        // bitmaps, after the lock is released.
        if (gdi.brushes.erase(static_cast<HBRUSH>(object)) != 0) {
            delete static_cast<HBRUSH>(object);
            return TRUE;
        }
        if (gdi.pens.erase(static_cast<HPEN>(object)) != 0) {
            delete static_cast<HPEN>(object);
            return TRUE;
        }
    }
    return win32::DeleteBitmap(object);
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
    // Only the handle's value is recorded. No selection is kept, so there is no previous object to
    // return, and a caller that selects the returned null back records a 0.
    Record(dc, "SelectObject", {static_cast<long long>(reinterpret_cast<std::uintptr_t>(object))});
    return nullptr;
}

int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
    if (rect == nullptr || brush == nullptr) {
        return 0;
    }
    // Records the brush's colour rather than its handle, so the call stays meaningful after the
    // brush is deleted. The brush must be live here, as its colour is read directly.
    return Record(dc, "FillRect", {rect->left, rect->top, rect->right, rect->bottom, brush->color}) ? 1 : 0;
}

BOOL TextOutW(HDC dc, int x, int y, LPCWSTR text, int count) {
    return Record(dc, "TextOutW", {x, y}, Counted(text, count)) ? TRUE : FALSE;
}

int DrawTextW(HDC dc, LPCWSTR text, int count, RECT* rect, UINT format) {
    if (rect == nullptr) {
        return 0;
    }
    const std::u16string value = Counted(text, count);
    // Without DT_SINGLELINE each newline adds a line: "a\nbcd" has 2 and returns a height of 32.
    // Empty text still counts as one line, 16 high.
    const long long lines =
        (format & DT_SINGLELINE) != 0 ? 1 : 1 + std::count(value.begin(), value.end(), u'\n');
    if ((format & DT_CALCRECT) != 0) {
        std::size_t longest = 0;
        std::size_t start = 0;
        while (start <= value.size()) {
            // A missing newline gives npos, the largest size, which min turns into the end of the
            // text. For "a\nbcd" the pieces are 1 and 3 long, so the width is 3 * 7 = 21; start
            // then becomes 6, past the size of 5, and the loop ends.
            const std::size_t end = std::min(value.find(u'\n', start), value.size());
            longest = std::max(longest, end - start);
            start = end + 1;
        }
        rect->right = rect->left + static_cast<LONG>(longest) * kCharAdvance;
        rect->bottom = rect->top + static_cast<LONG>(lines) * kCharHeight;
        return static_cast<int>(lines * kCharHeight);
    }
    Record(dc, "DrawTextW", {rect->left, rect->top, rect->right, rect->bottom, format}, value);
    return static_cast<int>(lines * kCharHeight);
}

BOOL GetTextExtentPoint32W(HDC dc, LPCWSTR text, int count, SIZE* size) {
    if (size == nullptr || count < 0) {
        return FALSE;
    }
    Gdi& gdi = TheGdi();
    std::lock_guard guard(gdi.lock);
    if (Valid(gdi, dc) == nullptr) {
        return FALSE;
    }
    (void)text;
    *size = SIZE{static_cast<LONG>(count) * kCharAdvance, kCharHeight};
    return TRUE;
}

BOOL GetTextMetricsW(HDC dc, TEXTMETRICW* metrics) {
    Gdi& gdi = TheGdi();
    std::lock_guard guard(gdi.lock);
    if (metrics == nullptr || Valid(gdi, dc) == nullptr) {
        return FALSE;
    }
    *metrics = TEXTMETRICW{kCharHeight, 13, 3, 0, 0, kCharAdvance, kCharAdvance};
    return TRUE;
}

BOOL MoveToEx(HDC dc, int x, int y, POINT* previous) {
    Gdi& gdi = TheGdi();
    std::lock_guard guard(gdi.lock);
    if (Valid(gdi, dc) == nullptr) {
        return FALSE;
    }
    if (previous != nullptr) {
        *previous = dc->position;
    }
    // The move itself is not recorded; it shows up only as the starting point of the next LineTo.
    dc->position = POINT{x, y};
    return TRUE;
}

BOOL LineTo(HDC dc, int x, int y) {
    POINT from{0, 0};
    {
        Gdi& gdi = TheGdi();
        std::lock_guard guard(gdi.lock);
        if (Valid(gdi, dc) == nullptr) {
            return FALSE;
        }
        from = dc->position;
        dc->position = POINT{x, y};
    }
    return Record(dc, "LineTo", {from.x, from.y, x, y}) ? TRUE : FALSE;
}

BOOL RoundRect(HDC dc, int left, int top, int right, int bottom, int width, int height) {
    return Record(dc, "RoundRect", {left, top, right, bottom, width, height}) ? TRUE : FALSE;
}

BOOL DrawFocusRect(HDC dc, const RECT* rect) {
    return rect != nullptr && Record(dc, "DrawFocusRect", {rect->left, rect->top, rect->right, rect->bottom})
               ? TRUE
               : FALSE;
}

BOOL DrawIconEx(HDC dc, int x, int y, HICON icon, int cx, int cy, UINT, HBRUSH, UINT flags) {
    // The icon is recorded by its image name, as text, so a test can tell which one was drawn.
    return Record(dc, "DrawIconEx", {x, y, cx, cy, flags}, win32::Utf8ToUtf16(win32::ImageName(icon)))
               ? TRUE
               : FALSE;
}

BOOL BitBlt(HDC dc, int x, int y, int cx, int cy, HDC, int x1, int y1, DWORD rop) {
    return Record(dc, "BitBlt", {x, y, cx, cy, x1, y1, rop}) ? TRUE : FALSE;
}

COLORREF SetTextColor(HDC dc, COLORREF color) {
    Gdi& gdi = TheGdi();
    std::lock_guard guard(gdi.lock);
    if (Valid(gdi, dc) == nullptr) {
        // Not a value RGB can produce, since its top byte is 0, so failure differs from every
        // previous colour made with it.
        return 0xFFFFFFFF;
    }
    return std::exchange(dc->now.text, color);
}

COLORREF SetBkColor(HDC dc, COLORREF color) {
    Gdi& gdi = TheGdi();
    std::lock_guard guard(gdi.lock);
    if (Valid(gdi, dc) == nullptr) {
        return 0xFFFFFFFF;
    }
    return std::exchange(dc->now.background, color);
}

int SetBkMode(HDC dc, int mode) {
    Gdi& gdi = TheGdi();
    std::lock_guard guard(gdi.lock);
    if (Valid(gdi, dc) == nullptr) {
        return 0;
    }
    return std::exchange(dc->now.mode, mode);
}

int SaveDC(HDC dc) {
    Gdi& gdi = TheGdi();
    std::lock_guard guard(gdi.lock);
    if (Valid(gdi, dc) == nullptr) {
        return 0;
    }
    dc->saved.push_back(dc->now);
    // The depth after the push, so the first save returns 1 and 0 is left to mean failure.
    return static_cast<int>(dc->saved.size());
}

BOOL RestoreDC(HDC dc, int saved) {
    Gdi& gdi = TheGdi();
    std::lock_guard guard(gdi.lock);
    if (Valid(gdi, dc) == nullptr) {
        return FALSE;
    }
    // A negative number counts back from the newest level: with 3 saved, -1 gives 3 + -1 + 1 = 3.
    // Zero, or reaching back too far (-4 gives 0), fails below.
    const int level = saved < 0 ? static_cast<int>(dc->saved.size()) + saved + 1 : saved;
    if (level < 1 || level > static_cast<int>(dc->saved.size())) {
        return FALSE;
    }
    dc->now = dc->saved[static_cast<std::size_t>(level - 1)];
    // Drops the restored level and those above it. RestoreDC(1) with 3 saved takes the oldest and
    // leaves the stack empty.
    dc->saved.resize(static_cast<std::size_t>(level - 1));
    return TRUE;
}

int IntersectClipRect(HDC dc, int left, int top, int right, int bottom) {
    Gdi& gdi = TheGdi();
    std::lock_guard guard(gdi.lock);
    if (Valid(gdi, dc) == nullptr) {
        return 0;
    }
    RECT clip{left, top, right, bottom};
    // The first clip is taken as it is, because intersecting with the zeroed default would leave
    // nothing. Later ones only shrink it: (0, 0, 100, 50) with (20, 10, 200, 40) gives (20, 10,
    // 100, 40). Rectangles that do not overlap leave an empty clip, and the result is 1.
    if (dc->now.clipped) {
        clip = RECT{std::max(clip.left, dc->now.clip.left), std::max(clip.top, dc->now.clip.top),
                    std::min(clip.right, dc->now.clip.right), std::min(clip.bottom, dc->now.clip.bottom)};
    }
    dc->now.clip = clip;
    dc->now.clipped = true;
    return clip.left < clip.right && clip.top < clip.bottom ? 2 : 1;  // SIMPLEREGION, NULLREGION
}

namespace ui {

bool RecordDrawCall(HDC dc, const char* name, std::vector<long long> numbers) {
    return Record(dc, name, std::move(numbers));
}

std::vector<DrawCall> DrawCalls(HDC dc) {
    Gdi& gdi = TheGdi();
    std::lock_guard guard(gdi.lock);
    return Valid(gdi, dc) != nullptr ? dc->calls : std::vector<DrawCall>();
}

std::vector<DrawCall> DrawItem(HWND control, UINT type, UINT item, UINT state, const RECT& rect,
                               ULONG_PTR data) {
    HDC dc = GetDC(control);
    if (dc == nullptr) {
        return {};
    }
    DRAWITEMSTRUCT draw{
        type, static_cast<UINT>(GetDlgCtrlID(control)), item, ODA_DRAWENTIRE, state, control, dc, rect, data};
    // The send returns only when the parent has finished drawing, so `draw` may live on this
    // stack. The registry lock is not held here, since the handler's drawing calls take it.
    SendMessageW(GetParent(control), WM_DRAWITEM, static_cast<WPARAM>(GetDlgCtrlID(control)),
                 reinterpret_cast<LPARAM>(&draw));
    // Copied out first, because ReleaseDC deletes the context together with its call list.
    std::vector<DrawCall> calls = DrawCalls(dc);
    ReleaseDC(control, dc);
    return calls;
}

}  // namespace ui
