// The link check list's drawing (recorded calls) and the link rich edit control's link
// bookkeeping over the rich edit stand-in, on the test's own thread.
#include "mapi/serverrules/link_controls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/list_controls.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

// Stands in for the dialog that owns the list. It notes the control id of each check-change notice
// in order of arrival, repeats included, so a test can count notices as well as see who sent them;
// the message still goes on to the base class.
class Host : public CWnd {
public:
    Host() { CreateHeadless(nullptr, 0); }
    std::vector<int> checkChanges;

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        // WM_COMMAND packs the notification code into the high word of wParam and the control id
        // into the low word.
        if (message == WM_COMMAND && HIWORD(wParam) == CLBN_CHKCHANGE) {
            checkChanges.push_back(LOWORD(wParam));
        }
        return CWnd::WindowProc(message, wParam, lParam);
    }
};

// What a drawing shows: "text@x:colour" for each text ("_text..." underlined), "bitmap N@x,y",
// "box@x", "focus".
std::vector<std::string> Shown(const std::vector<ui::DrawCall>& calls) {
    std::vector<std::string> out;
    // Colour and underline are states that hold until the next call changes them, so each text is
    // reported with the values last set before it. The start value -1 makes a text drawn before
    // any colour was chosen stand out as ":-1".
    long long colour = -1;
    bool underlined = false;
    // Calls with other names are passed over, so an expectation lists just the parts a user would
    // see.
    for (const ui::DrawCall& call : calls) {
        if (call.name == "TextColor") {
            colour = call.numbers.at(0);
        } else if (call.name == "Underline") {
            underlined = call.numbers.at(0) != 0;
        } else if (call.name == "TextOutW") {
            out.push_back((underlined ? "_" : "") + win32::Utf16ToUtf8(call.text) + "@" +
                          std::to_string(call.numbers.at(0)) + ":" + std::to_string(colour));
        } else if (call.name == "Bitmap") {
            out.push_back("bitmap " + std::to_string(call.numbers.at(0)) + "@" +
                          std::to_string(call.numbers.at(1)) + "," + std::to_string(call.numbers.at(2)));
        } else if (call.name == "CheckBox") {
            out.push_back("box@" + std::to_string(call.numbers.at(0)));
        } else if (call.name == "DrawFocusRect") {
            out.push_back("focus");
        }
    }
    return out;
}

// Draws one item into a 200 by 20 rectangle and returns the calls recorded on its device context.
// With `reflected` the request goes in as the WM_DRAWITEM a parent hands back, which must be
// reported as handled with result 1; otherwise DrawItem is called directly, and in the cases below
// that path shows no box or bitmap.
std::vector<ui::DrawCall> Draw(CFLinkCheckListBox& list, int item, UINT action, UINT state, bool reflected) {
    HDC dc = GetDC(list.m_hWnd);
    DRAWITEMSTRUCT draw{ODT_LISTBOX, 1058, static_cast<UINT>(item), action, state,
                        list.m_hWnd, dc,   RECT{0, 0, 200, 20},     0};
    if (reflected) {
        LRESULT result = 0;
        EXPECT_TRUE(list.OnChildNotify(WM_DRAWITEM, 1058, reinterpret_cast<LPARAM>(&draw), &result));
        EXPECT_EQ(result, 1);
    } else {
        list.DrawItem(draw);
    }
    // The calls are fetched while the device context is still held, before it is released.
    std::vector<ui::DrawCall> calls = ui::DrawCalls(dc);
    ReleaseDC(list.m_hWnd, dc);
    return calls;
}

