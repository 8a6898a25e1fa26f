// The rule editor's pages driven directly on the test's thread (the editor that holds them is
// a plain window here): the check lists, the descriptions and their links, clicks on links and
// images, the match mode and enabled boxes; the parameter dialogs a click opens are worked by the
// scripted user from a thread of its own. The validators as tables.
#include "mapi/serverrules/rule_pages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "mapi/managepermissions/dialog_texts.h"
#include "mapi/serverrules/blacklist_dlg.h"
#include "mapi/serverrules/link_dialogs.h"
#include "platform/outlook/stand_in.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/message_box.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using namespace std::chrono_literals;

// Sends window messages to a rule page built over a real ServerRule, then checks the rule, the
// description's text and the link offsets against one another. The rule is declared before its
// page because the page keeps a reference to it. A click that opens a modal dialog holds the
// test's thread until the dialog closes, so WithUser runs the scripted answers on a second thread
// and joins it before results are read. Message boxes that tests expect are caught by Boxes, so a
// refused entry needs no one to dismiss it. The link dialog tests at the end run dialogs and
// validators without a page.
class Editor : public CWnd {
public:
    Editor() { CreateHeadless(nullptr, 0); }
};

// Message boxes as "caption|text", answered OK.
class Boxes {
public:
    // The policy captures this, so the object must stay in place until its destructor puts the
    // previous policy back. Returning IDOK lets the code that asked carry on at once, with the
    // request kept in the list.
    Boxes() {
        previous_ = ui::SetMessageBoxPolicy([this](const ui::MessageBoxRequest& request) {
            shown.push_back(win32::Utf16ToUtf8(request.caption) + "|" + win32::Utf16ToUtf8(request.text));
            return IDOK;
        });
    }
    ~Boxes() { ui::SetMessageBoxPolicy(previous_); }
    // In the order the boxes were asked for. The tests read it after WithUser has returned, when
    // the dialog work is over.
    std::vector<std::string> shown;

private:
    ui::MessageBoxPolicy previous_;
};

// Runs `act` here while `user` works the dialogs it opens from a thread of its own.
void WithUser(const std::function<void()>& act, const std::function<void()>& user) {
    // The user's thread must start first: act() may not return until a dialog is closed, and this
    // thread is the one that closes it.
    std::thread person(user);
    act();
    // The lambdas hold references to the caller's locals, so the thread has to end before this
    // returns. An ASSERT that fails inside a lambda leaves that lambda alone; the test body still
    // goes on after the join.
    person.join();
}

// The scripted user's dialog `templateId`; null (and a failure) when it does not come.
HWND Dialog(UINT templateId) {
    // The wait is needed because the dialog is opened by the other thread at some later moment.
    // Callers check the result for null again with an ASSERT, as the EXPECT here records the
    // failure but doesn't stop them.
    const HWND dialog = ui::test::WaitForDialog(static_cast<int>(templateId), 20s);
    EXPECT_NE(dialog, nullptr) << templateId;
    return dialog;
}

// For an OK that is expected to be accepted: a refused one leaves the dialog open and the wait for
// its end fails. Refusals press IDOK directly instead.
void Confirm(HWND dialog) {
    ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
    EXPECT_TRUE(ui::test::WaitForWindowGone(dialog, 10s));
}

// A click of the mouse on character `position` of the description.
void Click(CLinkRichEditCtrl& description, int position) {
    POINTL point{};
    // A rich edit control writes the point through wParam and takes the character index in lParam.
    // The point is in client coordinates, which is what WM_LBUTTONDOWN expects, so it needs no
    // conversion.
    description.SendMessage(EM_POSFROMCHAR, reinterpret_cast<WPARAM>(&point), position);
    // SendMessage returns after the click has been handled, so a caller may check the rule on its
    // next statement; for the same reason a click that opens a dialog must run inside WithUser.
    description.SendMessage(WM_LBUTTONDOWN, 0,
                            MAKELPARAM(static_cast<WORD>(point.x), static_cast<WORD>(point.y)));
}

// The links as "kind/code/value@start+length".
std::vector<std::string> Links(const CLinkRichEditCtrl& description) {
    // Keeps the order of the control's own list, which the tests index: an element's first
    // parameter, then its second, then those of the next element.
    std::vector<std::string> out;
    for (const auto& link : description.Links()) {
        out.push_back(std::to_string(link->kind) + "/" + std::to_string(link->code) + "/" +
                      std::to_string(link->value) + "@" + std::to_string(link->start) + "+" +
                      std::to_string(link->length));
    }
    return out;
}

