/*
 * Keeps a rich edit control's text as a flat array of formatted characters and answers window
 * messages from it. Each control has one RichEditState, shared by its window procedure and the
 * window's data slot, so that messages and the outside functions ReadRichEdit and
 * InsertRichEditPicture reach the same text under the same lock. Edits go through
 * ReplaceSelection, which relies on the selection lying inside the text. Lines are not stored:
 * they are counted from the carriage returns whenever asked for, so incoming text has to pass
 * through Paragraphs first.
 */
#include "platform/ui/rich_edit.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/ui/window_data.h"

namespace {

// The window data key of the state. StateOf casts what it finds here without a check, so nothing
// of another type may be stored under it.
constexpr int kRichEditData = 40;
constexpr COLORREF kDefaultColour = 0;  // the window text's colour
constexpr std::size_t kStreamPiece = 4096;

struct RichEditState {
    // Guards the fields below. It is not recursive, so code that may send this control a message
    // has to run with it released.
    std::mutex lock;
    std::vector<ui::RichEditChar> text;
    // Between messages 0 <= selMin <= selMax <= Length holds; equal ends are a caret.
    // ReplaceSelection and ApplyFormat index the text by these without checking.
    LONG selMin = 0;
    LONG selMax = 0;
    DWORD eventMask = 0;
    DWORD options = 0;
};

LONG Length(const RichEditState& state) {
    return static_cast<LONG>(state.text.size());
}

LONG Clamp(const RichEditState& state, LONG position) {
    return std::clamp<LONG>(position, 0, Length(state));
}

// Line feeds and CR LF pairs become one carriage return each.
std::u16string Paragraphs(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only the CR of a pair is skipped; its LF then becomes the CR on the next turn.
        // "a\r\nb\nc" gives "a\rb\rc", and a lone CR stays as it is.
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
            continue;
        }
        out.push_back(text[i] == u'\n' ? u'\r' : text[i]);
    }
    return out;
}

// Takes positions as a caller sends them and stores an ordered, clamped pair. With 10 characters,
// (4, -1) selects 4 to 10 and (12, 6) selects 6 to 10.
void SetSelection(RichEditState& state, LONG first, LONG last) {
    if (first == 0 && last == -1) {
        state.selMin = 0;
        state.selMax = Length(state);
        return;
    }
    if (first < 0) {
        // No selection: the caret at the end.
        state.selMin = state.selMax = Length(state);
        return;
    }
    if (last < 0) {
        last = Length(state);
    }
    first = Clamp(state, first);
    last = Clamp(state, last);
    state.selMin = std::min(first, last);
    state.selMax = std::max(first, last);
}

// Puts `text` in place of the selection, in the default format; the caret after it.
void ReplaceSelection(RichEditState& state, std::u16string_view text, UINT picture = 0) {
    const auto begin = state.text.begin();
    state.text.erase(begin + state.selMin, begin + state.selMax);
    std::vector<ui::RichEditChar> added;
    added.reserve(text.size());
    for (const char16_t c : text) {
        added.push_back({c, 0, kDefaultColour, picture});
    }
    // begin() is fetched anew because the erase invalidates iterators from the first erased
    // character on, which includes the old one when selMin is 0.
    state.text.insert(state.text.begin() + state.selMin, added.begin(), added.end());
    state.selMin += static_cast<LONG>(added.size());
    state.selMax = state.selMin;
}

std::u16string PlainText(const RichEditState& state) {
    std::u16string out;
    out.reserve(state.text.size());
    for (const auto& c : state.text) {
        out.push_back(c.character);
    }
    return out;
}

// One more than the carriage returns, so an empty text has one line and a text ending in a CR has
// an empty last line.
LONG LineCount(const RichEditState& state) {
    return 1 +
           static_cast<LONG>(std::count_if(state.text.begin(), state.text.end(),
                                           [](const ui::RichEditChar& c) { return c.character == u'\r'; }));
}

LONG LineFromChar(const RichEditState& state, LONG position) {
    position = Clamp(state, position);
    return static_cast<LONG>(std::count_if(state.text.begin(), state.text.begin() + position,
                                           [](const ui::RichEditChar& c) { return c.character == u'\r'; }));
}

// The first character of `line`, -1 past the last line.
LONG LineIndex(const RichEditState& state, LONG line) {
    if (line < 0) {
        return -1;
    }
    LONG at = 0;
    for (LONG seen = 0; seen < line; ++seen) {
        while (at < Length(state) && state.text[static_cast<std::size_t>(at)].character != u'\r') {
            ++at;
        }
        if (at == Length(state)) {
            return -1;
        }
        ++at;
    }
    return at;
}

