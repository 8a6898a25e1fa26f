#include "tools/sorvan/filters_command.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "mapi/filters/UI/check_list_markup.h"
#include "mapi/filters/filters_dlg.h"
#include "platform/outlook/stand_in.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/shell.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/utf.h"
#include "tools/sorvan/addin_host.h"
#include "tools/sorvan/command_log.h"

namespace sorvan::cli {

namespace {

constexpr int kMostText = 4096;

int RowCount(HWND list) {
    return static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
}

// Row `row`'s text as shown: markup dropped; the check list's leading space, or (a sentence) the
// indent, too.
std::string ShownText(HWND list, int row, bool trimLead) {
    std::u16string buffer(kMostText, u'\0');
    LVITEMW item{};
    item.iSubItem = 1;
    item.pszText = reinterpret_cast<LPWSTR>(buffer.data());
    item.cchTextMax = kMostText;
    const auto length =
        SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    buffer.resize(static_cast<std::size_t>(std::clamp<LRESULT>(length, 0, kMostText - 1)));
    std::u16string plain = PlainRowText(buffer);
    if (trimLead && !plain.empty() && plain.front() == u' ') {
        plain.erase(0, 1);
    } else if (!trimLead) {
        plain.erase(0, std::min(plain.find_first_not_of(u' '), plain.size()));
    }
    return win32::Utf16ToUtf8(plain);
}

bool Checked(HWND list, int row) {
    const auto state = static_cast<UINT>(
        SendMessageW(list, LVM_GETITEMSTATE, static_cast<WPARAM>(row), LVIS_STATEIMAGEMASK));
    return (state & LVIS_STATEIMAGEMASK) == INDEXTOSTATEIMAGEMASK(2);
}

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
    SendMessageW(list, LVM_SETSELECTIONMARK, 0, row);
}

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
    if (!ui::test::IsControlEnabled(dialog, id)) {
        return false;
    }
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
    return true;
}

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
    const HWND list = GetDlgItem(dialog, SSFiltersDlg::kFilterList);
    for (std::size_t place = 0; place < names.size(); ++place) {
        int row = FindRow(list, names[place]);
        if (row < 0) {
            *missing = names[place];
            return false;
        }
        if (word == "enable" || word == "disable") {
            SetState(list, row, INDEXTOSTATEIMAGEMASK(word == "enable" ? 2 : 1), LVIS_STATEIMAGEMASK);
        } else if (word == "remove") {
            SelectRow(list, row);
            (void)Click(dialog, SSFiltersDlg::kDelete);
        } else if (word == "order") {
            SelectRow(list, row);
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
    const std::size_t callsBefore = ui::test::ShellCalls().size();
    const std::string boxBefore = LastMessageBox();
    (void)Click(dialog, SSFiltersDlg::kRunNow);
    // The tray shows balloons from its own job: waited for, bounded.
    const auto end = std::chrono::steady_clock::now() + kDialogWait;
    do {
        const std::vector<ui::test::ShellCall> calls = ui::test::ShellCalls();
        for (std::size_t i = callsBefore; i < calls.size(); ++i) {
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

void Work(HWND dialog, const std::string& word, const std::vector<std::string>& names,
          FiltersOutcome* outcome) {
    outcome->dialog = true;
    outcome->rows = ReadFilterRows(dialog);
    outcome->hidden =
        static_cast<int>(reinterpret_cast<std::intptr_t>(GetPropW(dialog, kHiddenFiltersProperty)));
    if (const auto* kept = static_cast<const std::string*>(GetPropW(dialog, kKeptAsTextFiltersProperty))) {
        for (std::size_t at = 0; at < kept->size();) {
            const std::size_t end = std::min(kept->find('\n', at), kept->size());
            outcome->keptAsText.push_back(kept->substr(at, end - at));
            at = end + 1;
        }
    }
    if (word == "run" && !names.empty()) {
        RunNow(dialog, names.front(), outcome);
    }
    if (word == "list" || word == "run" || !Edit(dialog, word, names, &outcome->missing)) {
        (void)ui::test::PressButton(dialog, IDCANCEL);
        (void)ui::test::WaitForWindowGone(dialog, kDialogWait);
        return;
    }
    outcome->saved = PressOkUntilClosed(dialog, &outcome->box);
}

}  // namespace

FiltersOutcome RunFiltersCommand(outlook::StandIn& host, const std::string& word,
                                 const std::vector<std::string>& names) {
    FiltersOutcome outcome;
    std::atomic<bool> finished{false};
    std::thread user([&] {
        if (const HWND dialog = WaitForDialogUntil(static_cast<int>(SSFiltersDlg::IDD), finished)) {
            Work(dialog, word, names, &outcome);
        }
    });
    if (word == "run" && names.size() == 2) {
        // The folder as the host's picker shows a folder of the account's store.
        std::u16string path = u"\\\\Sorvan\\" + win32::Utf8ToUtf16(names[1]);
        std::replace(path.begin(), path.end(), u'/', u'\\');
        host.AnswerFolderPicker(outlook::StandInPickedFolder{u"", path});
    }
    // The ribbon's filters button on this (the UI) thread: the dialog is modal here.
    (void)host.InvokeRibbon(u"OnServerSideRulesRbn", u"", host.Addin());
    finished = true;
    user.join();
    return outcome;
}

}  // namespace sorvan::cli