// Looks an item up by its text because types without a list text leave gaps: type 5 is item 3, not
// item 4. Returns the first match, or -1 when there is none.
int ItemOf(CFLinkCheckListBox& list, const std::u16string& text) {
    for (int i = 0; i < list.GetCount(); ++i) {
        if (list.GetText(i) == text) {
            return i;
        }
    }
    return -1;
}

std::u16string Image() {
    // An embedded object takes up one character in rich edit text, so an image adds exactly 1 to
    // each offset behind it.
    return std::u16string(1, WCH_EMBEDDING);
}

void SendCommand(CWnd& page, int id) {
    // This is the message a button sends its parent when clicked. It reports the click without
    // altering the button's check state, so a test that needs the state changed must set it
    // beforehand.
    page.SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
                     reinterpret_cast<LPARAM>(page.GetDlgItem(id)));
}

TEST(RulePagesTest, ConditionsPageAddsByTheItemsTypeAndRemovesByTheImage) {
    Editor editor;
    // The last argument is the match mode, 1 for any of and 2 for all of; the one before it is the
    // enabled state.
    ServerRule rule(u"rule", u"1", true, 1);
    CConditionsDlg page(rule, &editor);
    CFLinkCheckListBox& list = page.CheckList();
    CLinkRichEditCtrl& description = page.Description();
    // Types 4, 10, 11 and 12 have no list text; the others are listed in order, each with its type.
    ASSERT_EQ(list.GetCount(), 9);
    EXPECT_EQ(list.GetText(0), RuleCondition(1).Describe(true));
    const int recipient = ItemOf(list, RuleCondition(5).Describe(true));
    // Types 1, 2 and 3 take items 0 to 2 and type 4 is left out, which puts type 5 at item 3.
    ASSERT_EQ(recipient, 3);
    EXPECT_EQ(description.Lines(), (std::vector<std::u16string>{u"", u""}));  // any of: an empty first line
    EXPECT_EQ(IsDlgButtonChecked(page.m_hWnd, CConditionsDlg::kAnyOf), BST_CHECKED);

    ASSERT_TRUE(list.ClickCheckBox(recipient));
    ASSERT_TRUE(list.ClickCheckBox(ItemOf(list, RuleCondition(8).Describe(true))));
    ASSERT_EQ(rule.ConditionCount(), 2u);
    EXPECT_EQ(rule.Condition(0)->Type(), 5);  // not item + 1, which is type 4
    EXPECT_EQ(rule.Condition(1)->Type(), 8);
    EXPECT_TRUE(rule.IsEdited());
    const std::u16string recipientLine = Image() + u" " + RuleCondition(5).Describe(false);
    EXPECT_EQ(description.Lines(),
              (std::vector<std::u16string>{u"", recipientLine,
                                           Image() + u" " + RuleCondition(8).Describe(false), u""}));
    // Line 1 starts at 1, its operator after "<image> a recipient (To or Cc) ".
    const int line2 = 1 + static_cast<int>(recipientLine.size()) + 1;
    const int op1 = 1 + static_cast<int>(recipientLine.find(u"contains"));
    const int value1 = 1 + static_cast<int>(recipientLine.find(u"value"));
    // The 2 is the image and its space, and the 1 is the space between the sentence and the
    // operator. The operator's text has 4 characters, so the value's link starts at op2 + 4 + 1.
    const int op2 = line2 + 2 + static_cast<int>(DialogText(4033).size()) + 1;
    const int value2 = op2 + static_cast<int>(DialogText(4021).size()) + 1;
    // The value links carry 0 until the user has given a value, while the operators start out with
    // a default choice and carry 1.
    EXPECT_EQ(Links(description),
              (std::vector<std::string>{
                  "28/9/1@" + std::to_string(op1) + "+8", "28/0/0@" + std::to_string(value1) + "+5",
                  "31/19/1@" + std::to_string(op2) + "+4", "31/0/0@" + std::to_string(value2) + "+5"}));

    // Any of, clicked: its caption replaces the empty first line and every link moves by its length.
    const std::u16string anyOf = DialogText(kTextAnyOf);
    const int shift = static_cast<int>(anyOf.size());
    // Adding the two conditions has already marked the rule edited. Without this reset the check
    // after the click couldn't tell whether the click marked it.
    rule.SetEdited(false);
    SendCommand(page, CConditionsDlg::kAnyOf);
    EXPECT_EQ(description.Lines().front(), anyOf);
    EXPECT_EQ(description.Links().front()->start, op1 + shift);
    EXPECT_EQ(rule.Mode(), 1);
    EXPECT_FALSE(rule.IsEdited());  // the same mode
    SendCommand(page, CConditionsDlg::kAllOf);
    const std::u16string allOf = DialogText(kTextAllOf);
    EXPECT_EQ(description.Lines().front(), allOf);
    // Counted from op1, the offset under an empty first line, because the new caption replaces the
    // old one: the links lose the first caption's length and gain the second's. Adding to the
    // previous start would count both.
    EXPECT_EQ(description.Links().front()->start, op1 + static_cast<int>(allOf.size()));
    EXPECT_EQ(rule.Mode(), 2);
    EXPECT_TRUE(rule.IsEdited());

    // The image of line 1: condition 0 and its links go, the later links move back by the line.
    const int moved = static_cast<int>(allOf.size());
    Click(description, moved + 1);
    ASSERT_EQ(rule.ConditionCount(), 1u);
    EXPECT_EQ(rule.Condition(0)->Type(), 8);
    // The removed line takes its line break with it, hence the 1. Leaving that out would put the
    // remaining links one character off.
    const int back = static_cast<int>(recipientLine.size()) + 1;
    // op2 and value2 were measured under an empty first line, so the caption's length is added and
    // the removed line's is taken off.
    EXPECT_EQ(Links(description),
              (std::vector<std::string>{"31/19/1@" + std::to_string(op2 + moved - back) + "+4",
                                        "31/0/0@" + std::to_string(value2 + moved - back) + "+5"}));
    // The caption, the one condition left, and the empty line after the last break.
    EXPECT_EQ(description.LineCount(), 3);
    // Clicks on plain text tell nothing.
    Click(description, 0);
    EXPECT_EQ(rule.ConditionCount(), 1u);
}