TEST(LinkCheckListTest, DrawsPlaceholdersAsUnderlinedLinks) {
    Host host;
    const std::string text = std::to_string(GetSysColor(COLOR_WINDOWTEXT));
    const std::string link = std::to_string(GetSysColor(COLOR_HIGHLIGHT));
    const std::string grey = std::to_string(GetSysColor(COLOR_GRAYTEXT));
    // A disabled link is expected in the grey colour XORed with the highlight colour, which keeps
    // it apart from plain grey text.
    const std::string greyLink = std::to_string(GetSysColor(COLOR_GRAYTEXT) ^ GetSysColor(COLOR_HIGHLIGHT));
    struct Case {
        std::u16string item;
        UINT bitmap;
        UINT action;
        UINT state;
        bool reflected;
        std::vector<std::string> shown;
    };
    // The expected x positions are the 2-pixel margin plus one advance for each character already
    // drawn. The angle brackets are not drawn and take no room: in "a <b> c <d>" the text "a "
    // fills two cells, so "b" starts at 2 + 2a, " c " at 2 + 3a and "d" at 2 + 6a.
    const LONG a = kCharAdvance;
    const auto at = [](LONG x) { return std::to_string(x); };
    const std::vector<Case> cases = {
        {u"a <b> c <d>",
         0,
         ODA_DRAWENTIRE,
         0,
         false,
         {"a @2:" + text, "_b@" + at(2 + 2 * a) + ":" + link, " c @" + at(2 + 3 * a) + ":" + text,
          "_d@" + at(2 + 6 * a) + ":" + link}},
        {u"no links here", 0, ODA_DRAWENTIRE, 0, false, {"no links here@2:" + text}},
        // A "<" never closed is shown as it stands.
        {u"x <open", 0, ODA_DRAWENTIRE, 0, false, {"x <open@2:" + text}},
        {u"<b> c",
         0,
         ODA_DRAWENTIRE,
         ODS_DISABLED,
         false,
         {"_b@2:" + greyLink, " c@" + at(2 + a) + ":" + grey}},
        {u"t", 0, ODA_FOCUS, ODS_SELECTED, false, {"t@2:" + text, "focus"}},
        {u"t", 0, ODA_FOCUS, 0, false, {"t@2:" + text}},
        // The bitmap in a small-icon square centred in the 20-pixel item, the text after it.
        {u"t",
         167,
         ODA_DRAWENTIRE,
         0,
         true,
         {"bitmap 167@0," + at((20 - GetSystemMetrics(SM_CYSMICON)) / 2),
          "t@" + at(GetSystemMetrics(SM_CXSMICON) + 2 + 2) + ":" + text}},
        {u"t", 0, ODA_DRAWENTIRE, 0, true, {"box@0", "t@" + at(13 + 2 + 2) + ":" + text}},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh list, since the bitmap is fixed at construction. Detach gives the
        // handle up before DestroyWindow, so the wrapper is not left holding a destroyed window.
        CFLinkCheckListBox list(c.bitmap);
        list.Attach(ui::CreateControl(host.m_hWnd, 1058, ui::ControlKind::kListBox));
        list.AddString(c.item);
        EXPECT_EQ(Shown(Draw(list, 0, c.action, c.state, c.reflected)), c.shown)
            << win32::Utf16ToUtf8(c.item);
        DestroyWindow(list.Detach());
    }
}

TEST(LinkCheckListTest, AClickOnTheBoxSelectsTurnsOverAndTellsTheParent) {
    Host host;
    CFLinkCheckListBox list(167);
    list.Attach(ui::CreateControl(host.m_hWnd, 1040, ui::ControlKind::kListBox));
    list.AddString(u"first");
    list.AddString(u"second");
    // Two clicks turn the box on and off again, so the check ends at 0 while the parent has heard
    // twice. Index 2 lies past the two items: that click is refused, and neither the selection nor
    // the notice count changes.
    ASSERT_TRUE(list.ClickCheckBox(1));
    ASSERT_TRUE(list.ClickCheckBox(1));
    EXPECT_FALSE(list.ClickCheckBox(2));
    EXPECT_EQ(list.GetCurSel(), 1);
    EXPECT_EQ(list.GetCheck(1), 0);
    EXPECT_EQ(host.checkChanges, (std::vector<int>{1040, 1040}));
    // Starting from 5 shows that the 0 was really written by the handler. A reflected WM_COMMAND,
    // by contrast, is reported as not handled.
    LRESULT result = 5;
    EXPECT_TRUE(list.OnChildNotify(WM_COMPAREITEM, 1040, 0, &result));
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(list.OnChildNotify(WM_COMMAND, 1040, 0, &result));
}

