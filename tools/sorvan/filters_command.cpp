/*
 * Works the mail program's filters dialog as a user would, by window messages, to list, edit, run
 * or add filters and to set the vacation reply. The ribbon call opens the dialog and holds the UI
 * thread while it is modal, so a second thread finds the window, works it and fills an outcome
 * struct. That thread has to close the dialog, by OK or Cancel, before the command can return. For
 * a new filter the command's words are first parsed into a plain request, which then drives the
 * wizard page by page. Conditions and actions are addressed by their row in the description list,
 * so the order in which they are added decides every later row number.
 */
#include "tools/sorvan/filters_command.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "mapi/filters/UI/check_list_markup.h"
#include "mapi/filters/filter_description.h"
#include "mapi/filters/filter_wizard.h"
#include "mapi/filters/filters_dlg.h"
#include "mapi/filters/parameter_dialogs.h"
#include "mapi/runtime/language_strings.h"
#include "platform/outlook/stand_in.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/shell.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/utf.h"
#include "tools/sorvan/addin_host.h"
#include "tools/sorvan/command_log.h"
#include "tools/sorvan/verb_table.h"

namespace sorvan::cli {

namespace {

// Buffer size in UTF-16 units, the closing null included, so a row gives at most 4095 units of
// text.
constexpr int kMostText = 4096;

int RowCount(HWND list) {
    return static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
}

// Row `row`'s text as shown: markup dropped; the check list's leading space, or (a sentence) the
// indent, too.
std::string ShownText(HWND list, int row, bool trimLead) {
    // The list view writes into this buffer directly, so it is given its full size before the
    // message is sent and cut to the real length afterwards.
    std::u16string buffer(kMostText, u'\0');
    LVITEMW item{};
    item.iSubItem = 1;
    item.pszText = reinterpret_cast<LPWSTR>(buffer.data());
    item.cchTextMax = kMostText;
    const auto length =
        SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    // The message returns the number of units copied without the null. The clamp keeps a negative
    // or oversized answer from making a huge string: 12 gives 12 units, -1 gives none, 5000 gives
    // 4095.
    buffer.resize(static_cast<std::size_t>(std::clamp<LRESULT>(length, 0, kMostText - 1)));
    std::u16string plain = PlainRowText(buffer);
    // A check list row loses one space at most, so a filter name that itself begins with a space
    // still matches by name.
    if (trimLead && !plain.empty() && plain.front() == u' ') {
        plain.erase(0, 1);
    } else if (!trimLead) {
        // A sentence loses its whole indent. Text of blanks alone makes the search give npos,
        // which the min brings down to the size, so the row becomes empty.
        plain.erase(0, std::min(plain.find_first_not_of(u' '), plain.size()));
    }
    return win32::Utf16ToUtf8(plain);
}

// A list view keeps its check box as a state image: image 1 is the empty box and image 2 the
// ticked one. Only the state image bits are compared, so selection and focus do not matter.
bool Checked(HWND list, int row) {
    const auto state = static_cast<UINT>(
        SendMessageW(list, LVM_GETITEMSTATE, static_cast<WPARAM>(row), LVIS_STATEIMAGEMASK));
    return (state & LVIS_STATEIMAGEMASK) == INDEXTOSTATEIMAGEMASK(2);
}

// Only the bits in `mask` change, so a row can be ticked without touching its selection, and
// selected without touching its tick.
void SetState(HWND list, int row, UINT state, UINT mask) {
    LVITEMW item{};
    item.state = state;
    item.stateMask = mask;
    SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

// The user selects `row` (the others lose their selection), as a click on it does.
void SelectRow(HWND list, int row) {
    for (int i = 0; i < RowCount(list); ++i) {
        if (i != row) {
            SetState(list, i, 0, LVIS_SELECTED | LVIS_FOCUSED);
        }
    }
    SetState(list, row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    // The selection mark is the list view's anchor row. Setting the item state does not move it,
    // so it is moved separately, as a real click would.
    SendMessageW(list, LVM_SETSELECTIONMARK, 0, row);
}

// The match is exact and case-sensitive, against the name as shown. Of several rows with one name
// the first is found; -1 means there is none.
int FindRow(HWND list, const std::string& name) {
    for (int i = 0; i < RowCount(list); ++i) {
        if (ShownText(list, i, true) == name) {
            return i;
        }
    }
    return -1;
}

// A click on an enabled button, handled before this returns; false when it is disabled.
bool Click(HWND dialog, int id) {
    // WM_COMMAND sent straight to the dialog reaches its handler even when the button is grey, so
    // the enabled state has to be asked first. Edit's "order" loop also relies on the false result
    // to stop.
    if (!ui::test::IsControlEnabled(dialog, id)) {
        return false;
    }
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
    return true;
}

// Selecting a filter makes the dialog show its sentences in the description list, so each row is
// selected before its description is read. This leaves the last filter selected, and later steps
// must select their own row.
std::vector<FilterRowText> ReadFilterRows(HWND dialog) {
    const HWND list = GetDlgItem(dialog, SSFiltersDlg::kFilterList);
    const HWND description = GetDlgItem(dialog, SSFiltersDlg::kDescription);
    std::vector<FilterRowText> rows;
    for (int i = 0; i < RowCount(list); ++i) {
        FilterRowText row{ShownText(list, i, true), Checked(list, i), {}};
        SelectRow(list, i);
        for (int k = 0; k < RowCount(description); ++k) {
            row.sentences.push_back(ShownText(description, k, false));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The edit the word asks for; false when a name is no row (`missing` names it).
bool Edit(HWND dialog, const std::string& word, const std::vector<std::string>& names, std::string* missing) {
    // Names are worked in the order given. When one is missing, the edits before it have already
    // been made in the dialog, and the caller then presses Cancel instead of OK.
    const HWND list = GetDlgItem(dialog, SSFiltersDlg::kFilterList);
    for (std::size_t place = 0; place < names.size(); ++place) {
        // The row is looked up anew for each name, because removing or moving an earlier one
        // shifts the others.
        int row = FindRow(list, names[place]);
        if (row < 0) {
            *missing = names[place];
            return false;
        }
        if (word == "enable" || word == "disable") {
            // Image 2 ticks the row's box and image 1 clears it, the same numbering that Checked
            // reads.
            SetState(list, row, INDEXTOSTATEIMAGEMASK(word == "enable" ? 2 : 1), LVIS_STATEIMAGEMASK);
        } else if (word == "remove") {
            SelectRow(list, row);
            (void)Click(dialog, SSFiltersDlg::kDelete);
        } else if (word == "order") {
            SelectRow(list, row);
            // The filter at position `place` of the names moves up to row `place`. With rows A, B,
            // C and names C, A: C goes from 2 to 0, giving C, A, B; then A is already at row 1 and
            // stays. Filters not named follow in their old order. `row` is counted by hand, one
            // step for each press that Click accepted.
            while (row > static_cast<int>(place) && Click(dialog, SSFiltersDlg::kMoveUp)) {
                --row;
            }
        }
    }
    return true;
}

// Run now on the named row: the balloon the tray shows for it (bounded wait), or the message box
// shown instead.
void RunNow(HWND dialog, const std::string& name, FiltersOutcome* outcome) {
    const HWND list = GetDlgItem(dialog, SSFiltersDlg::kFilterList);
    const int row = FindRow(list, name);
    if (row < 0) {
        outcome->missing = name;
        return;
    }
    SelectRow(list, row);
    // Only shell calls recorded after this count are looked at, so a balloon from before the press
    // is not taken for this run's result.
    const std::size_t callsBefore = ui::test::ShellCalls().size();
    const std::string boxBefore = LastMessageBox();
    (void)Click(dialog, SSFiltersDlg::kRunNow);
    // The tray shows balloons from its own job: waited for, bounded.
    const auto end = std::chrono::steady_clock::now() + kDialogWait;
    // The loop looks at least once and then about every 10 ms. If the time runs out with neither a
    // balloon nor a box, the outcome keeps the values it had.
    do {
        const std::vector<ui::test::ShellCall> calls = ui::test::ShellCalls();
        for (std::size_t i = callsBefore; i < calls.size(); ++i) {
            // A shell call without info text shows no balloon, so it is passed over.
            if (!calls[i].info.empty()) {
                outcome->balloon = true;
                outcome->balloonTitle = win32::Utf16ToUtf8(calls[i].infoTitle);
                outcome->balloonText = win32::Utf16ToUtf8(calls[i].info);
                return;
            }
        }
        if (LastMessageBox() != boxBefore) {
            outcome->box = LastMessageBox();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
}

// The host's folder picker answered with `folder` (below the mailbox root), as the picker shows
// a folder of the account's store.
void AnswerPicker(outlook::StandIn& host, const std::string& folder) {
    // "Inbox/Work" becomes \\Sorvan\Inbox\Work. The answer must be set before the click that opens
    // the picker, because the picker takes it at once.
    std::u16string path = u"\\\\Sorvan\\" + win32::Utf8ToUtf16(folder);
    std::replace(path.begin(), path.end(), u'/', u'\\');
    host.AnswerFolderPicker(outlook::StandInPickedFolder{u"", path});
}

// The filters dialog opened through the ribbon on this (the UI) thread, where it is modal, and
// worked by `work` on another; false when it did not show.
bool WorkFiltersDialog(outlook::StandIn& host, const std::function<void(HWND)>& work) {
    // Tells the waiting thread that the ribbon call is over. Without it, a call that opens no
    // dialog would leave that thread searching for a window that can no longer come.
    std::atomic<bool> finished{false};
    bool shown = false;
    // The lambda and `work` use the caller's locals by reference. That holds because the thread is
    // joined before this function returns, and the join also makes the plain `shown` readable
    // here.
    std::thread user([&] {
        if (const HWND dialog = WaitForDialogUntil(static_cast<int>(SSFiltersDlg::IDD), finished)) {
            shown = true;
            work(dialog);
        }
    });
    (void)host.InvokeRibbon(u"OnServerSideRulesRbn", u"", host.Addin());
    // Set only after the ribbon call has returned, which for a dialog that did show means after it
    // has closed.
    finished = true;
    user.join();
    return shown;
}

// The rows are read before anything is changed, so the outcome describes the filters as they stood
// before the command, also after an edit.
void Work(HWND dialog, const std::string& word, const std::vector<std::string>& names,
          FiltersOutcome* outcome) {
    outcome->dialog = true;
    outcome->rows = ReadFilterRows(dialog);
    // The window property carries the count itself in the pointer's value, not an address. A
    // property that was not set reads as null and so gives 0.
    outcome->hidden =
        static_cast<int>(reinterpret_cast<std::intptr_t>(GetPropW(dialog, kHiddenFiltersProperty)));
    // This property is a real pointer to a string, so its lines are copied out now, while the
    // dialog is still open.
    if (const auto* kept = static_cast<const std::string*>(GetPropW(dialog, kKeptAsTextFiltersProperty))) {
        // Cuts the text at line feeds: "a\nb" gives "a" and "b". The last piece ends at the
        // string's size when no line feed is left, and a closing line feed adds no empty entry.
        for (std::size_t at = 0; at < kept->size();) {
            const std::size_t end = std::min(kept->find('\n', at), kept->size());
            outcome->keptAsText.push_back(kept->substr(at, end - at));
            at = end + 1;
        }
    }
    // The run comes before the dialog is closed, since it needs the Run now button. "run" without
    // a name only reads the rows.
    if (word == "run" && !names.empty()) {
        RunNow(dialog, names.front(), outcome);
    }
    // Reading and running change no filter, so they leave by Cancel. Edit is called only for the
    // other words, and a name it cannot find leads to Cancel too.
    if (word == "list" || word == "run" || !Edit(dialog, word, names, &outcome->missing)) {
        (void)ui::test::PressButton(dialog, IDCANCEL);
        (void)ui::test::WaitForWindowGone(dialog, kDialogWait);
        return;
    }
    outcome->saved = PressOkUntilClosed(dialog, &outcome->box);
}

}  // namespace

// For "run", the first name is the filter and an optional second one the folder. The picker's
// answer is laid ready before the dialog opens.
FiltersOutcome RunFiltersCommand(outlook::StandIn& host, const std::string& word,
                                 const std::vector<std::string>& names) {
    FiltersOutcome outcome;
    if (word == "run" && names.size() == 2) {
        AnswerPicker(host, names[1]);
    }
    (void)WorkFiltersDialog(host, [&](HWND dialog) { Work(dialog, word, names, &outcome); });
    return outcome;
}

}  // namespace sorvan::cli

namespace sorvan::cli {

namespace {

using namespace std::chrono_literals;

// Controls are matched by the text they show, so entries are looked up in the language in use and
// not by fixed words.
std::u16string Text16(std::uint32_t id) {
    return win32::Utf8ToUtf16(LanguageText(id));
}

// The dialog that shows from `templateId`, or null after kDialogWait.
HWND WaitFor(int templateId) {
    return ui::test::WaitForDialog(templateId,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(kDialogWait));
}

// A button press that moves on: the page `next` once it shows, or null when a message box
// (`*box`) came first, or after kDialogWait.
HWND PressAndWait(HWND page, int button, int next, std::string* box) {
    // Counted before the press, so that only a box shown by this press ends the wait. Callers read
    // a null result together with a filled `box` as a refusal, and null with an empty `box` as a
    // page that did not come.
    const int boxes = MessageBoxCount();
    if (!ui::test::PressButton(page, button)) {
        return nullptr;
    }
    const auto end = std::chrono::steady_clock::now() + kDialogWait;
    do {
        // The short wait for the page also serves as the pause between two looks at the box count.
        if (const HWND shown = ui::test::WaitForDialog(next, 10ms)) {
            // The page just left does not count as the next one, should both have the same
            // template.
            if (shown != page) {
                return shown;
            }
        }
        if (MessageBoxCount() != boxes) {
            *box = LastMessageBox();
            return nullptr;
        }
    } while (std::chrono::steady_clock::now() < end);
    return nullptr;
}

// Cancels every wizard page still showing, last first.
void CancelPages() {
    // Pages are tried from the highest id down, and the sweep is repeated so that a page that
    // shows only after a later one has gone is cancelled too. The 1 ms wait keeps the sweep short
    // when no page is left.
    for (int round = 0; round < 4; ++round) {
        for (const int idd : {257, 256, 255, 254}) {
            if (const HWND left = ui::test::WaitForDialog(idd, 1ms)) {
                (void)ui::test::PressButton(left, IDCANCEL);
                (void)ui::test::WaitForWindowGone(left, kDialogWait);
            }
        }
    }
}

// The template list's row of the template `text` chosen, as a click on it.
void ChooseTemplate(HWND page, std::uint32_t text) {
    // The template's position in the table is used as its row in the list box, so the list has to
    // show the templates in table order.
    const HWND list = GetDlgItem(page, CFiltersTmplDlg::kTemplateList);
    const auto row =
        static_cast<WPARAM>(std::find_if(kFilterTemplateTable.begin(), kFilterTemplateTable.end(),
                                         [&](const FilterTemplateRow& each) { return each.text == text; }) -
                            kFilterTemplateTable.begin());
    // LB_SETCURSEL does not notify the parent, so the LBN_SELCHANGE that a real click would cause
    // is sent by hand. Without it the page would not learn of the choice.
    SendMessageW(list, LB_SETCURSEL, row, 0);
    SendMessageW(page, WM_COMMAND, MAKEWPARAM(CFiltersTmplDlg::kTemplateList, LBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(list));
}

// A click on the first link of the description's row `row`: the dialog it opens (`templateId`)
// filled by `fill` and closed with OK. False when the dialog did not show or refused an entry.
bool EditThroughLink(HWND page, int row, int templateId, const std::function<bool(HWND)>& fill) {
    // Posted, not sent: the click opens a dialog, and a sent message would hold this thread in the
    // handler while that same thread is needed to fill the dialog in. The 0 picks the row's first
    // link.
    PostMessageW(page, kWizardListClick, FilterWizardPage::kDescription, MAKELPARAM(row, 0));
    const HWND dialog = WaitFor(templateId);
    if (dialog == nullptr) {
        return false;
    }
    // A failed fill leaves by Cancel so the dialog does not stay in the way, and the result is
    // still false. If OK is refused, the dialog stays open, the wait runs out and the result is
    // false too.
    const bool filled = fill(dialog);
    (void)ui::test::PressButton(dialog, filled ? IDOK : IDCANCEL);
    return ui::test::WaitForWindowGone(dialog, kDialogWait) && filled;
}

// Text id 0 means that the request says nothing about this box: it keeps the entry it shows, and
// that counts as success.
bool Choose(HWND dialog, int control, std::uint32_t text) {
    return text == 0 || ui::test::ChooseComboItem(dialog, control, Text16(text));
}

bool Type(HWND dialog, int control, const std::string& text) {
    return ui::test::TypeText(dialog, control, win32::Utf8ToUtf16(text));
}

// The vacation dialog: subject, text, and the days through the entry that gives them.
bool FillVacation(HWND dialog, const VacationRequest& request) {
    // The subject is optional, and one that is not given leaves the dialog's own subject alone.
    // The text is typed in any case.
    if ((request.subject && !Type(dialog, kParameterEdit, *request.subject)) ||
        !Type(dialog, kParameterText, request.text)) {
        return false;
    }
    // Two lengths have entries of their own: 70 picks the longest and 1 the daily one. Another
    // number, say 5, first picks the entry for a number of days and then types "5" beside it.
    // VacationThroughLink reads the days back by the same three cases.
    if (request.days == 70) {
        return Choose(dialog, kParameterChoice, kTextVacationLongest);
    }
    if (request.days == 1) {
        return Choose(dialog, kParameterChoice, kTextVacationDaily);
    }
    return Choose(dialog, kParameterChoice, kTextVacationDays) &&
           Type(dialog, CLinkActionVacantionDlg::kDays, std::to_string(request.days));
}

// The table's order is the order of the kind list, so the index found is the row to click. A field
// outside the table gives -1.
int KindRowOfField(std::int32_t field) {
    for (std::size_t row = 0; row < kConditionKindTable.size(); ++row) {
        if (kConditionKindTable[row].field == field) {
            return static_cast<int>(row);
        }
    }
    return -1;
}

// One condition added on the conditions page (its kind row, or another of a kind already
// there) and set through its link's dialog. `made` the fields before it, in order.
bool AddCondition(HWND page, const NewFilterCondition& condition, std::vector<std::int32_t>* made) {
    // The first condition of a kind is added by ticking the kind's box. That box is then already
    // ticked, so a second one is added through a command on the row of the first.
    const auto earlier = std::find(made->begin(), made->end(), condition.field);
    if (earlier == made->end()) {
        SendMessageW(page, kWizardListClick, FilterWizardPage::kKindList,
                     MAKELPARAM(KindRowOfField(condition.field), CCheckListCtrl::kClickBox));
    } else {
        // Row 0 of the description stands before the conditions, hence the 1 added to the index.
        // With subject and from already made, another subject goes through row 1.
        SendMessageW(page, kWizardRowCommand, MAKEWPARAM(1 + (earlier - made->begin()), 0), 1);
    }
    made->push_back(condition.field);
    // The new condition is taken to stand last in the description, so its row equals the number
    // made so far: the third one is row 3. The push has to come before this line.
    const int row = static_cast<int>(made->size());
    switch (condition.field) {
        case WMFilters::kFieldCustomHeader:
            return EditThroughLink(page, row, CLinkCustomlDlg::IDD, [&](HWND dialog) {
                return Type(dialog, CLinkCustomlDlg::kHeaderName, condition.headerName) &&
                       Choose(dialog, kParameterChoice, condition.operatorText) &&
                       Type(dialog, CLinkCustomlDlg::kValue, condition.value);
            });
        case WMFilters::kFieldSize:
            return EditThroughLink(page, row, CLinkSizeDlg::IDD, [&](HWND dialog) {
                return Choose(dialog, kParameterChoice, condition.operatorText) &&
                       Type(dialog, CLinkSizeDlg::kNumber, condition.value) &&
                       Choose(dialog, CLinkSizeDlg::kUnit, condition.unitText);
            });
        case WMFilters::kFieldDate:
            return EditThroughLink(page, row, CLinkDatelDlg::IDD, [&](HWND dialog) {
                // ReadNewFilter has checked this text already, but the request carries the text
                // and not the parts, so it is parsed again here.
                const std::optional<DateParts> date = ParseDateText(condition.value);
                if (!date || !Choose(dialog, kParameterChoice, condition.operatorText)) {
                    return false;
                }
                SYSTEMTIME day{};
                day.wYear = static_cast<WORD>(date->year);
                day.wMonth = static_cast<WORD>(date->month);
                day.wDay = static_cast<WORD>(date->day);
                // The date picker answers 0 when it does not take the date. The fill then fails
                // and the dialog is cancelled.
                return SendMessageW(GetDlgItem(dialog, CLinkDatelDlg::kPicker), DTM_SETSYSTEMTIME, GDT_VALID,
                                    reinterpret_cast<LPARAM>(&day)) != 0;
            });
        // The remaining fields are those that compare text (subject, from, to, cc, body and the
        // like), and they share one dialog.
        default:
            return EditThroughLink(page, row, CLinkStringHeaderslDlg::IDD, [&](HWND dialog) {
                return Choose(dialog, kParameterChoice, condition.operatorText) &&
                       Type(dialog, CLinkStringHeaderslDlg::kValue, condition.value);
            });
    }
}

// One action added on the actions page and set through its link. `made` the rows before it;
// `conditions` how many condition rows stand above the actions.
bool AddAction(outlook::StandIn& host, HWND page, const NewFilterAction& action, std::size_t conditions,
               std::vector<int>* made) {
    // Works as AddCondition does, with the actions standing below the conditions. With 2
    // conditions the first action is row 3; a second of the same kind is asked for through row 1 +
    // 2 + 0 = 3 and becomes row 4.
    const auto earlier = std::find(made->begin(), made->end(), action.row);
    if (earlier == made->end()) {
        SendMessageW(page, kWizardListClick, FilterWizardPage::kKindList,
                     MAKELPARAM(action.row, CCheckListCtrl::kClickBox));
    } else {
        const auto at = static_cast<int>(1 + conditions + static_cast<std::size_t>(earlier - made->begin()));
        SendMessageW(page, kWizardRowCommand, MAKEWPARAM(at, 0), 1);
    }
    made->push_back(action.row);
    const auto row = static_cast<int>(conditions + made->size());
    // The numbers are rows of the action list, as ReadNewFilter assigns them: 0 --move, 5
    // --copy-to, 1 and 2 --mark, 6 --forward, 7 --redirect, 9 --tag-subject.
    switch (action.row) {
        case 0:
        case 5:
            // The folder picker answers at once: the click is handled before this returns.
            AnswerPicker(host, action.target);
            SendMessageW(page, kWizardListClick, FilterWizardPage::kDescription, MAKELPARAM(row, 0));
            return true;
        case 1:
        case 2:
            return EditThroughLink(page, row, CLinkActionMarkDlg::IDD, [&](HWND dialog) {
                return Choose(dialog, kParameterChoice, action.markText);
            });
        case 6:
            return EditThroughLink(page, row, CLinkActionForwardDlg::IDD, [&](HWND dialog) {
                return Type(dialog, kParameterEdit, action.target) &&
                       Type(dialog, kParameterText, action.text) &&
                       Choose(dialog, kParameterChoice, action.flag ? 32888 : 32887);
            });
        case 7:
            return EditThroughLink(page, row, CLinkActionRedirectDlg::IDD, [&](HWND dialog) {
                return Type(dialog, kParameterEdit, action.target) &&
                       Choose(dialog, kParameterChoice, action.flag ? kTextKeepCopy : kTextKeepNoCopy);
            });
        case 9:
            return EditThroughLink(page, row, CLinkActionTagSubjectDlg::IDD, [&](HWND dialog) {
                return Type(dialog, kParameterEdit, action.target) &&
                       Choose(dialog, kParameterChoice, action.flag ? kTextTagAfter : kTextTagBefore);
            });
        default:
            return true;  // the Trash and discarding have nothing to set
    }
}

// The wizard walked from the filters dialog's New; true once the finish page closed.
bool WalkWizard(outlook::StandIn& host, HWND filters, const NewFilter& filter, FilterAddOutcome* outcome) {
    // Each step that fails writes its name to `stuck` and returns at once, leaving the pages open.
    // The caller closes them through CancelPages.
    if (!ui::test::PressButton(filters, SSFiltersDlg::kNew)) {
        outcome->stuck = "New";
        return false;
    }
    const HWND templates = WaitFor(CFiltersTmplDlg::IDD);
    if (templates == nullptr) {
        outcome->stuck = "the templates page";
        return false;
    }
    ChooseTemplate(templates, kTextTemplateBlank);
    const HWND conditions =
        PressAndWait(templates, FilterWizardPage::kNext, CFiltersConditionsDlg::IDD, &outcome->box);
    if (conditions == nullptr) {
        outcome->stuck = "the conditions page";
        return false;
    }
    // Only "any" needs a choice; otherwise the page keeps the mode it opens with.
    if (filter.any && !Choose(conditions, FilterWizardPage::kMatchMode, kTextMatchAny)) {
        outcome->stuck = "the match mode";
        return false;
    }
    std::vector<std::int32_t> fields;
    for (const NewFilterCondition& condition : filter.conditions) {
        if (!AddCondition(conditions, condition, &fields)) {
            outcome->stuck = "a condition's dialog";
            return false;
        }
    }
    const HWND actions =
        PressAndWait(conditions, FilterWizardPage::kNext, CFiltersActionsDlg::IDD, &outcome->box);
    if (actions == nullptr) {
        // A box in place of the next page means the wizard did not accept the conditions. An empty
        // box means the page did not come in time, which is no refusal.
        outcome->refused = !outcome->box.empty();
        outcome->stuck = "the actions page";
        return false;
    }
    std::vector<int> rows;
    for (const NewFilterAction& action : filter.actions) {
        // The number of conditions made is passed along because the action rows start below them.
        if (!AddAction(host, actions, action, fields.size(), &rows)) {
            outcome->stuck = "an action's dialog";
            return false;
        }
    }
    const HWND finish = PressAndWait(actions, FilterWizardPage::kNext, CFiltersFinishDlg::IDD, &outcome->box);
    if (finish == nullptr) {
        outcome->refused = !outcome->box.empty();
        outcome->stuck = "the finish page";
        return false;
    }
    (void)Type(finish, CFiltersFinishDlg::kName, filter.name);
    // The press toggles the check box, so it is made only for a filter that shall be off, and
    // relies on the box being ticked when the page opens.
    if (filter.disabled) {
        (void)ui::test::PressButton(finish, CFiltersFinishDlg::kEnabled);
    }
    if (!filter.runNow.empty()) {
        // The folder is chosen before Run now is ticked, and the picker's answer is set before the
        // button that asks for it.
        AnswerPicker(host, filter.runNow);
        (void)ui::test::PressButton(finish, CFiltersFinishDlg::kChooseFolder);
        (void)ui::test::PressButton(finish, CFiltersFinishDlg::kRunNow);
    }
    // Counted again here, so boxes from earlier pages do not pass for an answer to Finish.
    const int boxes = MessageBoxCount();
    (void)ui::test::PressButton(finish, FilterWizardPage::kFinish);
    // Finish saves the set and, with Run now, runs the filter over the folder before the page
    // closes; a failed run's box shows before it closes, and is no refusal.
    const auto end =
        std::chrono::steady_clock::now() + (filter.runNow.empty() ? kDialogWait : kServerRunWait);
    // Tells a box that reports on the run from one that reports on saving. With a run asked for,
    // the first kind does not end the wait, since the page still closes after it.
    const auto runOutcome = [] {
        const std::string box = LastMessageBox();
        return box == LanguageText(kTextFiltersRunRefused) || box == LanguageText(kTextFiltersNoConnection);
    };
    while (!ui::test::WaitForWindowGone(finish, 10ms) && std::chrono::steady_clock::now() < end) {
        if (MessageBoxCount() != boxes && !(!filter.runNow.empty() && runOutcome())) {
            outcome->box = LastMessageBox();
            // A save that failed is a failure of storing and not an objection to the filter, so it
            // is not marked as refused.
            outcome->refused = outcome->box != LanguageText(kTextFiltersSaveFailed);
            return false;
        }
    }
    // A run over the folder shows its outcome; a failed run's box names it.
    if (MessageBoxCount() != boxes && LastMessageBox() != LanguageText(kTextFiltersSaveFailed)) {
        outcome->box = LastMessageBox();
    }
    // The loop ends either because the page closed or because the time ran out, and only the
    // window itself tells which.
    if (IsWindow(finish) != FALSE) {
        outcome->stuck = "the finish page, still open after Finish";
        return false;
    }
    return true;
}

// Splits "10K" into its number and unit entry.
bool ReadSize(const std::string& text, NewFilterCondition* condition) {
    // "10K" gives "10" and kilobytes, and "10" stays in bytes; small letters work as well. "K"
    // alone leaves no digits and "1.5M" has a point in it, so both give false. The condition may
    // already be changed when the result is false.
    std::string number = text;
    condition->unitText = kTextSizeBytes;
    if (!number.empty()) {
        // toupper is defined only for unsigned char values and EOF, so a byte above 127 must not
        // reach it as a negative char.
        const char last = static_cast<char>(std::toupper(static_cast<unsigned char>(number.back())));
        std::uint32_t unit = 0;
        if (last == 'K') {
            unit = kTextSizeKilobytes;
        } else if (last == 'M') {
            unit = kTextSizeMegabytes;
        } else if (last == 'G') {
            unit = kTextSizeGigabytes;
        }
        if (unit != 0) {
            condition->unitText = unit;
            number.pop_back();
        }
    }
    condition->value = number;
    return !number.empty() && number.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// Reads the words from left to right. A comparison switch or --not waits for the next text
// condition after it, while --keep-copy, --as-attachment, --after and --text apply to the action
// just before. On false, `filter` may be partly filled and `problem` says why.
bool ReadNewFilter(const std::vector<std::string>& words, NewFilter* filter, std::string* problem) {
    // The string conditions' operator entries: contains, and the switch's entry; --not its negation.
    struct Comparison {
        const char* name;
        std::uint32_t positive;
        std::uint32_t negated;
    };
    constexpr Comparison kComparisons[] = {
        {"--is", 4015, 4016}, {"--matches", 4013, 4014}, {"--starts", 4017, 4018}, {"--ends", 4019, 4020}};
    struct FieldOption {
        const char* name;
        std::int32_t field;
    };
    constexpr FieldOption kFields[] = {
        {"--subject", WMFilters::kFieldSubject}, {"--from", WMFilters::kFieldFrom},
        {"--to", WMFilters::kFieldTo},           {"--cc", WMFilters::kFieldCc},
        {"--to-or-cc", WMFilters::kFieldToOrCc}, {"--body", WMFilters::kFieldBody}};
    constexpr std::pair<const char*, std::uint32_t> kMarks[] = {
        {"read", 32892}, {"unread", 32893}, {"flagged", 32894}, {"completed", 32895}, {"none", 32948}};
    const Comparison* comparison = nullptr;
    bool negated = false;
    for (std::size_t at = 0; at < words.size(); ++at) {
        std::string word = words[at];
        std::optional<std::string> inlineValue;
        // Only words starting with "--" are split, and at the first equals sign: "--subject=a=b"
        // has the value "a=b", while a NAME such as "a=b" stays whole.
        if (word.rfind("--", 0) == 0 && word.find('=') != std::string::npos) {
            inlineValue = word.substr(word.find('=') + 1);
            word.resize(word.find('='));
        }
        const OptionSpec* option = FindOption(word);
        const bool takesValue = option != nullptr && option->kind != OptionKind::kSwitch;
        std::string value;
        if (takesValue) {
            if (inlineValue) {
                value = *inlineValue;
            } else if (at + 1 < words.size()) {
                // Moves the loop on past the value. The next word is taken whatever it looks like,
                // so "--subject --any" looks for the text "--any".
                value = words[++at];
            } else {
                *problem = word + " needs a value";
                return false;
            }
        }
        if (word.rfind("--", 0) != 0) {
            if (!filter->name.empty()) {
                *problem = "filters add takes one NAME, not also " + word;
                return false;
            }
            filter->name = word;
            continue;
        }
        const auto known = std::find_if(std::begin(kComparisons), std::end(kComparisons),
                                        [&](const Comparison& each) { return word == each.name; });
        const auto field = std::find_if(std::begin(kFields), std::end(kFields),
                                        [&](const FieldOption& each) { return word == each.name; });
        // Fetched anew for each word, because adding an action can move the vector's elements and
        // leave an older pointer dangling.
        NewFilterAction* last = filter->actions.empty() ? nullptr : &filter->actions.back();
        if (known != std::end(kComparisons)) {
            // A later comparison replaces an earlier one that is still waiting, so "--is --starts
            // --subject x" means starts with.
            comparison = known;
        } else if (word == "--not") {
            negated = true;
        } else if (word == "--any") {
            filter->any = true;
        } else if (word == "--disabled") {
            filter->disabled = true;
        } else if (word == "--run-now") {
            filter->runNow = value;
        } else if (field != std::end(kFields) || word == "--header") {
            NewFilterCondition condition;
            condition.field = field != std::end(kFields) ? field->field : WMFilters::kFieldCustomHeader;
            condition.value = value;
            if (word == "--header") {
                const std::size_t colon = value.find(':');
                // The name ends at the first colon, so "X-Tag:a:b" is header "X-Tag" with the text
                // "a:b". ":b" has no name and is refused; blanks after the colon remain part of
                // the text.
                if (colon == std::string::npos || colon == 0) {
                    *problem = "--header needs NAME:TEXT";
                    return false;
                }
                condition.headerName = value.substr(0, colon);
                condition.value = value.substr(colon + 1);
            }
            // "--not --is --from a" takes the negated entry 4016, "--is --from a" takes 4015, and
            // "--not --from a" without a comparison takes 4012.
            condition.operatorText = comparison != nullptr
                                         ? (negated ? comparison->negated : comparison->positive)
                                     : negated ? 4012
                                               : 4011;
            if (condition.field == WMFilters::kFieldBody && comparison != nullptr) {
                *problem = "the body condition offers only contains (and --not)";
                return false;
            }
            filter->conditions.push_back(condition);
            // Both are used up by this condition, so the next one starts again from plain
            // "contains". Size and date conditions do not touch them, so a waiting switch passes
            // on to the next text condition.
            comparison = nullptr;
            negated = false;
        } else if (word == "--size-over" || word == "--size-under") {
            NewFilterCondition condition;
            condition.field = WMFilters::kFieldSize;
            condition.operatorText = word == "--size-over" ? 4021 : 4022;
            if (!ReadSize(value, &condition)) {
                *problem = word + " needs a number with K, M or G after it if any, not " + value;
                return false;
            }
            filter->conditions.push_back(condition);
        } else if (word == "--date-before" || word == "--date-after" || word == "--date-on") {
            // Parsed here only to refuse a bad date before a dialog opens. The condition keeps the
            // text, and AddCondition turns it into a day.
            if (!ParseDateText(value)) {
                *problem = word + " needs a date such as \"5 Jan 2014\", not " + value;
                return false;
            }
            NewFilterCondition condition;
            condition.field = WMFilters::kFieldDate;
            condition.operatorText = word == "--date-before" ? 32859 : word == "--date-after" ? 32858 : 32860;
            condition.value = value;
            filter->conditions.push_back(condition);
        } else if (word == "--move" || word == "--copy-to") {
            // The values are the action's row, its target, its text, its flag and the id of its
            // mark, in that order.
            filter->actions.push_back({word == "--move" ? 0 : 5, value, "", false, 0});
        } else if (word == "--trash" || word == "--discard") {
            filter->actions.push_back({word == "--trash" ? 3 : 4, "", "", false, 0});
        } else if (word == "--redirect" || word == "--forward" || word == "--tag-subject") {
            filter->actions.push_back({word == "--redirect"  ? 7
                                       : word == "--forward" ? 6
                                                             : 9,
                                       value, "", false, 0});
        } else if (word == "--mark") {
            const auto mark = std::find_if(std::begin(kMarks), std::end(kMarks),
                                           [&](const auto& each) { return value == each.first; });
            if (mark == std::end(kMarks)) {
                *problem = "--mark needs read, unread, flagged, completed or none, not " + value;
                return false;
            }
            // Depends on the order of kMarks: the first two, read and unread, belong to action row
            // 1, and the flag marks after them to row 2. "completed" is index 3 and so goes to row
            // 2.
            const int row = mark - std::begin(kMarks) < 2 ? 1 : 2;
            filter->actions.push_back({row, "", "", false, mark->second});
        } else if ((word == "--keep-copy" && last != nullptr && last->row == 7) ||
                   (word == "--as-attachment" && last != nullptr && last->row == 6) ||
                   (word == "--after" && last != nullptr && last->row == 9)) {
            // Only the latest action is changed: in "--redirect a --redirect b --keep-copy" the
            // copy is kept for b alone.
            last->flag = true;
        } else if (word == "--text" && last != nullptr && last->row == 6) {
            last->text = value;
        } else if (option != nullptr &&
                   (word == "--home" || word == "--profile" || option->kind == OptionKind::kSwitch)) {
            // The global options, read by the command line's own reader.
        } else {
            *problem = "filters add: " + word + " is not a condition or action here";
            return false;
        }
    }
    // Checked after the loop, since the name, conditions and actions may come in mixed order.
    if (filter->name.empty() || filter->conditions.empty() || filter->actions.empty()) {
        *problem = "filters add needs NAME, a CONDITION and an ACTION";
        return false;
    }
    // A switch still waiting here, as in "--subject a --not", would have no effect, so it is
    // reported instead of dropped.
    if (comparison != nullptr || negated) {
        *problem = "a comparison switch needs a condition after it";
        return false;
    }
    return true;
}

// After a failure the wizard's pages are cancelled before the filters dialog, as they stand on top
// of it. After success the dialog's own OK is still needed, and `saved` comes from that.
FilterAddOutcome RunFilterAddCommand(outlook::StandIn& host, const NewFilter& filter) {
    FilterAddOutcome outcome;
    outcome.dialog = WorkFiltersDialog(host, [&](HWND dialog) {
        if (!WalkWizard(host, dialog, filter, &outcome)) {
            CancelPages();
            (void)ui::test::PressButton(dialog, IDCANCEL);
            (void)ui::test::WaitForWindowGone(dialog, kDialogWait);
            return;
        }
        // Kept apart from the outcome's box, so that a message from the wizard's run survives when
        // OK shows none.
        std::string box;
        outcome.saved = PressOkUntilClosed(dialog, &box);
        if (!box.empty()) {
            outcome.box = box;
        }
        if (!outcome.saved) {
            outcome.stuck = "the filters dialog, still open after OK";
        }
    });
    return outcome;
}

namespace {

// The vacation dialog of the filters dialog's selected vacation filter, read and, for "on",
// filled; Cancel otherwise.
bool VacationThroughLink(HWND filters, const VacationRequest& request, VacationOutcome* outcome) {
    // Opens the link in row 1 of the description, which belongs to the filter selected at this
    // moment, so the caller must select the vacation filter first. Posted for the same reason as
    // in EditThroughLink.
    PostMessageW(filters, kWizardListClick, SSFiltersDlg::kDescription, MAKELPARAM(1, 0));
    const HWND dialog = WaitFor(CLinkActionVacantionDlg::IDD);
    if (dialog == nullptr) {
        outcome->stuck = "the vacation dialog";
        return false;
    }
    // The old subject, text and days are read before anything is typed, so the outcome gives the
    // values from before the change.
    std::u16string text;
    (void)ui::test::ReadText(dialog, kParameterEdit, &text);
    outcome->subject = win32::Utf16ToUtf8(text);
    (void)ui::test::ReadText(dialog, kParameterText, &text);
    outcome->text = win32::Utf16ToUtf8(text);
    (void)ui::test::ReadText(dialog, kParameterChoice, &text);
    if (text == Text16(kTextVacationLongest)) {
        outcome->days = 70;
    } else if (text == Text16(kTextVacationDaily)) {
        outcome->days = 1;
    } else {
        (void)ui::test::ReadText(dialog, CLinkActionVacantionDlg::kDays, &text);
        // A field that holds no number gives 0 days.
        outcome->days = std::atoi(win32::Utf16ToUtf8(text).c_str());
    }
    const bool fill = request.state == "on";
    // Without "on" nothing is filled, both flags are false, and the dialog leaves by Cancel as a
    // plain reading. With "on", a failed fill makes the two differ, which the check below reports
    // as stuck.
    const bool filled = fill && FillVacation(dialog, request);
    (void)ui::test::PressButton(dialog, filled ? IDOK : IDCANCEL);
    if (!ui::test::WaitForWindowGone(dialog, kDialogWait) || fill != filled) {
        outcome->stuck = "the vacation dialog";
        return false;
    }
    return true;
}

void WorkVacation(HWND filters, const VacationRequest& request, VacationOutcome* outcome) {
    const HWND list = GetDlgItem(filters, SSFiltersDlg::kFilterList);
    // The vacation filter is known only by its name in the language in use. A missing row is no
    // error: it decides between changing the filter and making one.
    const int row = FindRow(list, LanguageText(kTextVacationFilterName));
    outcome->present = row >= 0;
    const auto cancel = [&] {
        (void)ui::test::PressButton(filters, IDCANCEL);
        (void)ui::test::WaitForWindowGone(filters, kDialogWait);
    };
    if (row >= 0) {
        outcome->enabled = Checked(list, row);
        SelectRow(list, row);
        // An empty state asks only for the present settings, so everything read so far is kept and
        // the dialog is cancelled.
        if (!VacationThroughLink(filters, request, outcome) || request.state.empty()) {
            cancel();
            return;
        }
        // "on" ticks the filter again even if its box was ticked before, and "off" only clears the
        // box, so the filter and its text stay for the next time.
        SetState(list, row, INDEXTOSTATEIMAGEMASK(request.state == "on" ? 2 : 1), LVIS_STATEIMAGEMASK);
        (void)Click(filters, SSFiltersDlg::kApply);
        outcome->saved = PressOkUntilClosed(filters, &outcome->box);
        return;
    }
    if (request.state != "on") {
        // With no filter there, "off" is already true and counts as saved, while an empty state,
        // which only asks, does not.
        outcome->saved = request.state == "off";  // nothing to switch off
        cancel();
        return;
    }
    // No vacation filter yet: the vacation template, its link's dialog, then Finish twice.
    if (!ui::test::PressButton(filters, SSFiltersDlg::kNew)) {
        outcome->stuck = "New";
        cancel();
        return;
    }
    const HWND templates = WaitFor(CFiltersTmplDlg::IDD);
    if (templates == nullptr) {
        outcome->stuck = "the templates page";
        cancel();
        return;
    }
    ChooseTemplate(templates, kTextTemplateVacation);
    // The template's own description already carries the vacation link in row 1, so it is set on
    // this page and Finish leads straight to the finish page, past the conditions and actions.
    const bool filled = EditThroughLink(templates, 1, CLinkActionVacantionDlg::IDD,
                                        [&](HWND dialog) { return FillVacation(dialog, request); });
    const HWND finish =
        filled ? PressAndWait(templates, FilterWizardPage::kFinish, CFiltersFinishDlg::IDD, &outcome->box)
               : nullptr;
    // Reached when the vacation dialog was not filled as well as when the page did not come. The
    // wizard's pages go first, then the filters dialog.
    if (finish == nullptr) {
        outcome->stuck = "the finish page";
        CancelPages();
        cancel();
        return;
    }
    const int boxes = MessageBoxCount();
    (void)ui::test::PressButton(finish, FilterWizardPage::kFinish);
    // A box shown during Finish counts as failure even when the page has closed, so the filters
    // dialog is then cancelled and not saved.
    if (!ui::test::WaitForWindowGone(finish, kDialogWait) || MessageBoxCount() != boxes) {
        outcome->box = LastMessageBox();
        CancelPages();
        cancel();
        return;
    }
    outcome->saved = PressOkUntilClosed(filters, &outcome->box);
}

}  // namespace

// When the dialog does not show, `dialog` is false and the rest of the outcome keeps its defaults.
VacationOutcome RunVacationCommand(outlook::StandIn& host, const VacationRequest& request) {
    VacationOutcome outcome;
    outcome.dialog = WorkFiltersDialog(host, [&](HWND dialog) { WorkVacation(dialog, request, &outcome); });
    return outcome;
}

}  // namespace sorvan::cli