TEST(RulePagesTest, ActionsPageAddsTheSameTypeTwiceAndRemovesTheClickedLine) {
    Editor editor;
    ServerRule rule(u"rule", u"1", true, 1);
    // Added before the page exists, so the page has to draw the elements that a rule already holds
    // as well as those clicked later.
    rule.AppendAction(std::make_unique<RuleAction>(4));
    CActionsDlg page(rule, &editor);
    CFLinkCheckListBox& list = page.CheckList();
    ASSERT_EQ(list.GetCount(), 8);
    const int discard = ItemOf(list, RuleAction(9).Describe(true));
    // With a list text for each type, type 9 would be item 8; two of the lower types have none.
    // The item index therefore can't be turned into a type by arithmetic.
    ASSERT_EQ(discard, 6);
    ASSERT_TRUE(list.ClickCheckBox(discard));
    // A click on the image is a command to add, not a toggle, so the second click appends another
    // action and does not take the first one back.
    ASSERT_TRUE(list.ClickCheckBox(discard));
    ASSERT_EQ(rule.ActionCount(), 3u);
    EXPECT_EQ(rule.Action(1)->Type(), 9);
    EXPECT_EQ(rule.Action(2)->Type(), 9);
    CLinkRichEditCtrl& description = page.Description();
    const std::u16string redirect = Image() + u" " + RuleAction(4).Describe(false);
    EXPECT_EQ(description.Lines().front(), redirect);
    // The parameter's text ends the line, so the link starts at the line's length less the text's
    // length. The two discard lines have no parameters and add no links.
    EXPECT_EQ(
        Links(description),
        (std::vector<std::string>{"36/2/0@" + std::to_string(redirect.size() - DialogText(4004).size()) +
                                  "+" + std::to_string(DialogText(4004).size())}));
    Click(description, 0);  // the first line's image
    ASSERT_EQ(rule.ActionCount(), 2u);
    // The actions behind the removed one move down by one index, as their lines do, which keeps
    // line and index in step.
    EXPECT_EQ(rule.Action(0)->Type(), 9);
    // The only link belonged to the removed line; a link left behind would point into another
    // action's text.
    EXPECT_TRUE(description.Links().empty());
    EXPECT_EQ(description.Lines().size(), 3u);
}