// The host is declared before the edit control, so it is built first and destroyed last; the
// control's parent exists for as long as the wrapper does.
class LinkRichEditTest : public ::testing::Test {
protected:
    void SetUp() override { edit_.Attach(ui::CreateControl(host_.m_hWnd, 1059, ui::ControlKind::kRichEdit)); }

    // The links as "start+length".
    std::vector<std::string> Links() const {
        std::vector<std::string> out;
        for (const auto& link : edit_.Links()) {
            out.push_back(std::to_string(link->start) + "+" + std::to_string(link->length));
        }
        return out;
    }
    // The effects and colour of character `at`.
    ui::RichEditChar At(int at) const {
        // A position outside the text gives a default character instead of reading past the end; a
        // negative one becomes a huge unsigned index and is caught by the same comparison.
        std::vector<ui::RichEditChar> chars;
        EXPECT_TRUE(ui::ReadRichEdit(edit_.m_hWnd, &chars));
        return static_cast<std::size_t>(at) < chars.size() ? chars[static_cast<std::size_t>(at)]
                                                           : ui::RichEditChar{};
    }

    Host host_;
    CLinkRichEditCtrl edit_;
};

TEST_F(LinkRichEditTest, AddsTheFirstWholeWordOccurrenceAndMovesTheRange) {
    // The characters are counted from 0 with the break as one: "is" stands at 0, 6 and 15, "it" at
    // 3, the break at 8 and "value" at 9. A hit moves cpMin to its end (2, then 8), so the next
    // search goes on from there; a miss leaves the range as it was.
    edit_.AppendText(u"is it is\nvalue is");
    CHARRANGE range{0, 8};
    edit_.AddLink(25, 9, 1, u"is", range, 1, kLinkValue);
    EXPECT_EQ(range.cpMin, 2);
    edit_.AddLink(25, 0, 0, u"is", range, 1, kLinkNoValue);  // the second, after the first
    EXPECT_EQ(range.cpMin, 8);
    edit_.AddLink(25, 0, 0, u"value", range, 1, kLinkNoValue);  // past the range: none
    EXPECT_EQ(range.cpMin, 8);
    CHARRANGE whole{0, -1};
    edit_.AddLink(26, 0, 0, u"is", whole, 3, kLinkNoValue);  // the third occurrence
    EXPECT_EQ(Links(), (std::vector<std::string>{"0+2", "6+2", "15+2"}));
    EXPECT_EQ(At(0).effects & CFE_LINK, CFE_LINK);
    EXPECT_EQ(At(0).colour, kLinkValue);
    EXPECT_EQ(At(2).effects & CFE_LINK, 0u);
    // FindLink answers to the first character of a link. Position 7 is inside the link "6+2" and
    // still finds none, so callers have to pass a link's start.
    EXPECT_EQ(edit_.FindLink(6)->kind, 25);
    EXPECT_EQ(edit_.FindLink(7), nullptr);
}

