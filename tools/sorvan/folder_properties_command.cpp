/*
 * Opens the add-in's folder properties dialog through the host's ribbon and works it from a second
 * thread that plays the user, because the calling thread is held by the modal dialog.
 * RunFolderPropertiesCommand opens it again until the permissions page is there or the wait is
 * over. On each opening the user thread goes to WorkSyncPage or WorkPermissionsPage, which fill
 * the outcome and close the dialog. The threads share that outcome and the `finished` flag, and
 * the outcome is read by the caller's side only after the join. A grant goes on to
 * GrantInChangeDialog, which picks the user and sets a preset or single letters.
 */
#include "tools/sorvan/folder_properties_command.h"

#include <chrono>
#include <thread>

#include "mapi/managepermissions/address_book_dlg.h"
#include "mapi/managepermissions/change_permissions.h"
#include "mapi/managepermissions/effective_permissions.h"
#include "mapi/managepermissions/folder_permissions.h"
#include "mapi/managepermissions/folder_properties.h"
#include "platform/outlook/stand_in.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/tab_control.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/utf.h"
#include "tools/sorvan/addin_host.h"
#include "tools/sorvan/command_log.h"

namespace sorvan::cli {

namespace {

using Change = CChangePermissions;
using Page = CFolderPermissions;
using Details = PermissionDetailsDlg;

// The grid's letters in the alphabet's order, with their allow and deny boxes; the combined rows
// name their details button and which of the details' two rights the letter is.
struct GridLetter {
    char letter;
    int allow;
    int deny;
    int details = 0;  // 0: a row of its own
    // Picks the details dialog's second allow and deny boxes for this letter instead of the first
    // ones.
    bool second = false;
};
// The two letters of a combined row repeat the same boxes and the same details button: l and r
// both have 1112 and 1128. ReadGridRights lists the letters in this order, so the pairs stand next
// to each other, first letter before second.
constexpr GridLetter kGridLetters[] = {{'l', 1112, 1128, Change::kDetailsLookupRead, false},
                                       {'r', 1112, 1128, Change::kDetailsLookupRead, true},
                                       {'s', 1113, 1129},
                                       {'w', 1114, 1130},
                                       {'i', 1120, 1131},
                                       {'k', 1121, 1132},
                                       {'x', 1123, 1134},
                                       {'t', 1122, 1133, Change::kDetailsDelete, false},
                                       {'e', 1122, 1133, Change::kDetailsDelete, true},
                                       {'a', 1125, 1136},
                                       {'b', 1127, 1137},
                                       {'n', 1135, 1138}};

// The rights CheckGridLetters accepts only in mailbox mode. SetLetters does not wait for their
// boxes to empty, since those can be hidden or locked.
const std::string kMailboxLetters = "bn";

bool Has(const std::string& letters, char letter) {
    return letters.find(letter) != std::string::npos;
}

// Reads at most 255 characters and the terminator; a longer cell is cut. The buffer starts zeroed,
// so a cell that yields nothing comes back as an empty string.
std::string ReadCellText(HWND list, int row, int column) {
    char16_t text[256] = {};
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = text;
    item.cchTextMax = 256;
    SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    return win32::Utf16ToUtf8(text);
}

// A control that cannot be read and one without text both give an empty string.
std::string ReadControlText(HWND dialog, int id) {
    std::u16string text;
    return ui::test::ReadText(dialog, id, &text) ? win32::Utf16ToUtf8(text) : std::string();
}

// Polls `ready` until it holds or kDialogWait is over.
template <class Ready>
bool WaitUntil(Ready ready) {
    // A steady clock keeps a change of the system time from stretching or cutting the wait.
    // `ready` is tried before the time is looked at, so it runs at least once and a condition that
    // already holds costs no sleep.
    const auto end = std::chrono::steady_clock::now() + kDialogWait;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The selector's item whose data is `preset`, or -1.
LRESULT PresetItem(HWND dialog, RightsPreset preset) {
    // Items are told apart by their data and not by caption, so neither the wording nor the order
    // of the list matters. A count of 0 or CB_ERR skips the loop and gives -1.
    const HWND selector = GetDlgItem(dialog, Change::kPreset);
    const auto count = SendMessageW(selector, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        if (SendMessageW(selector, CB_GETITEMDATA, static_cast<WPARAM>(i), 0) ==
            static_cast<LRESULT>(preset)) {
            return i;
        }
    }
    return -1;
}

// CB_SETCURSEL does not send CBN_SELCHANGE, so the dialog would not notice the choice without the
// message below. That message is posted, not sent: the dialog may still show the old state when
// this returns, which is why SetLetters polls afterwards.
void ChoosePreset(HWND dialog, LRESULT item) {
    const HWND selector = GetDlgItem(dialog, Change::kPreset);
    SendMessageW(selector, CB_SETCURSEL, static_cast<WPARAM>(item), 0);
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(Change::kPreset, CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(selector));
}

// An empty or unknown name gives no preset, and GrantInChangeDialog then goes by the letters. The
// custom preset has no name here; SetLetters chooses it itself.
std::optional<RightsPreset> PresetByName(const std::string& name) {
    const std::pair<const char*, RightsPreset> names[] = {{"none", RightsPreset::kNone},
                                                          {"read", RightsPreset::kRead},
                                                          {"read-insert", RightsPreset::kReadInsert},
                                                          {"modify", RightsPreset::kModify},
                                                          {"full", RightsPreset::kFull}};
    for (const auto& [known, preset] : names) {
        if (name == known) {
            return preset;
        }
    }
    return std::nullopt;
}

// The details dialog of one combined row: its boxes set from the letters asked, then OK.
bool SetDetails(HWND change, int button, const GridChoice& choice, const std::atomic<bool>& finished) {
    if (!ui::test::PressButton(change, button)) {
        return false;
    }
    const HWND details = WaitForDialogUntil(static_cast<int>(Details::IDD), finished);
    if (details == nullptr) {
        return false;
    }
    // Only the two letters behind `button` are looked at. One that is in neither string gets no
    // press, and one in both counts as allowed.
    for (const GridLetter& letter : kGridLetters) {
        if (letter.details != button) {
            continue;
        }
        if (Has(choice.allow, letter.letter)) {
            (void)ui::test::PressButton(details,
                                        letter.second ? Details::kAllowSecond : Details::kAllowFirst);
        } else if (Has(choice.deny, letter.letter)) {
            (void)ui::test::PressButton(details, letter.second ? Details::kDenySecond : Details::kDenyFirst);
        }
    }
    (void)ui::test::PressButton(details, IDOK);
    // The caller goes on pressing boxes in the change dialog, so the details have to be gone
    // first; false when they stay open past the wait.
    return ui::test::WaitForWindowGone(details, kDialogWait);
}

// Exactly the letters of `choice` in the grid: from the empty pair (Custom), the combined rows
// through their boxes when both letters agree, else through their details.
bool SetLetters(HWND change, const GridChoice& choice, const std::atomic<bool>& finished) {
    // Custom is the starting point because it empties the grid, so that only the boxes asked for
    // have to be pressed afterwards.
    const LRESULT custom = PresetItem(change, RightsPreset::kCustom);
    if (custom < 0) {
        return false;
    }
    ChoosePreset(change, custom);
    // The choice was only posted, so the grid is polled until it shows the result: allow boxes
    // enabled, nothing checked. Pressing earlier could have the late reset wipe the new checks.
    // The enabled test also covers combined rows, whose boxes are disabled while their two letters
    // differ.
    const bool emptied = WaitUntil([&] {
        for (const GridLetter& letter : kGridLetters) {
            if (Has(kMailboxLetters, letter.letter)) {
                continue;
            }
            if (!ui::test::IsControlEnabled(change, letter.allow) ||
                ui::test::IsChecked(change, letter.allow) || ui::test::IsChecked(change, letter.deny)) {
                return false;
            }
        }
        return true;
    });
    if (!emptied) {
        return false;
    }
    for (const int button : {Change::kDetailsLookupRead, Change::kDetailsDelete}) {
        // The pair's two letters in the same half use the row's boxes; mixed ones the details.
        std::string allow, deny;
        // Both letters of a pair carry the same two boxes, so it does not matter which of them
        // sets these last.
        int allowBox = 0, denyBox = 0;
        for (const GridLetter& letter : kGridLetters) {
            if (letter.details == button) {
                allow += Has(choice.allow, letter.letter) ? "1" : "0";
                deny += Has(choice.deny, letter.letter) ? "1" : "0";
                allowBox = letter.allow;
                denyBox = letter.deny;
            }
        }
        // Each string has one digit per letter of the pair. Allowing l and r gives "11" and
        // presses the row's allow box. Allowing l alone gives "10", and allowing l while denying r
        // gives "10" and "01"; both go through the details. "00" twice leaves the row empty.
        if (allow == "11") {
            (void)ui::test::PressButton(change, allowBox);
        } else if (deny == "11") {
            (void)ui::test::PressButton(change, denyBox);
        } else if (allow != "00" || deny != "00") {
            if (!SetDetails(change, button, choice, finished)) {
                return false;
            }
        }
    }
    // The rows with a box of their own follow; the combined ones were settled above.
    for (const GridLetter& letter : kGridLetters) {
        if (letter.details != 0) {
            continue;
        }
        const bool allow = Has(choice.allow, letter.letter);
        const bool deny = Has(choice.deny, letter.letter);
        // Allow wins for a letter in both strings. For a letter in neither this picks the deny
        // box, but the condition below then leaves it alone. A box already checked is skipped too,
        // as a press would clear it.
        const int box = allow ? letter.allow : letter.deny;
        // A box the dialog locked (b while free/busy is public) keeps what the dialog gave it.
        if ((allow || deny) && ui::test::IsControlEnabled(change, box) && !ui::test::IsChecked(change, box)) {
            (void)ui::test::PressButton(change, box);
        }
    }
    return true;
}

// The granted letters (and, after a blank, the denied ones) an open change dialog's grid shows;
// a combined row with one letter set is read through its details (then cancelled).
std::string ReadGridRights(HWND change, const std::atomic<bool>& finished) {
    // Works on an open change dialog and leaves it open with its boxes unchanged: the details it
    // opens are cancelled. The caller closes the dialog.
    std::string granted, denied;
    for (const GridLetter& letter : kGridLetters) {
        if (!ui::test::IsControlEnabled(change, letter.allow) && letter.details == 0) {
            continue;  // hidden outside mailbox mode, or locked
        }
        if (letter.details == 0) {
            granted += ui::test::IsChecked(change, letter.allow) ? std::string(1, letter.letter) : "";
            denied += ui::test::IsChecked(change, letter.deny) ? std::string(1, letter.letter) : "";
            continue;
        }
        // An enabled combined row means its two letters agree, so each of them is read from the
        // same box: with 1112 checked, l and then r are added. A disabled one means they differ,
        // and the details have to tell.
        if (ui::test::IsControlEnabled(change, letter.allow)) {
            granted += ui::test::IsChecked(change, letter.allow) ? std::string(1, letter.letter) : "";
            denied += ui::test::IsChecked(change, letter.deny) ? std::string(1, letter.letter) : "";
            continue;
        }
        if (letter.second) {
            continue;  // read with the first letter of its row
        }
        // One opening serves both letters of the row. When the button or the dialog does not
        // answer, neither letter gets into the text.
        if (!ui::test::PressButton(change, letter.details)) {
            continue;
        }
        const HWND details = WaitForDialogUntil(static_cast<int>(Details::IDD), finished);
        if (details == nullptr) {
            continue;
        }
        // Only the first letters of the combined rows, l and t, come this far, so the other one is
        // r or e. Adding it right here keeps the order of the table.
        const char second = letter.letter == 'l' ? 'r' : 'e';
        granted += ui::test::IsChecked(details, Details::kAllowFirst) ? std::string(1, letter.letter) : "";
        granted += ui::test::IsChecked(details, Details::kAllowSecond) ? std::string(1, second) : "";
        denied += ui::test::IsChecked(details, Details::kDenyFirst) ? std::string(1, letter.letter) : "";
        denied += ui::test::IsChecked(details, Details::kDenySecond) ? std::string(1, second) : "";
        (void)ui::test::PressButton(details, IDCANCEL);
        (void)ui::test::WaitForWindowGone(details, kDialogWait);
    }
    // Rights l, r and s granted and w denied read "lrs w". With nothing granted, a pair of quotes
    // holds the first place, so that a denied w is not taken for a granted one.
    std::string text = granted.empty() ? "\"\"" : granted;
    if (!denied.empty()) {
        text += " " + denied;
    }
    return text;
}

// The first column of each row, in list order; a list that is not there counts no rows and gives
// an empty result.
std::vector<std::string> ListTexts(HWND page, int id) {
    std::vector<std::string> texts;
    const HWND list = GetDlgItem(page, id);
    const auto count = SendMessageW(list, LVM_GETITEMCOUNT, 0, 0);
    for (int row = 0; row < count; ++row) {
        texts.push_back(ReadCellText(list, row, 0));
    }
    return texts;
}

// The tab of the folder dialog captioned like the page of `templateId`: its index, or -1.
int FindTab(HWND dialog, bool permissions) {
    const HWND tab = GetDlgItem(dialog, CFolderPropertiesDlg::kTab);
    const auto count = SendMessageW(tab, TCM_GETITEMCOUNT, 0, 0);
    // The permissions page comes first whenever it is there; a lone tab is told by its page.
    if (count == 2) {
        return permissions ? 0 : 1;
    }
    if (count != 1) {
        return -1;
    }
    // A lone tab can belong to either page, so the page asked for is given half a second to be
    // found. If it does not appear, the tab is the other page's and the answer is -1.
    const int page = permissions ? static_cast<int>(Page::IDD) : static_cast<int>(CFolderSync::IDD);
    return ui::test::WaitForDialog(page, std::chrono::milliseconds(500)) != nullptr ? 0 : -1;
}

// Reads the page, then makes the changes asked for and presses OK. When the tab or its page is not
// there it cancels, since the modal dialog would otherwise hold the calling thread.
void WorkSyncPage(HWND dialog, const FolderPropertiesRequest& request, const std::atomic<bool>& finished,
                  FolderPropertiesOutcome* outcome) {
    const int index = FindTab(dialog, false);
    if (index < 0) {
        (void)ui::test::PressButton(dialog, IDCANCEL);
        return;
    }
    outcome->syncPage = true;
    // With two tabs the sync page is the second and has to be brought up by a click; a lone tab
    // already shows it.
    if (index != 0) {
        (void)ui::ClickTab(GetDlgItem(dialog, CFolderPropertiesDlg::kTab), index);
    }
    const HWND page = WaitForDialogUntil(static_cast<int>(CFolderSync::IDD), finished);
    if (page == nullptr) {
        (void)ui::test::PressButton(dialog, IDCANCEL);
        return;
    }
    // Read before any button is pressed, so the outcome tells how the page stood when it opened.
    outcome->date = ReadControlText(page, CFolderSync::kDate);
    outcome->size = ReadControlText(page, CFolderSync::kSize);
    outcome->excluded = ui::test::IsChecked(page, CFolderSync::kExclude);
    outcome->cleanEnabled = ui::test::IsControlEnabled(page, CFolderSync::kClean);
    // `cleaned` records that the button took the press, not what the cleaning achieved.
    if (request.clean) {
        outcome->cleaned = ui::test::PressButton(page, CFolderSync::kClean);
    }
    // A press toggles the box, so it is pressed only when the state asked for differs: asking to
    // exclude a folder that is already excluded does nothing. Without a value the box is left
    // alone.
    if (request.exclude.has_value() && *request.exclude != outcome->excluded) {
        (void)ui::test::PressButton(page, CFolderSync::kExclude);
    }
    if (request.withSubfolders) {
        (void)ui::test::PressButton(page, CFolderSync::kSubfolders);
    }
    outcome->done = PressOkUntilClosed(dialog, &outcome->box);
}

// Adds the rows in list order, which lets WorkPermissionsPage use an index into the outcome's rows
// as a row of the list. With `withRights` the change dialog is opened for each row and cancelled,
// so reading alters nothing.
void ReadRows(HWND page, const std::atomic<bool>& finished, bool withRights,
              FolderPropertiesOutcome* outcome) {
    const HWND list = GetDlgItem(page, Page::kList);
    const auto count = SendMessageW(list, LVM_GETITEMCOUNT, 0, 0);
    for (int row = 0; row < count; ++row) {
        FolderPermissionRow entry{ReadCellText(list, row, 0), ReadCellText(list, row, 1), ""};
        if (withRights) {
            (void)ui::ClickListItem(list, row, 0);
            // Edit works on the selected row, so the click above has to come first.
            if (ui::test::PressButton(page, Page::kEdit)) {
                // After the reading, the dialog is cancelled and waited for. Otherwise the next
                // row's search, which goes by the same dialog number, could find the one still
                // closing.
                if (const HWND change = WaitForDialogUntil(static_cast<int>(Change::IDD), finished)) {
                    entry.rights = ReadGridRights(change, finished);
                    (void)ui::test::PressButton(change, IDCANCEL);
                    (void)ui::test::WaitForWindowGone(change, kDialogWait);
                }
            }
        }
        outcome->rows.push_back(entry);
    }
}

// Serves "list" and "grant"; any other action that gets here is a removal. The paths that give up
// press Cancel first, so that the modal call on the other thread can return.
void WorkPermissionsPage(HWND dialog, const FolderPropertiesRequest& request,
                         const std::atomic<bool>& finished, FolderPropertiesOutcome* outcome) {
    // The permissions page is at tab 0 or not there at all. Leaving here keeps `permissionsPage`
    // unset, which makes RunFolderPropertiesCommand try again.
    if (FindTab(dialog, true) != 0) {
        (void)ui::test::PressButton(dialog, IDCANCEL);
        return;
    }
    const HWND page = WaitForDialogUntil(static_cast<int>(Page::IDD), finished);
    if (page == nullptr) {
        (void)ui::test::PressButton(dialog, IDCANCEL);
        return;
    }
    // Set before anything is changed. From here on the opening counts as the final one, so a grant
    // or removal is not repeated by the retry loop.
    outcome->permissionsPage = true;
    if (!ui::test::IsControlEnabled(page, Page::kAdd)) {
        // The access list could not be read: the page shows why in its one row.
        const HWND list = GetDlgItem(page, Page::kList);
        outcome->box = ReadCellText(list, 0, 0);
        (void)ui::test::PressButton(dialog, IDCANCEL);
        return;
    }
    // Rights are read only for a plain list, since that opens a dialog per row; a removal needs no
    // more than the identifiers. The rows show the state before a grant or removal.
    ReadRows(page, finished, request.action == "list" && !request.mine, outcome);
    // Kept as the page opened with it; the comparison further down decides from this whether the
    // box needs a press.
    outcome->recursive = ui::test::IsChecked(page, Page::kRecursive);
    if (request.action == "list") {
        if (request.mine && ui::test::PressButton(page, Page::kMyRights)) {
            if (const HWND view = WaitForDialogUntil(static_cast<int>(CEffectivePermisions::IDD), finished)) {
                outcome->held = ListTexts(view, CEffectivePermisions::kHeld);
                outcome->notHeld = ListTexts(view, CEffectivePermisions::kNotHeld);
            }
            // The view gets no press of its own. The change dialog is the one closed, with OK, and
            // waited for before the folder dialog is cancelled.
            if (const HWND change = WaitForDialogUntil(static_cast<int>(Change::IDD), finished)) {
                (void)ui::test::PressButton(change, IDOK);
                (void)ui::test::WaitForWindowGone(change, kDialogWait);
            }
        }
        (void)ui::test::PressButton(dialog, IDCANCEL);
        // A listing changes nothing, so it counts as done although the dialog was cancelled.
        outcome->done = true;
        return;
    }
    if (request.action == "grant") {
        if (!ui::test::PressButton(page, Page::kAdd)) {
            (void)ui::test::PressButton(dialog, IDCANCEL);
            return;
        }
        const HWND change = WaitForDialogUntil(static_cast<int>(Change::IDD), finished);
        // A change dialog that did not appear counts as a failed grant, and the folder dialog is
        // then cancelled like after any other failure.
        const GrantResult granted =
            change != nullptr
                ? GrantInChangeDialog(change, request.user, request.grid, finished, &outcome->box)
                : GrantResult::kFailed;
        // Only a saved grant goes on to the OK of the folder dialog. A refusal by the change
        // dialog is reported apart from a step that did not work.
        if (granted != GrantResult::kSaved) {
            outcome->refusedByGrid = granted == GrantResult::kRefused;
            (void)ui::test::PressButton(dialog, IDCANCEL);
            return;
        }
    } else {
        // The identifier has to match exactly, letter case included. The search does not stop at a
        // match, so the last of several equal rows is taken.
        int found = -1;
        for (std::size_t i = 0; i < outcome->rows.size(); ++i) {
            if (outcome->rows[i].identifier == request.user) {
                found = static_cast<int>(i);
            }
        }
        if (found < 0) {
            outcome->found = false;
            (void)ui::test::PressButton(dialog, IDCANCEL);
            return;
        }
        (void)ui::ClickListItem(GetDlgItem(page, Page::kList), found, 0);
        (void)ui::test::PressButton(page, Page::kRemove);
    }
    // Pressed only when the wanted state differs from the one read above. Grant and removal share
    // this step and the OK after it.
    if (request.recursive.has_value() && *request.recursive != outcome->recursive) {
        (void)ui::test::PressButton(page, Page::kRecursive);
    }
    outcome->done = PressOkUntilClosed(dialog, &outcome->box);
}

}  // namespace

// Returns the complaint about the first letter that fails, or an empty string when all pass; an
// empty `letters` passes as well.
std::string CheckGridLetters(const std::string& letters, bool mailboxMode) {
    for (const char letter : letters) {
        // p is in this string although the grid has no box for it, so that it gets the message of
        // its own below instead of being called unknown.
        if (std::string_view("lrswipkxteabn").find(letter) == std::string_view::npos) {
            return std::string("'") + letter + "' is not a right (the letters are lrswipkxteabn)";
        }
        if (letter == 'p') {
            return "'p' has no box in the permissions dialog";
        }
        if (!mailboxMode && Has(kMailboxLetters, letter)) {
            return std::string("'") + letter + "' is a right of the whole mailbox (--mailbox)";
        }
    }
    return {};
}

// The order is fixed: the user is picked first, because the grid stays disabled until then, next
// the rights are set, then OK. `box` has to come in empty, since its text at the end tells a
// refusal from a failure. Where a step before OK fails, the change dialog is cancelled here.
GrantResult GrantInChangeDialog(HWND change, const std::string& user, const GridChoice& choice,
                                const std::atomic<bool>& finished, std::string* box) {
    // Remembered so that a message box from an earlier step is not reported as the reason this
    // user was not taken.
    const std::string boxBefore = LastMessageBox();
    // Null both when the button could not be pressed and when the address book dialog did not
    // come.
    const HWND picker = ui::test::PressButton(change, Change::kPick)
                            ? WaitForDialogUntil(static_cast<int>(CAddressBookDlg::IDD), finished)
                            : nullptr;
    if (picker == nullptr) {
        (void)ui::test::PressButton(change, IDCANCEL);
        return GrantResult::kFailed;
    }
    (void)ui::test::TypeText(picker, CAddressBookDlg::kAddress, win32::Utf8ToUtf16(user));
    (void)ui::test::PressButton(picker, IDOK);
    (void)ui::test::WaitForWindowGone(picker, kDialogWait);
    // The grid is enabled once the picked user became the entry's key.
    if (!WaitUntil([&] { return ui::test::IsControlEnabled(change, Change::kPreset); })) {
        if (LastMessageBox() != boxBefore) {
            *box = LastMessageBox();
        }
        (void)ui::test::PressButton(change, IDCANCEL);
        return GrantResult::kFailed;
    }
    // A known preset name takes precedence and the letters are then not looked at.
    if (const std::optional<RightsPreset> preset = PresetByName(choice.preset)) {
        const LRESULT item = PresetItem(change, *preset);
        // The selector does not offer this preset, so there is nothing to choose and the dialog is
        // cancelled.
        if (item < 0) {
            (void)ui::test::PressButton(change, IDCANCEL);
            return GrantResult::kFailed;
        }
        ChoosePreset(change, item);
    } else if (!SetLetters(change, choice, finished)) {
        (void)ui::test::PressButton(change, IDCANCEL);
        return GrantResult::kFailed;
    }
    if (PressOkUntilClosed(change, box)) {
        return GrantResult::kSaved;
    }
    // The dialog did not close on OK. A message box text means it turned the entry down; without
    // one the step simply failed.
    return box->empty() ? GrantResult::kFailed : GrantResult::kRefused;
}

namespace {

// The folder dialog opened once through the folder menu and worked by the scripted user.
FolderPropertiesOutcome OpenFolderPropertiesOnce(outlook::StandIn& host, const std::u16string& folderHex,
                                                 const FolderPropertiesRequest& request) {
    // The user thread writes into this through a reference, so it may be returned only after the
    // join.
    FolderPropertiesOutcome outcome;
    outcome.folder = true;
    // Set on this thread while the user thread's waits look at it, hence atomic.
    std::atomic<bool> finished{false};
    // Started before the ribbon call, which does not return while the dialog is open; nobody would
    // be there to work the dialog otherwise.
    std::thread user([&] {
        const HWND dialog = WaitForDialogUntil(static_cast<int>(CFolderPropertiesDlg::IDD), finished);
        // `dialog` stays unset, and RunFolderPropertiesCommand takes that as a reason not to try
        // again.
        if (dialog == nullptr) {
            return;
        }
        outcome.dialog = true;
        if (request.action == "sync") {
            WorkSyncPage(dialog, request, finished, &outcome);
        } else {
            WorkPermissionsPage(dialog, request, finished, &outcome);
        }
    });
    // The folder menu's properties button on this (the UI) thread: the dialog is modal here.
    (void)host.InvokeRibbon(u"OnFolderPropertiesFld", folderHex, host.Addin());
    // The ribbon call is over, so no dialog will come any more. The flag has to be set before the
    // join, so that a wait still running can give up instead of holding this thread.
    finished = true;
    user.join();
    return outcome;
}

// How long the user waits for a cached profile's connection before giving up on the permissions.
constexpr auto kConnectionWait = std::chrono::seconds(30);

}  // namespace

// An empty identifier returns a default outcome without opening the dialog. Call this on the UI
// thread, since the dialog runs on the calling one.
FolderPropertiesOutcome RunFolderPropertiesCommand(outlook::StandIn& host, const std::u16string& folderHex,
                                                   const FolderPropertiesRequest& request) {
    if (folderHex.empty()) {
        return {};
    }
    // A cached profile connects in the background after its logon, and until then the dialog has
    // no permissions page: the user closes it, waits a moment and opens it again (bounded).
    const auto end = std::chrono::steady_clock::now() + kConnectionWait;
    for (;;) {
        // Each round starts with a fresh outcome, so nothing from an opening without the
        // permissions page is carried over.
        FolderPropertiesOutcome outcome = OpenFolderPropertiesOnce(host, folderHex, request);
        // The sync page needs no connection, so one opening is enough for it. For the rest the
        // time is checked after an opening: there is at least one, and the last may end later than
        // the limit. Trying again repeats no change, because an opening without the permissions
        // page was only cancelled.
        if (request.action == "sync" || !outcome.dialog || outcome.permissionsPage ||
            std::chrono::steady_clock::now() >= end) {
            return outcome;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

}  // namespace sorvan::cli