TEST(RulePagesTest, AValueWithLineBreaksStaysOnItsElementsLine) {
    Editor editor;
    ServerRule rule(u"rule", u"1", true, 2);
    auto subject = std::make_unique<RuleCondition>(1);
    subject->SetParameterText(1, 0, u"two\nlines");
    subject->ParameterAt(1)->SetGiven(true);
    rule.AppendCondition(std::move(subject));
    rule.AppendCondition(std::make_unique<RuleCondition>(6));
    CConditionsDlg page(rule, &editor);
    CLinkRichEditCtrl& description = page.Description();
    // Caption, two conditions and the empty last line. Had the break inside the value been kept,
    // there would be 5 lines, and lines would no longer match condition indexes.
    ASSERT_EQ(description.LineCount(), 4);
    EXPECT_EQ(description.Lines()[1],
              Image() + u" " + DialogText(4027) + u" " + DialogText(4011) + u" two lines");
    ASSERT_EQ(Links(description).size(), 4u) << ::testing::PrintToString(Links(description));
    // "two lines" has 9 characters, the same as the stored text, since the break is replaced by
    // one space and not dropped.
    EXPECT_EQ(description.Links()[1]->length, 9);  // the value's link, as shown
    Click(description, description.LineIndex(2));  // the sender condition's image
    ASSERT_EQ(rule.ConditionCount(), 1u);
    EXPECT_EQ(rule.Condition(0)->Type(), 1);
    EXPECT_EQ(rule.Condition(0)->ParameterTextAt(1, 0), u"two\nlines");  // the value itself unchanged

    // A value that is also a word of the sentence before it is linked where the value stands.
    ServerRule other(u"other", u"2", true, 1);
    auto subject2 = std::make_unique<RuleCondition>(1);
    subject2->SetParameterText(1, 0, u"subject");
    other.AppendCondition(std::move(subject2));
    CConditionsDlg second(other, &editor);
    const std::u16string line = second.Description().Lines()[1];
    ASSERT_EQ(second.Description().Links().size(), 2u);
    EXPECT_EQ(second.Description().Links()[1]->start, 1 + static_cast<int>(line.size() - 7));
}