LONG LineLength(const RichEditState& state, LONG position) {
    // LineFromChar clamps the position and names a line that exists, so the start is never -1
    // here. The CR is not counted in the length.
    const LONG start = LineIndex(state, LineFromChar(state, position));
    LONG end = start;
    while (end < Length(state) && state.text[static_cast<std::size_t>(end)].character != u'\r') {
        ++end;
    }
    return end - start;
}

// Decides word edges for FR_WHOLEWORD. From U+00C0 up a unit counts as part of a word unless it is
// listed here; the embedding character is listed so that a picture beside a word does not hide the
// match.
bool IsWordChar(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' ||
           (c >= 0x00C0 && c != WCH_EMBEDDING && c != 0x00D7 && c != 0x00F7 && c != 0x2028 && c != 0x2029 &&
            c != 0x3000 && c != 0xFEFF);
}

// Folds A to Z only; accented and other letters still have to match exactly without FR_MATCHCASE.
char16_t Folded(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// Tries each start in the range with `matches`, from the near end in the direction asked for, and
// stops at the first hit.
LRESULT Find(const RichEditState& state, WPARAM flags, FINDTEXTEXW* find) {
    if (find == nullptr || find->lpstrText == nullptr) {
        return -1;
    }
    const std::u16string_view wanted(reinterpret_cast<const char16_t*>(find->lpstrText));
    // Set before the remaining exits, so a failed search leaves -1, -1 and not an older match.
    find->chrgText = {-1, -1};
    const LONG from = Clamp(state, find->chrg.cpMin);
    const LONG to = find->chrg.cpMax < 0 ? Length(state) : Clamp(state, find->chrg.cpMax);
    const LONG size = static_cast<LONG>(wanted.size());
    // The difference is also too small when the range is reversed or empty, so the loop below has
    // at least one start to try.
    if (size == 0 || to - from < size) {
        return -1;
    }
    const auto matches = [&](LONG at) {
        for (LONG i = 0; i < size; ++i) {
            const char16_t have = state.text[static_cast<std::size_t>(at + i)].character;
            const char16_t want = wanted[static_cast<std::size_t>(i)];
            if ((flags & FR_MATCHCASE) != 0 ? have != want : Folded(have) != Folded(want)) {
                return false;
            }
        }
        // The neighbours are read from the whole text, not just the searched range, so a range
        // starting inside "this" does not make its "is" a word. A side of the wanted text that is
        // not a word character needs no edge there.
        if ((flags & FR_WHOLEWORD) != 0) {
            const bool before = at > 0 &&
                                IsWordChar(state.text[static_cast<std::size_t>(at - 1)].character) &&
                                IsWordChar(wanted.front());
            const bool after = at + size < Length(state) &&
                               IsWordChar(state.text[static_cast<std::size_t>(at + size)].character) &&
                               IsWordChar(wanted.back());
            if (before || after) {
                return false;
            }
        }
        return true;
    };
    const bool down = (flags & FR_DOWN) != 0;
    for (LONG i = 0; i <= to - from - size; ++i) {
        // Going backward the first start is the last that fits: with `to` 23 and size 2 it is 21,
        // then 20, down to `from`.
        const LONG at = down ? from + i : to - size - i;
        if (matches(at)) {
            find->chrgText = {at, at + size};
            return at;
        }
    }
    return -1;
}

// Changes only what the mask names: a bold character (1) given mask and effects CFE_LINK (0x20)
// ends as 0x21. With a bare caret and no SCF_ALL the loop does not run, and no format is kept for
// text typed later.
void ApplyFormat(RichEditState& state, WPARAM scope, const CHARFORMATW& format) {
    const LONG first = (scope & SCF_ALL) != 0 ? 0 : state.selMin;
    const LONG last = (scope & SCF_ALL) != 0 ? Length(state) : state.selMax;
    // CFM_COLOR is left out because its bit is CFE_AUTOCOLOR among the effects; colour is handled
    // apart and never enters a character's effects.
    constexpr DWORD kEffects =
        CFM_BOLD | CFM_ITALIC | CFM_UNDERLINE | CFM_STRIKEOUT | CFM_PROTECTED | CFM_LINK;
    const DWORD mask = format.dwMask & kEffects;
    for (LONG i = first; i < last; ++i) {
        ui::RichEditChar& c = state.text[static_cast<std::size_t>(i)];
        c.effects = (c.effects & ~mask) | (format.dwEffects & mask);
        if ((format.dwMask & CFM_COLOR) != 0) {
            c.colour = (format.dwEffects & CFE_AUTOCOLOR) != 0 ? kDefaultColour : format.crTextColor;
        }
    }
}

// Reads the stream's bytes as UTF-16 (an odd last byte is dropped); false when the callback fails.
bool ReadStream(EDITSTREAM& stream, std::u16string* text) {
    // Bytes are gathered from the whole stream before decoding, so a callback may end a piece in
    // the middle of a UTF-16 unit.
    std::string bytes;
    BYTE piece[kStreamPiece];
    for (;;) {
        LONG read = 0;
        if (stream.pfnCallback(stream.dwCookie, piece, static_cast<LONG>(sizeof piece), &read) != 0) {
            stream.dwError = 1;
            return false;
        }
        // Zero bytes, or a negative count, ends the stream.
        if (read <= 0) {
            break;
        }
        // A callback that reports more than the buffer holds must not make the append read past
        // `piece`.
        bytes.append(reinterpret_cast<const char*>(piece),
                     static_cast<std::size_t>(std::min<LONG>(read, sizeof piece)));
    }
    text->clear();
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // Low byte first: 0x41, 0x00 gives "A". The casts to unsigned char keep bytes from 0x80 up
        // from being sign-extended into the other half.
        text->push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                              (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return true;
}

// The run of link characters around `position`.
CHARRANGE LinkRun(const RichEditState& state, LONG position) {
    LONG first = position;
    LONG last = position + 1;
    while (first > 0 && (state.text[static_cast<std::size_t>(first - 1)].effects & CFE_LINK) != 0) {
        --first;
    }
    while (last < Length(state) && (state.text[static_cast<std::size_t>(last)].effects & CFE_LINK) != 0) {
        ++last;
    }
    return {first, last};
}

POINTL PositionOf(const RichEditState& state, LONG position) {
    position = Clamp(state, position);
    const LONG line = LineFromChar(state, position);
    return {(position - LineIndex(state, line)) * kCharAdvance, line * kCharHeight};
}

// The character at a point: the nearest on the line, the line's end past its last character.
LONG CharAt(const RichEditState& state, POINTL point) {
    // Points above the first line or below the last count as on that line.
    const LONG line = std::clamp<LONG>(point.y < 0 ? 0 : point.y / kCharHeight, 0, LineCount(state) - 1);
    const LONG start = LineIndex(state, line);
    const LONG column = point.x < 0 ? 0 : point.x / kCharAdvance;
    // Past the end of a line this is its CR, and on the last line Length itself, so callers must
    // check before indexing.
    return start + std::min(column, LineLength(state, start));
}

// Handles one message with the state locked. The lock is released early where control passes to
// outside code: the stream callback, the parent's notification and DefWindowProcW.
LRESULT Procedure(const std::shared_ptr<RichEditState>& shared, HWND self, UINT message, WPARAM wParam,
                  LPARAM lParam) {
    RichEditState& state = *shared;
    std::unique_lock guard(state.lock);
    switch (message) {
        case WM_SETTEXT: {
            // The selection is reset along with the text, because ReplaceSelection would otherwise
            // erase a range that no longer exists.
            state.text.clear();
            state.selMin = state.selMax = 0;
            const auto* text = reinterpret_cast<const char16_t*>(lParam);
            ReplaceSelection(state, Paragraphs(text != nullptr ? std::u16string_view(text) : u""));
            // ReplaceSelection leaves the caret after the new text; a freshly set text starts with
            // it at 0.
            state.selMin = state.selMax = 0;
            return TRUE;
        }
        case WM_GETTEXTLENGTH:
            return Length(state);
        case WM_GETTEXT: {
            if (wParam == 0 || lParam == 0) {
                return 0;
            }
            const std::u16string text = PlainText(state);
            // wParam counts the buffer in characters including the terminator, so 4 on "first"
            // copies "fir" and answers 3. The zero refused above would wrap around here.
            const std::size_t count = std::min<std::size_t>(text.size(), wParam - 1);
            auto* out = reinterpret_cast<char16_t*>(lParam);
            std::copy_n(text.begin(), count, out);
            out[count] = 0;
            return static_cast<LRESULT>(count);
        }
        case EM_GETLINECOUNT:
            return LineCount(state);
        case EM_LINEINDEX:
            // The cast to LONG recognises -1 whether it arrived as a 32-bit or a 64-bit value.
            return LineIndex(state, static_cast<LONG>(wParam) == -1 ? LineFromChar(state, state.selMin)
                                                                    : static_cast<LONG>(wParam));
        case EM_LINELENGTH:
            return LineLength(state,
                              static_cast<LONG>(wParam) == -1 ? state.selMin : static_cast<LONG>(wParam));
        case EM_LINEFROMCHAR:
            return LineFromChar(state,
                                static_cast<LONG>(wParam) == -1 ? state.selMin : static_cast<LONG>(wParam));
        case EM_EXLINEFROMCHAR:
            return LineFromChar(state, static_cast<LONG>(lParam));
        case EM_EXSETSEL: {
            const auto* range = reinterpret_cast<const CHARRANGE*>(lParam);
            if (range != nullptr) {
                SetSelection(state, range->cpMin, range->cpMax);
            }
            return state.selMax;
        }
        case EM_SETSEL:
            SetSelection(state, static_cast<LONG>(wParam), static_cast<LONG>(lParam));
            return 0;
        case EM_EXGETSEL: {
            if (auto* range = reinterpret_cast<CHARRANGE*>(lParam)) {
                *range = {state.selMin, state.selMax};
            }
            return 0;
        }
        case EM_GETSEL:
            if (auto* first = reinterpret_cast<DWORD*>(wParam)) {
                *first = static_cast<DWORD>(state.selMin);
            }
            if (auto* last = reinterpret_cast<DWORD*>(lParam)) {
                *last = static_cast<DWORD>(state.selMax);
            }
            // The packed answer keeps only 16 bits of each end; positions past 65535 come whole
            // only through the pointers.
            return MAKELPARAM(static_cast<WORD>(state.selMin), static_cast<WORD>(state.selMax));
        case EM_REPLACESEL: {
            const auto* text = reinterpret_cast<const char16_t*>(lParam);
            ReplaceSelection(state, Paragraphs(text != nullptr ? std::u16string_view(text) : u""));
            return 0;
        }
        case WM_CLEAR:
            // The only edit that consults ECO_READONLY: EM_REPLACESEL, EM_STREAMIN and WM_SETTEXT
            // still change a read-only control.
            if ((state.options & ECO_READONLY) == 0) {
                ReplaceSelection(state, u"");
            }
            return 0;
        case EM_STREAMIN: {
            auto* stream = reinterpret_cast<EDITSTREAM*>(lParam);
            if (stream == nullptr || stream->pfnCallback == nullptr) {
                return 0;
            }
            // Both the text and the Unicode bit are needed, so SF_TEXT alone is refused too.
            if ((wParam & SF_RTF) != 0 || (wParam & (SF_TEXT | SF_UNICODE)) != (SF_TEXT | SF_UNICODE)) {
                std::fprintf(stderr,
                             "rich edit: only Unicode plain text is streamed in; format 0x%lx refused\n",
                             static_cast<unsigned long>(wParam));
                stream->dwError = static_cast<DWORD>(-1);
                return 0;
            }
            // The caller's callback runs without the control's lock: it may ask the control.
            guard.unlock();
            std::u16string text;
            const bool read = ReadStream(*stream, &text);
            // The text and selection may have changed while the lock was free. Nothing read before
            // it is used below, and the selection replaced is the one in force now.
            guard.lock();
            // The failed stream's bytes are dropped and the control keeps its text.
            if (!read) {
                return 0;
            }
            if ((wParam & SFF_SELECTION) == 0) {
                SetSelection(state, 0, -1);
            }
            const std::u16string paragraphs = Paragraphs(text);
            ReplaceSelection(state, paragraphs);
            // Counts the units read, before line ends are joined: "first\nsecond\r\n" answers 14
            // and stores 13 characters.
            return static_cast<LRESULT>(text.size());
        }
        case EM_SETCHARFORMAT: {
            const auto* format = reinterpret_cast<const CHARFORMATW*>(lParam);
            if (format == nullptr) {
                return 0;
            }
            ApplyFormat(state, wParam, *format);
            return TRUE;
        }
        case EM_GETCHARFORMAT: {
            auto* format = reinterpret_cast<CHARFORMATW*>(lParam);
            if (format == nullptr) {
                return 0;
            }
            // With the caret at the end there is no character to ask, so the default format is
            // reported.
            const ui::RichEditChar first = state.selMin < Length(state)
                                               ? state.text[static_cast<std::size_t>(state.selMin)]
                                               : ui::RichEditChar{};
            format->dwMask =
                CFM_BOLD | CFM_ITALIC | CFM_UNDERLINE | CFM_STRIKEOUT | CFM_PROTECTED | CFM_LINK | CFM_COLOR;
            format->dwEffects = first.effects;
            format->crTextColor = first.colour;
            return static_cast<LRESULT>(format->dwMask);
        }
        case EM_FINDTEXTEX:
        case EM_FINDTEXTEXW:
            return Find(state, wParam, reinterpret_cast<FINDTEXTEXW*>(lParam));
        case EM_SETEVENTMASK: {
            const DWORD old = state.eventMask;
            state.eventMask = static_cast<DWORD>(lParam);
            return old;
        }
        case EM_GETEVENTMASK:
            return state.eventMask;
        case EM_SETOPTIONS: {
            const auto options = static_cast<DWORD>(lParam);
            switch (wParam) {
                case ECOOP_SET:
                    state.options = options;
                    break;
                case ECOOP_OR:
                    state.options |= options;
                    break;
                case ECOOP_AND:
                    state.options &= options;
                    break;
                case ECOOP_XOR:
                    state.options ^= options;
                    break;
                default:
                    break;
            }
            return state.options;
        }
        case EM_GETOPTIONS:
            return state.options;
        case EM_SETREADONLY:
            state.options = wParam != 0 ? (state.options | ECO_READONLY) : (state.options & ~ECO_READONLY);
            return TRUE;
        case EM_POSFROMCHAR: {
            if (auto* point = reinterpret_cast<POINTL*>(wParam)) {
                *point = PositionOf(state, static_cast<LONG>(lParam));
            }
            return 0;
        }
        case EM_CHARFROMPOS: {
            const auto* point = reinterpret_cast<const POINTL*>(lParam);
            return point != nullptr ? CharAt(state, *point) : 0;
        }
        case WM_LBUTTONDOWN: {
            // The halves are signed: a point left of or above the control arrives as 0xFFFF for
            // -1, and CharAt takes it as 0.
            const POINTL point{static_cast<short>(LOWORD(static_cast<std::uintptr_t>(lParam))),
                               static_cast<short>(HIWORD(static_cast<std::uintptr_t>(lParam)))};
            const LONG at = CharAt(state, point);
            if ((state.eventMask & ENM_LINK) == 0 || at >= Length(state) ||
                (state.text[static_cast<std::size_t>(at)].effects & CFE_LINK) == 0) {
                return 0;
            }
            // Filled in while the lock is held, since LinkRun reads the text. It lives on this
            // stack frame, so the parent must copy what it wants to keep past the notification.
            ENLINK link{};
            link.nmhdr = {self, static_cast<UINT_PTR>(GetDlgCtrlID(self)), EN_LINK};
            link.msg = message;
            link.wParam = wParam;
            link.lParam = lParam;
            link.chrg = LinkRun(state, at);
            guard.unlock();
            if (HWND parent = GetParent(self)) {
                SendMessageW(parent, WM_NOTIFY, link.nmhdr.idFrom, reinterpret_cast<LPARAM>(&link));
            }
            return 0;
        }
        default:
            // DefWindowProcW may send this window further messages, which would block on a held
            // lock.
            guard.unlock();
            return DefWindowProcW(self, message, wParam, lParam);
    }
}

// Null for a window with nothing stored under the key, which is how the functions below tell other
// windows apart.
std::shared_ptr<RichEditState> StateOf(HWND control) {
    return std::static_pointer_cast<RichEditState>(ui::detail::GetWindowData(control, kRichEditData));
}

}  // namespace

namespace ui {

namespace detail {

HWND CreateRichEdit(HWND parent, int id) {
    // Owned by both the procedure's lambda and the window data; the second lets StateOf find it
    // outside a message.
    auto state = std::make_shared<RichEditState>();
    HWND control =
        CreateHeadlessWindow(parent, id, [state](HWND self, UINT message, WPARAM wParam, LPARAM lParam) {
            return Procedure(state, self, message, wParam, lParam);
        });
    if (control != nullptr) {
        SetWindowData(control, kRichEditData, state);
    }
    return control;
}

}  // namespace detail

bool ReadRichEdit(HWND control, std::vector<RichEditChar>* characters) {
    const auto state = StateOf(control);
    if (!state) {
        return false;
    }
    // Taken on the caller's thread, so the copy shows the text between two edits, never halfway
    // through one.
    std::lock_guard guard(state->lock);
    *characters = state->text;
    return true;
}

bool InsertRichEditPicture(HWND control, UINT bitmapId) {
    const auto state = StateOf(control);
    if (!state) {
        return false;
    }
    std::lock_guard guard(state->lock);
    ReplaceSelection(*state, std::u16string(1, WCH_EMBEDDING), bitmapId);
    return true;
}

}  // namespace ui
