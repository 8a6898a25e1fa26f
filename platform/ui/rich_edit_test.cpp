// The rich edit control: lines, selections, streaming, search, formats and link clicks, each
// through its messages on the test's own thread.
#include "platform/ui/rich_edit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/ui/window.h"

namespace {

// A text handed out piece by piece; `at` is the next unit to give and carries the progress from
// one callback to the next.
struct Source {
    std::u16string text;
    std::size_t at = 0;
};

// Copies as many whole units as fit, rounding the buffer size down to an even number of bytes.
// Once the text is used up it reports 0 bytes, which is what makes the control stop reading.
DWORD ReadSource(std::uintptr_t cookie, BYTE* buffer, LONG size, LONG* read) {
    auto* source = reinterpret_cast<Source*>(cookie);
    const std::size_t left = (source->text.size() - source->at) * 2;
    const std::size_t count = std::min<std::size_t>(left, static_cast<std::size_t>(size) / 2 * 2);
    std::memcpy(buffer, reinterpret_cast<const BYTE*>(source->text.data()) + source->at * 2, count);
    source->at += count / 2;
    *read = static_cast<LONG>(count);
    return 0;
}

// Gives each test a rich edit control under a parent that records the link ranges it is told of.
// The parent's procedure holds `this`, so the window is destroyed in TearDown, before the fixture
// goes.
class RichEditTest : public ::testing::Test {
protected:
    void SetUp() override {
        parent_ = ui::CreateHeadlessWindow(nullptr, 0,
                                           [this](HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
                                               if (message == WM_NOTIFY) {
                                                   const auto* link = reinterpret_cast<const ENLINK*>(lParam);
                                                   if (link->nmhdr.code == EN_LINK) {
                                                       // The range is copied because the ENLINK belongs to
                                                       // the control and lasts only for the call.
                                                       clicks_.push_back(link->chrg);
                                                   }
                                                   return LRESULT{0};
                                               }
                                               return DefWindowProcW(window, message, wParam, lParam);
                                           });
        edit_ = ui::CreateControl(parent_, 1059, ui::ControlKind::kRichEdit);
        ASSERT_NE(edit_, nullptr);
    }
    void TearDown() override { DestroyWindow(parent_); }

    // The source and the stream can be locals, as SendMessageW returns only after the control has
    // finished calling ReadSource.
    LRESULT Stream(std::u16string text, WPARAM format) {
        Source source{std::move(text)};
        EDITSTREAM stream{reinterpret_cast<std::uintptr_t>(&source), 0, ReadSource};
        return SendMessageW(edit_, EM_STREAMIN, format, reinterpret_cast<LPARAM>(&stream));
    }
    void Select(LONG first, LONG last) {
        CHARRANGE range{first, last};
        SendMessageW(edit_, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&range));
    }
    // Reads the control through ReadRichEdit and not WM_GETTEXT, so the stored characters
    // themselves are compared.
    std::u16string Text() const {
        std::vector<ui::RichEditChar> chars;
        EXPECT_TRUE(ui::ReadRichEdit(edit_, &chars));
        std::u16string out;
        for (const auto& c : chars) {
            out.push_back(c.character);
        }
        return out;
    }
    // Passes the range and flags as given and returns the answered position; the range written to
    // chrgText is not looked at.
    LONG FindText(LONG from, LONG to, const char16_t* text, WPARAM flags) {
        FINDTEXTEXW find{{from, to}, reinterpret_cast<LPCWSTR>(text), {}};
        return static_cast<LONG>(SendMessageW(edit_, EM_FINDTEXTEX, flags, reinterpret_cast<LPARAM>(&find)));
    }

    HWND parent_ = nullptr;
    HWND edit_ = nullptr;
    std::vector<CHARRANGE> clicks_;
};

TEST_F(RichEditTest, StreamsPlainTextIntoTheSelectionAndCountsLines) {
    // 14 units go in, the CR LF counted as two, though it is stored as one character.
    EXPECT_EQ(Stream(u"first\nsecond\r\n", SF_TEXT | SF_UNICODE | SFF_SELECTION), 14);
    Select(-1, 0);  // the caret to the end
    Stream(u"third", SF_TEXT | SF_UNICODE | SFF_SELECTION);
    EXPECT_EQ(Text(), u"first\rsecond\rthird");
    EXPECT_EQ(SendMessageW(edit_, EM_GETLINECOUNT, 0, 0), 3);
    struct Case {
        LONG line;
        LRESULT index;
    };
    for (const Case& c : {Case{0, 0}, Case{1, 6}, Case{2, 13}, Case{3, -1}}) {
        EXPECT_EQ(SendMessageW(edit_, EM_LINEINDEX, static_cast<WPARAM>(c.line), 0), c.index) << c.line;
    }
    // Position 7 is inside "second", and the answer is the length of that whole line, not what is
    // left of it.
    EXPECT_EQ(SendMessageW(edit_, EM_LINELENGTH, 7, 0), 6);
    EXPECT_EQ(SendMessageW(edit_, EM_EXLINEFROMCHAR, 0, 12), 1);  // the line break belongs to its line
    EXPECT_EQ(SendMessageW(edit_, EM_EXLINEFROMCHAR, 0, 13), 2);

    // RTF is refused and changes nothing; a stream without SFF_SELECTION replaces everything.
    EXPECT_EQ(Stream(u"{\\rtf1 x}", SF_RTF | SF_UNICODE), 0);
    EXPECT_EQ(Text(), u"first\rsecond\rthird");
    Stream(u"all new", SF_TEXT | SF_UNICODE);
    EXPECT_EQ(Text(), u"all new");
}