TEST(RulePagesTest, ConditionLinksOpenTheFreeTextAndChoiceDialogs) {
    Boxes boxes;
    Editor editor;
    ServerRule rule(u"rule", u"1", true, 1);
    rule.AppendCondition(std::make_unique<RuleCondition>(8));
    CConditionsDlg page(rule, &editor);
    CLinkRichEditCtrl& description = page.Description();
    ASSERT_EQ(description.Links().size(), 2u);
    // Points at the link object the control owns and is used again after two edits. An edit must
    // therefore update links in place; redrawing the description with new ones would leave this
    // pointer dangling.
    CLinkRichEditCtrl::Link* value = description.Links()[1].get();
    const int valueStart = value->start;

    // A refused size keeps the dialog open with the validator's message.
    WithUser([&] { Click(description, valueStart); },
             [] {
                 const HWND dialog = Dialog(CLinkParameterDlg::IDD);
                 ASSERT_NE(dialog, nullptr);
                 std::u16string shown;
                 ASSERT_TRUE(ui::test::ReadText(dialog, CLinkParameterDlg::kValue, &shown));
                 EXPECT_EQ(shown, u"");  // no value yet
                 // The leading zero makes the validator refuse this. The next text goes into the
                 // same window, which shows that the refusal left it open, and it replaces the
                 // refused one rather than being appended.
                 ASSERT_TRUE(ui::test::TypeText(dialog, CLinkParameterDlg::kValue, u"010"));
                 ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
                 ASSERT_TRUE(ui::test::TypeText(dialog, CLinkParameterDlg::kValue, u"15K"));
                 Confirm(dialog);
             });
    EXPECT_EQ(boxes.shown, (std::vector<std::string>{"Rules|Please type a size in kilobytes."}));
    EXPECT_EQ(rule.Condition(0)->ParameterTextAt(1, 0), u"15K");
    EXPECT_TRUE(rule.Condition(0)->ParameterAt(1)->IsGiven());
    EXPECT_EQ(value->value, 1);
    // The link now covers "15K", 3 characters, where it covered the 5 of the placeholder "value".
    EXPECT_EQ(value->length, 3);
    EXPECT_EQ(description.Lines()[1].substr(static_cast<std::size_t>(valueStart - 1)), u"15K");
    EXPECT_TRUE(rule.IsEdited());

    // The operator: a choice over the size operators; the new code's text replaces the link's,
    // and the value's link moves by the difference.
    const std::u16string under = DialogText(4022);
    WithUser([&] { Click(description, description.Links()[0]->start); },
             [&under] {
                 const HWND dialog = Dialog(CLinkOperatorDlg::IDD);
                 ASSERT_NE(dialog, nullptr);
                 std::u16string shown;
                 ASSERT_TRUE(ui::test::ReadText(dialog, CLinkOperatorDlg::kChoice, &shown));
                 EXPECT_EQ(shown, DialogText(4021));  // the current choice
                 const HWND choice = GetDlgItem(dialog, CLinkOperatorDlg::kChoice);
                 EXPECT_EQ(SendMessageW(choice, CB_GETCOUNT, 0, 0), 2);
                 ASSERT_TRUE(ui::test::ChooseComboItem(dialog, CLinkOperatorDlg::kChoice, under));
                 Confirm(dialog);
             });
    // The code moves with the chosen text: 4021 went with code 19 and 4022 goes with 20.
    EXPECT_EQ(rule.Condition(0)->ParameterAt(0)->Code(), 20);
    EXPECT_EQ(rule.Condition(0)->ParameterTextAt(0, 0), under);
    // The operator stands before the value on the same line, so the value's link moves by the new
    // text's length less the old one's.
    EXPECT_EQ(value->start,
              valueStart + static_cast<int>(under.size()) - static_cast<int>(DialogText(4021).size()));
    EXPECT_EQ(description.Lines()[1], Image() + u" " + DialogText(4033) + u" " + under + u" 15K");

    // Cancelled: nothing changes.
    WithUser([&] { Click(description, value->start); },
             [] {
                 const HWND dialog = Dialog(CLinkParameterDlg::IDD);
                 ASSERT_NE(dialog, nullptr);
                 std::u16string shown;
                 ASSERT_TRUE(ui::test::ReadText(dialog, CLinkParameterDlg::kValue, &shown));
                 EXPECT_EQ(shown, u"15K");
                 // A valid size, so that Cancel alone keeps it out of the rule.
                 ASSERT_TRUE(ui::test::TypeText(dialog, CLinkParameterDlg::kValue, u"2M"));
                 ASSERT_TRUE(ui::test::PressButton(dialog, IDCANCEL));
                 EXPECT_TRUE(ui::test::WaitForWindowGone(dialog, 10s));
             });
    EXPECT_EQ(rule.Condition(0)->ParameterTextAt(1, 0), u"15K");
}