TEST_F(LinkRichEditTest, DeletingALineDropsItsLinksAndMovesTheLaterOnesBack) {
    edit_.AppendTexts({u"zero a\n", u"", u"one b\n", u"two c\n", u"three d"});
    EXPECT_EQ(edit_.Lines(), (std::vector<std::u16string>{u"zero a", u"one b", u"two c", u"three d"}));
    CHARRANGE range{0, -1};
    // One range serves all the words: each hit moves its start, so the words must be given in the
    // order of the text. An end of -1 reaches to the end of the text.
    for (const char16_t* word : {u"a", u"one", u"b", u"two", u"c", u"d"}) {
        edit_.AddLink(25, 0, 0, word, range, 1, kLinkNoValue);
    }
    EXPECT_EQ(Links(), (std::vector<std::string>{"5+1", "7+3", "11+1", "13+3", "17+1", "25+1"}));
    // The line covers positions 7 to 12, so the links at 7 and 11 go and the later ones move back
    // by 6: 13 to 7, 17 to 11 and 25 to 19.
    edit_.DeleteLine(1);  // "one b": 5 characters and the break
    EXPECT_EQ(edit_.Lines(), (std::vector<std::u16string>{u"zero a", u"two c", u"three d"}));
    // A link at the very start of the next line stays, moved back to where that line now starts.
    EXPECT_EQ(Links(), (std::vector<std::string>{"5+1", "7+3", "11+1", "19+1"}));
    EXPECT_EQ(edit_.SendMessage(EM_GETOPTIONS) & ECO_READONLY, ECO_READONLY);  // read-only again
    edit_.DeleteLine(7);                                                       // no such line: nothing
    EXPECT_EQ(edit_.Lines().size(), 3u);
}

TEST_F(LinkRichEditTest, ReplacingALinkTextMovesTheLaterLinksByTheDifference) {
    edit_.AppendText(u"is under value\nsecond");
    CHARRANGE range{0, -1};
    edit_.AddLink(31, 19, 1, u"under", range, 1, kLinkValue);
    edit_.AddLink(31, 0, 0, u"value", range, 1, kLinkNoValue);
    edit_.AddLink(31, 0, 0, u"second", range, 1, kLinkNoValue);
    // "under" has 5 characters and "over all" 8, so the links behind it move by 3: 9 to 12 and 15
    // to 18. The link itself grows to 3+8, which makes character 10 its last one.
    edit_.ReplaceLinkText(u"over all", edit_.FindLink(3), kLinkNoValue);
    EXPECT_EQ(edit_.Lines().front(), u"is over all value");
    EXPECT_EQ(Links(), (std::vector<std::string>{"3+8", "12+5", "18+6"}));
    EXPECT_EQ(At(10).effects & CFE_LINK, CFE_LINK);
    EXPECT_EQ(At(10).colour, kLinkNoValue);
}

TEST_F(LinkRichEditTest, MarkLinksColoursByValueOrShowsThemInactive) {
    edit_.AppendText(u"one two three");
    CHARRANGE range{0, -1};
    edit_.AddLink(25, 0, 0, u"one", range, 1, kLinkNoValue);
    // This link is given value 1 but the no-value colour, so the colour seen after
    // MarkLinks(false) can come just from the stored value.
    edit_.AddLink(25, 0, 1, u"two", range, 1, kLinkNoValue);
    edit_.AddLink(25, 0, 0, u"three", range, 1, kLinkNoValue);
    EXPECT_EQ(edit_.MarkLinks(false), 1);
    EXPECT_EQ(At(0).colour, kLinkNoValue);
    EXPECT_EQ(At(4).colour, kLinkValue);
    EXPECT_EQ(At(8).colour, kLinkNoValue);
    // Inactive links lose CFE_LINK and keep the underline: they still look like links, but the
    // control sends no EN_LINK for them.
    EXPECT_EQ(edit_.MarkLinks(true), 0);
    for (const int at : {0, 4, 8}) {
        EXPECT_EQ(At(at).colour, kLinkInactive);
        EXPECT_EQ(At(at).effects & (CFE_LINK | CFE_UNDERLINE), CFE_UNDERLINE);
    }
    edit_.Clear();
    EXPECT_TRUE(edit_.Links().empty());
    EXPECT_EQ(edit_.Text(), u"");
}

}  // namespace
}  // namespace sorvan