TEST_F(RichEditTest, FindsForwardWholeWordsWithCase) {
    // "is" stands at 0, 8 and 21, "IS" at 11; it also occurs inside "this" at 5 and at the start
    // of "island" at 14.
    SetWindowTextW(edit_, reinterpret_cast<LPCWSTR>(u"is this is IS island is"));
    struct Case {
        LONG from;
        LONG to;
        const char16_t* text;
        WPARAM flags;
        LONG found;
    };
    const WPARAM exact = FR_DOWN | FR_WHOLEWORD | FR_MATCHCASE;
    const Case cases[] = {
        {0, -1, u"is", exact, 0},
        {1, -1, u"is", exact, 8},   // "this" holds "is" inside a word
        {9, -1, u"is", exact, 21},  // "IS" differs in case, "island" is a longer word
        {9, -1, u"is", FR_DOWN | FR_WHOLEWORD, 11},
        {9, 20, u"is", exact, -1},                        // the range ends before the last one
        {0, -1, u"is", FR_WHOLEWORD | FR_MATCHCASE, 21},  // backward: the last one
        {0, -1, u"", exact, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindText(c.from, c.to, c.text, c.flags), c.found) << c.from << " " << c.flags;
    }
}

TEST_F(RichEditTest, FormatsReplacesAndReportsLinkClicks) {
    SetWindowTextW(edit_, reinterpret_cast<LPCWSTR>(u"move to folder\rnext line"));
    // "folder" fills positions 8 to 13, and the end of the range is exclusive.
    Select(8, 14);
    CHARFORMATW format{};
    format.cbSize = sizeof format;
    format.dwMask = CFM_LINK | CFM_COLOR;
    format.dwEffects = CFE_LINK;
    format.crTextColor = 255;
    SendMessageW(edit_, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));

    // No click is told before ENM_LINK is asked for.
    POINTL point{};
    // Asking the control for the point keeps the clicks right whatever the character size is.
    // Character 10 is in the middle of the link, so a report of 8 to 14 shows that the run grows
    // both ways.
    SendMessageW(edit_, EM_POSFROMCHAR, reinterpret_cast<WPARAM>(&point), 10);
    EXPECT_EQ(point.x, 10 * kCharAdvance);
    SendMessageW(edit_, WM_LBUTTONDOWN, 0,
                 MAKELPARAM(static_cast<WORD>(point.x), static_cast<WORD>(point.y)));
    EXPECT_TRUE(clicks_.empty());
    SendMessageW(edit_, EM_SETEVENTMASK, 0, ENM_LINK);
    SendMessageW(edit_, WM_LBUTTONDOWN, 0,
                 MAKELPARAM(static_cast<WORD>(point.x), static_cast<WORD>(point.y)));
    // Three units across is at most character 3, inside "move", so it adds no click even with the
    // mask set.
    SendMessageW(edit_, WM_LBUTTONDOWN, 0, MAKELPARAM(3, 0));  // on plain text
    ASSERT_EQ(clicks_.size(), 1u);
    EXPECT_EQ(clicks_[0].cpMin, 8);
    EXPECT_EQ(clicks_[0].cpMax, 14);

    // A replaced selection takes the default format; read-only refuses WM_CLEAR only.
    Select(8, 14);
    // "Archive" is one character longer than "folder", which moves the line break from 14 to 15
    // and the end of the text from 24 to 25.
    SendMessageW(edit_, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(u"Archive"));
    std::vector<ui::RichEditChar> chars;
    ASSERT_TRUE(ui::ReadRichEdit(edit_, &chars));
    EXPECT_EQ(chars[8].effects & CFE_LINK, 0u);
    SendMessageW(edit_, EM_SETOPTIONS, ECOOP_OR, ECO_READONLY);
    // Takes in the break as well as "next line", so clearing it leaves a single line.
    Select(15, 25);
    SendMessageW(edit_, WM_CLEAR, 0, 0);
    EXPECT_EQ(Text(), u"move to Archive\rnext line");
    SendMessageW(edit_, EM_SETREADONLY, FALSE, 0);
    // The refused WM_CLEAR left the selection alone, so the same range is removed now without
    // selecting it again.
    SendMessageW(edit_, WM_CLEAR, 0, 0);
    EXPECT_EQ(Text(), u"move to Archive");

    // An embedded picture is one character carrying its image.
    Select(0, 0);
    // With the caret at 0 nothing is replaced, and the picture becomes the first character.
    ASSERT_TRUE(ui::InsertRichEditPicture(edit_, 168));
    ASSERT_TRUE(ui::ReadRichEdit(edit_, &chars));
    EXPECT_EQ(chars[0].character, WCH_EMBEDDING);
    EXPECT_EQ(chars[0].picture, 168u);
    // The parent holds no rich edit state, so the insertion is turned down.
    EXPECT_FALSE(ui::InsertRichEditPicture(parent_, 168));
}

}  // namespace