TEST(RulePagesTest, MessageLinksOpenTheMessageDialogInItsTwoModes) {
    Boxes boxes;
    Editor editor;
    ServerRule rule(u"rule", u"1", true, 1);
    rule.AppendAction(std::make_unique<RuleAction>(6));  // reply: subject, message
    rule.AppendAction(std::make_unique<RuleAction>(5));  // forward: address, message
    CActionsDlg page(rule, &editor);
    CLinkRichEditCtrl& description = page.Description();
    // Two links an action, in the order of their parameters: 0 and 1 belong to the reply, 2 and 3
    // to the forward.
    ASSERT_EQ(description.Links().size(), 4u);
    const std::u16string before = description.Text();

    WithUser([&] { Click(description, description.Links()[1]->start); },
             [] {
                 const HWND dialog = Dialog(CLinkMessageDlg::IDD);
                 ASSERT_NE(dialog, nullptr);
                 // One template serves both kinds of message. A reply shows the long text box and
                 // hides the check box; a forward, below, does the opposite.
                 EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, CLinkMessageDlg::kCheck)));
                 EXPECT_TRUE(IsWindowVisible(GetDlgItem(dialog, CLinkMessageDlg::kLong)));
                 EXPECT_EQ(ui::EditLimit(GetDlgItem(dialog, CLinkMessageDlg::kShort)), 2u);
                 EXPECT_EQ(ui::EditLimit(GetDlgItem(dialog, CLinkMessageDlg::kLong)), 1024u);
                 std::u16string shown;
                 ASSERT_TRUE(ui::test::ReadText(dialog, CLinkMessageDlg::kShort, &shown));
                 EXPECT_EQ(shown, u"7");
                 ASSERT_TRUE(ui::test::TypeText(dialog, CLinkMessageDlg::kMessage, u"Away"));
                 ASSERT_TRUE(ui::test::TypeText(dialog, CLinkMessageDlg::kShort, u"345"));  // cut at 2
                 // The same address twice is refused, and the message names it. The second try
                 // differs in one letter, so the repetition is what was refused.
                 ASSERT_TRUE(ui::test::TypeText(dialog, CLinkMessageDlg::kLong, u"a@x.org; a@x.org"));
                 ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));  // refused: stays open
                 ASSERT_TRUE(ui::test::TypeText(dialog, CLinkMessageDlg::kLong, u"a@x.org; b@x.org"));
                 Confirm(dialog);
             });
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_NE(boxes.shown[0].find("a@x.org"), std::string::npos);  // repeated
    const Parameter* reply = rule.Action(0)->ParameterAt(1);
    EXPECT_TRUE(reply->IsGiven());
    // Text 0 is the link's own words; the dialog fills the ones from 1 up. Text 2 depends on the
    // kind of message: here it is the short box, for a forward it is the check box's state.
    EXPECT_EQ(reply->Text(1), u"Away");
    EXPECT_EQ(reply->Text(2), u"34");
    EXPECT_EQ(reply->Text(3), u"a@x.org; b@x.org");
    EXPECT_EQ(description.Links()[1]->value, 1);
    EXPECT_EQ(description.Text(), before);  // the message link keeps its text

    WithUser([&] { Click(description, description.Links()[3]->start); },
             [] {
                 const HWND dialog = Dialog(CLinkMessageDlg::IDD);
                 ASSERT_NE(dialog, nullptr);
                 EXPECT_TRUE(IsWindowVisible(GetDlgItem(dialog, CLinkMessageDlg::kCheck)));
                 EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, CLinkMessageDlg::kLong)));
                 EXPECT_FALSE(ui::test::IsChecked(dialog, CLinkMessageDlg::kCheck));
                 ASSERT_TRUE(ui::test::PressButton(dialog, CLinkMessageDlg::kCheck));
                 Confirm(dialog);
             });
    const Parameter* forward = rule.Action(1)->ParameterAt(1);
    // The tick is stored as the text "YES". It is kept even though the message is empty, but on
    // its own it doesn't make the parameter given.
    EXPECT_EQ(forward->Text(2), u"YES");
    EXPECT_EQ(forward->Text(1), u"");
    EXPECT_FALSE(forward->IsGiven());  // the message is still empty
    EXPECT_EQ(description.Links()[3]->value, 0);
    EXPECT_TRUE(rule.IsEdited());
}

TEST(RulePagesTest, FolderLinksTakeTheHostsPickedFolder) {
    outlook::StandIn outlookHost(outlook::StandInOptions{});
    Editor editor;
    ServerRule rule(u"rule", u"1", true, 1);
    rule.AppendAction(std::make_unique<RuleAction>(2));  // copy into a folder
    CActionsDlg page(rule, &editor, RulePageHost{outlookHost.Application(), nullptr});
    CLinkRichEditCtrl& description = page.Description();
    ASSERT_EQ(description.Links().size(), 1u);
    const int start = description.Links()[0]->start;

    outlookHost.AnswerFolderPicker(std::nullopt);  // cancelled: nothing changes
    Click(description, start);
    EXPECT_FALSE(rule.Action(0)->ParameterAt(0)->IsGiven());
    EXPECT_FALSE(rule.IsEdited());

    outlookHost.AnswerFolderPicker(outlook::StandInPickedFolder{u"", u"\\\\Sorvan\\Projects\\Alpha"});
    Click(description, start);
    // The store's name at the front of the picked path is dropped and the backslashes become
    // slashes: \\Sorvan\Projects\Alpha gives /Projects/Alpha.
    EXPECT_EQ(rule.Action(0)->ParameterTextAt(0, 0), u"/Projects/Alpha");
    EXPECT_TRUE(rule.Action(0)->ParameterAt(0)->IsGiven());
    EXPECT_EQ(description.Links()[0]->value, 1);
    // The link is the parameter's, not the word "folder" of the sentence before it.
    EXPECT_EQ(description.Lines()[0], Image() + u" " + DialogText(4036) + u" /Projects/Alpha");
    EXPECT_TRUE(rule.IsEdited());
}

TEST(RulePagesTest, NamePageEditsParametersOnlyAndTakesTheEnabledBox) {
    Editor editor;
    ServerRule rule(u"my rule", u"1", true, 1);
    rule.AppendCondition(std::make_unique<RuleCondition>(1));
    rule.AppendAction(std::make_unique<RuleAction>(10));  // tag the subject: position, text
    CFinishRuleDlg page(rule, &editor);
    EXPECT_EQ(page.TypedName(), u"my rule");
    CLinkRichEditCtrl& description = page.Description();
    DrawRule(rule, description);
    // Conditions and actions share one text here, and the lines have no images, so offsets within
    // a line lack the 2 characters that the other pages have in front.
    EXPECT_EQ(description.Lines(), (std::vector<std::u16string>{u"", RuleCondition(1).Describe(false),
                                                                RuleAction(10).Describe(false), u""}));
    ASSERT_EQ(description.Links().size(), 4u);
    // Links 0 and 1 are the condition's operator and value, so link 2 is the action's first.
    EXPECT_EQ(description.Links()[2]->kind, 40);

    // A link report where no parameter link starts changes nothing.
    ENLINK report{};
    report.nmhdr = {description.m_hWnd, static_cast<UINT_PTR>(CFinishRuleDlg::kDescription), EN_LINK};
    report.msg = WM_LBUTTONDOWN;
    // Position 1 starts the condition's sentence and 2 is inside it, where no link begins. The
    // page must find a link that starts at the reported range before it acts on the report.
    report.chrg = {2, 3};
    page.SendMessage(WM_NOTIFY, CFinishRuleDlg::kDescription, reinterpret_cast<LPARAM>(&report));
    EXPECT_FALSE(rule.IsEdited());
    EXPECT_EQ(description.Lines()[1], RuleCondition(1).Describe(false));

    // The condition's value: line 1 is condition 0.
    WithUser([&] { Click(description, description.Links()[1]->start); },
             [] {
                 const HWND dialog = Dialog(CLinkParameterDlg::IDD);
                 ASSERT_NE(dialog, nullptr);
                 ASSERT_TRUE(ui::test::TypeText(dialog, CLinkParameterDlg::kValue, u"offer"));
                 Confirm(dialog);
             });
    EXPECT_EQ(rule.Condition(0)->ParameterTextAt(1, 0), u"offer");
    // The sentence and one space stand before the link. The position is taken from the line's
    // start, so it holds whatever length the condition above has.
    EXPECT_EQ(description.Links()[2]->start,
              description.LineIndex(2) + static_cast<int>(DialogText(4042).size()) + 1);

    // The action's value: line 2 is action 0 (after one condition and the first line).
    WithUser([&] { Click(description, description.Links()[3]->start); },
             [] {
                 const HWND dialog = Dialog(CLinkParameterDlg::IDD);
                 ASSERT_NE(dialog, nullptr);
                 ASSERT_TRUE(ui::test::TypeText(dialog, CLinkParameterDlg::kValue, u"[list]"));
                 Confirm(dialog);
             });
    EXPECT_EQ(rule.Action(0)->ParameterTextAt(1, 0), u"[list]");
    EXPECT_EQ(description.Lines()[2], DialogText(4042) + u" " + DialogText(4009) + u" [list]");
    EXPECT_TRUE(rule.IsEdited());

    EXPECT_EQ(IsDlgButtonChecked(page.m_hWnd, CFinishRuleDlg::kEnabled), BST_CHECKED);
    // The box must be cleared before the command is sent, as the command only reports a click and
    // does not change the box.
    CheckDlgButton(page.m_hWnd, CFinishRuleDlg::kEnabled, BST_UNCHECKED);
    SendCommand(page, CFinishRuleDlg::kEnabled);
    EXPECT_FALSE(rule.IsEnabled());
}

TEST(LinkDialogsTest, ChoiceWithoutAMatchStartsEmptyAndFreeTextTakesAnything) {
    CLinkOperatorDlg choice;
    choice.first = 4011;
    choice.last = 4021;
    choice.text = u"zzz";
    INT_PTR result = 0;
    WithUser([&] { result = choice.DoModal(); },
             [] {
                 const HWND dialog = Dialog(CLinkOperatorDlg::IDD);
                 ASSERT_NE(dialog, nullptr);
                 // Both ends counted, 4011 to 4021 are eleven ids, yet the box holds ten items;
                 // don't work out the count as last - first + 1.
                 EXPECT_EQ(SendMessageW(GetDlgItem(dialog, CLinkOperatorDlg::kChoice), CB_GETCOUNT, 0, 0),
                           10);
                 Confirm(dialog);
             });
    EXPECT_EQ(result, IDOK);
    // OK without a selection is accepted, and it overwrites the text passed in: "zzz" comes back
    // empty with index -1. A caller has to check the index before using it.
    EXPECT_EQ(choice.index, -1);
    EXPECT_EQ(choice.text, u"");

    // Without a validator any text passes, an empty one too; with one, the whole text is checked
    // (a 256th character past the first 255 included).
    const CSizeParameterValidator size(u"size");
    for (const auto& [typed, validator, accepted] :
         std::vector<std::tuple<std::u16string, const CParameterValidator*, bool>>{
             {u"", nullptr, true},
             {u"any text", nullptr, true},
             {std::u16string(255, u'1') + u"x", &size, false}}) {
        // New for each pass, so the count of boxes starts at 0 again.
        Boxes boxes;
        CLinkParameterDlg free;
        free.validator = validator;
        free.text = u"old";
        // A named copy, because a lambda can't capture a structured binding before C++20; accepted
        // is passed through an init capture for the same reason.
        const std::u16string text = typed;
        WithUser([&] { result = free.DoModal(); },
                 [&text, refused = !accepted] {
                     const HWND dialog = Dialog(CLinkParameterDlg::IDD);
                     ASSERT_NE(dialog, nullptr);
                     // One more than 255, so the refused case fits whole: 255 digits and an x. If
                     // the dialog cut the text at 255, what remained would be all digits and would
                     // pass.
                     EXPECT_EQ(ui::EditLimit(GetDlgItem(dialog, CLinkParameterDlg::kValue)), 256u);
                     ASSERT_TRUE(ui::test::TypeText(dialog, CLinkParameterDlg::kValue, text));
                     if (refused) {
                         ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
                         // The refused OK left the dialog open, so it takes Cancel to end DoModal.
                         ASSERT_TRUE(ui::test::PressButton(dialog, IDCANCEL));
                         EXPECT_TRUE(ui::test::WaitForWindowGone(dialog, 10s));
                     } else {
                         Confirm(dialog);
                     }
                 });
        EXPECT_EQ(result, accepted ? IDOK : IDCANCEL);
        // Cancel leaves the caller's text as it was, even though something else had been typed.
        EXPECT_EQ(free.text, accepted ? typed : u"old");
        EXPECT_EQ(boxes.shown.size(), accepted ? 0u : 1u);
    }
}

TEST(LinkDialogsTest, SizeAndDateValidators) {
    const CSizeParameterValidator size(u"size");
    const CDateParameterValidator date(u"date");
    struct Case {
        const CParameterValidator* validator;
        std::u16string text;
        bool accepted;
    };
    // A size is a digit from 1 to 9, more digits, then at most one capital K, M or G at the very
    // end: "1K0" and "1k" fail. A date is day/month/year with the day first, so "1/13/2000" fails
    // on month 13. Spaces and a sign may stand before a number but no space before a slash, the
    // year may be 0 or negative, and text after the year is ignored. A day too large for 32 bits
    // is refused.
    const Case cases[] = {
        {&size, u"100", true},         {&size, u"15K", true},        {&size, u"2M", true},
        {&size, u"1G", true},          {&size, u"9", true},          {&size, u"0", false},
        {&size, u"010", false},        {&size, u"1k", false},        {&size, u"1KB", false},
        {&size, u"K1", false},         {&size, u"", false},          {&size, u"1K0", false},
        {&size, u" 1", false},         {&size, u"-1", false},        {&size, u"K", false},
        {&date, u"31/12/2024", true},  {&date, u"1/1/-5", true},     {&date, u"1/2/3xyz", true},
        {&date, u" 1/ 2/ 3", true},    {&date, u"+1/+12/0", true},   {&date, u"32/1/2000", false},
        {&date, u"0/1/2000", false},   {&date, u"1/13/2000", false}, {&date, u"1/0/2000", false},
        {&date, u"12-31-2024", false}, {&date, u"1/1", false},       {&date, u"1/1/", false},
        {&date, u"1 /1/2000", false},  {&date, u"", false},          {&date, u"99999999999/1/1", false},
        {&date, u"a/1/1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.validator->Check(c.text), c.accepted) << win32::Utf16ToUtf8(c.text);
    }
    // The validator hands back the text it was made with; this is what the dialog shows when it
    // refuses an entry.
    EXPECT_EQ(size.Message(), u"size");
}

}  // namespace
}  // namespace sorvan
