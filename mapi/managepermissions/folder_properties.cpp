/*
 * Runs the folder properties dialog, a tab control with up to two pages: the folder's permissions
 * and its offline synchronisation. OnInitDialog reads the owner and folder numbers out of the
 * server entry ID, makes the pages the store can serve, adds a tab for each and then creates their
 * windows. permissions_ and sync_ own the pages, while pages_ holds plain pointers to them in tab
 * order. OnOK applies the permissions first and goes on to the sync page only if that succeeded.
 * The sync page reaches its folder through FolderSyncAccess, implemented here over a
 * ProfileContext.
 */
#include "mapi/managepermissions/folder_properties.h"

#include <cstring>

#include "lib/base/core/log_hook.h"
#include "mapi/managepermissions/com_calls.h"
#include "mapi/managepermissions/dialog_texts.h"
#include "mapi/managepermissions/folder_operations.h"
#include "mapi/managepermissions/folder_permissions.h"
#include "mapi/managepermissions/tab_pages.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/runtime/process_values.h"
#include "platform/ui/tab_control.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// The parts of the entry ID used here: bytes 24 to 27 hold the owner and bytes 28 to 31 the
// folder. The four bytes after them are not read.
constexpr std::size_t kServerEntryIdSize = 36;
constexpr std::size_t kOwnerOffset = 24;
constexpr std::size_t kFolderOffset = 28;

// Needs four bytes from offset on and does not check for them; OnInitDialog tests the whole size
// first. The bytes 39 30 00 00 (hex) give 0x3039, which is 12345. Each byte is widened to ULONG
// before its shift, so a high top byte cannot run into the sign bit of an int.
ULONG ReadLittleEndian(const std::vector<BYTE>& bytes, std::size_t offset) {
    return static_cast<ULONG>(bytes[offset]) | static_cast<ULONG>(bytes[offset + 1]) << 8 |
           static_cast<ULONG>(bytes[offset + 2]) << 16 | static_cast<ULONG>(bytes[offset + 3]) << 24;
}

// Forwards each question to the context with its own copy of the entry ID. The context is neither
// owned nor referenced, so it must outlive this object. Failed reads turn into plain values, so
// the page can be filled without error handling.
class ProfileSyncAccess final : public FolderSyncAccess {
public:
    ProfileSyncAccess(ProfileContext* context, std::vector<BYTE> entryId)
        : context_(context), entryId_(std::move(entryId)) {}

    ULONG Kind() override {
        ULONG level = ProfileContext::kDefaultCacheLevel;
        // The call's result decides, so whatever a failed call may have left in level is not used.
        return SUCCEEDED(context_->GetFolderCacheLevel(Size32(), Id(), &level))
                   ? level
                   : ProfileContext::kDefaultCacheLevel;
    }
    std::uint64_t Date() override {
        std::uint64_t time = 0;
        return SUCCEEDED(context_->GetFolderSyncDate(Size32(), Id(), &time)) ? time : 0;
    }
    std::uint64_t Size() override {
        std::uint64_t bytes = 0;
        return SUCCEEDED(context_->GetFolderSize(Size32(), Id(), &bytes)) ? bytes : 0;
    }
    bool IsRoot() override { return context_->IsRootFolder(Size32(), Id()); }
    bool NonMail() override { return context_->IsNonMailFolder(Size32(), Id()); }
    bool HasSubfolders() override { return context_->HasSubfolders(Size32(), Id()); }
    HRESULT SetKind(ULONG kind, bool subfolders) override {
        return context_->SetFolderCacheLevel(Size32(), Id(), kind, subfolders);
    }
    HRESULT Clean() override { return context_->CompactOfflineFolders(Size32(), Id(), 0, 0, 0); }

private:
    ULONG Size32() const { return static_cast<ULONG>(entryId_.size()); }
    const BYTE* Id() const { return entryId_.data(); }

    ProfileContext* context_;
    std::vector<BYTE> entryId_;
};

// The title's text with the product's name in place of its "%s".
std::string FormatTitle(const char* format, const std::string& product) {
    std::string title = format != nullptr ? format : "%s";
    // The text is replaced rather than used as a printf format, so other percent signs in it do no
    // harm. "%s - Folder" with "Mail" gives "Mail - Folder"; a text without "%s" comes back
    // unchanged, and a null format gives the product alone.
    const std::size_t at = title.find("%s");
    if (at != std::string::npos) {
        title.replace(at, 2, product);
    }
    return title;
}

void SetText(HWND dialog, int id, const std::u16string& text) {
    // The cast holds because wchar_t and char16_t are both 16 bits wide on Windows.
    SetDlgItemTextW(dialog, id, reinterpret_cast<LPCWSTR>(text.c_str()));
}

}  // namespace

// Yields null instead of an object that would call through a null context or with an empty ID;
// CFolderSync accepts null.
std::unique_ptr<FolderSyncAccess> ProfileFolderSyncAccess(ProfileContext* context,
                                                          std::vector<BYTE> entryId) {
    if (context == nullptr || entryId.empty()) {
        return nullptr;
    }
    return std::make_unique<ProfileSyncAccess>(context, std::move(entryId));
}

CFolderSync::CFolderSync(std::unique_ptr<FolderSyncAccess> access)
    : CDialog(IDD), access_(std::move(access)) {
    static const bool registered = [] {
        ui::RegisterDialogTemplate(IDD, {{kOrdinaryLabel, ui::ControlKind::kStatic},
                                         {kOrdinaryText, ui::ControlKind::kStatic},
                                         {kExclude, ui::ControlKind::kCheckBox},
                                         {kSubfolders, ui::ControlKind::kCheckBox, 0, u"Apply to subfolders"},
                                         {kHiddenCombo, ui::ControlKind::kComboBox},
                                         {kHiddenLabel, ui::ControlKind::kStatic},
                                         {kDate, ui::ControlKind::kStatic},
                                         {kSize, ui::ControlKind::kStatic},
                                         {kClean, ui::ControlKind::kButton, 0, u"Clean"},
                                         {kUnused, ui::ControlKind::kButton}});
        return true;
    }();
    (void)registered;
}

CFolderSync::~CFolderSync() = default;

BOOL CFolderSync::OnInitDialog() {
    CDialog::OnInitDialog();
    // These values stand when there is no access object, so the page can still be drawn.
    ULONG kind = kSyncKindDefault;
    std::uint64_t date = 0;
    std::uint64_t size = 0;
    bool isRoot = false;
    bool nonMail = false;
    bool hasSubfolders = true;
    if (access_ != nullptr) {
        kind = access_->Kind();
        date = access_->Date();
        size = access_->Size();
        isRoot = access_->IsRoot();
        nonMail = access_->NonMail();
        hasSubfolders = access_->HasSubfolders();
    }
    // Kept as a member because Apply passes it to SyncKindToWrite together with the boxes as they
    // are then.
    atStart_ = SyncPageBoxesFor(kind, isRoot, nonMail, hasSubfolders);
    // These two controls are hidden in every case, whatever the folder's state.
    for (const int id : {kHiddenCombo, kHiddenLabel}) {
        ::ShowWindow(GetDlgItem(id), SW_HIDE);
    }
    // The hidden boxes are left as they were made, yet Apply still reads them; atStart_ goes along
    // to tell which form was shown.
    if (!atStart_.exclusionShown) {
        for (const int id : {kOrdinaryLabel, kOrdinaryText, kExclude, kSubfolders}) {
            ::ShowWindow(GetDlgItem(id), SW_HIDE);
        }
    } else {
        ::EnableWindow(GetDlgItem(kExclude), atStart_.excludeEnabled ? TRUE : FALSE);
        CheckDlgButton(m_hWnd, kExclude, atStart_.excludeTicked ? BST_CHECKED : BST_UNCHECKED);
        SetText(m_hWnd, kExclude, DialogText(kTextExclude));
        SetText(m_hWnd, kOrdinaryText, DialogText(kTextOrdinary));
        ::EnableWindow(GetDlgItem(kSubfolders), atStart_.subfoldersEnabled ? TRUE : FALSE);
    }
    ::EnableWindow(GetDlgItem(kClean), atStart_.cleanEnabled ? TRUE : FALSE);
    const std::optional<std::string> dateText = SyncDateText(date);
    // An empty optional means that there is no date to show, and the text for "never" takes its
    // place.
    SetText(m_hWnd, kDate, dateText.has_value() ? win32::Utf8ToUtf16(*dateText) : DialogText(kTextNever));
    SetText(m_hWnd, kSize, win32::Utf8ToUtf16(FolderSizeText(size)));
    return TRUE;
}

// Writes only when SyncKindToWrite returns a value. Having nothing to write, or no access object,
// counts as success; false means that the write itself failed.
bool CFolderSync::Apply() {
    if (access_ == nullptr) {
        return true;
    }
    const std::optional<SyncKindWrite> write =
        SyncKindToWrite(atStart_, IsDlgButtonChecked(m_hWnd, kExclude) == BST_CHECKED,
                        IsDlgButtonChecked(m_hWnd, kSubfolders) == BST_CHECKED);
    if (!write.has_value()) {
        return true;
    }
    if (FAILED(access_->SetKind(write->kind, write->subfolders))) {
        LogWarning("Folder properties: the folder's sync kind was not written");
        return false;
    }
    return true;
}

LRESULT CFolderSync::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        // Clean follows the tick at once, before the choice is written: ticked enables it and
        // unticked disables it, whatever it was when the page opened.
        if (LOWORD(wParam) == kExclude) {
            ::EnableWindow(GetDlgItem(kClean),
                           IsDlgButtonChecked(m_hWnd, kExclude) == BST_CHECKED ? TRUE : FALSE);
            return 0;
        }
        if (LOWORD(wParam) == kClean) {
            // Takes effect at once rather than on OK, so a later Cancel does not undo it.
            if (access_ != nullptr && FAILED(access_->Clean())) {
                LogWarning("Folder properties: the folder's offline copy was not cleaned");
            }
            return 0;
        }
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

// Only keeps the store and the entry ID. The pages wait for OnInitDialog, because the permissions
// page is given this dialog's window, which does not exist yet.
CFolderPropertiesDlg::CFolderPropertiesDlg(CMsgStoreWrapper* store, std::u16string, std::vector<BYTE> entryId,
                                           CWnd* parent)
    : CFolderPropertiesDlg(nullptr, nullptr, parent) {
    store_ = store;
    entryId_ = std::move(entryId);
    if (store_ != nullptr) {
        store_->AddRef();
    }
}

// Takes ready pages, either of which may be null. store_ stays null in this form, so OnInitDialog
// does not replace them with its own.
CFolderPropertiesDlg::CFolderPropertiesDlg(std::unique_ptr<CFolderPermissions> permissions,
                                           std::unique_ptr<CFolderSync> sync, CWnd* parent)
    : CDialog(IDD, parent), permissions_(std::move(permissions)), sync_(std::move(sync)) {
    static const bool registered = [] {
        ui::RegisterDialogTemplate(IDD, {{kTab, ui::ControlKind::kTab},
                                         {IDOK, ui::ControlKind::kButton, 0, u"OK"},
                                         {IDCANCEL, ui::ControlKind::kButton, 0, u"Cancel"}});
        return true;
    }();
    (void)registered;
}

CFolderPropertiesDlg::~CFolderPropertiesDlg() {
    // The pages go before the store is released: the sync page's access object holds a bare
    // context pointer obtained from that store.
    permissions_.reset();
    sync_.reset();
    if (store_ != nullptr) {
        store_->Release();
    }
}

BOOL CFolderPropertiesDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    const std::string title = FormatTitle(LoadLanguageString(kTextTitle), ProductTitle());
    SetWindowTextW(m_hWnd, reinterpret_cast<LPCWSTR>(win32::Utf8ToUtf16(title).c_str()));
    // The size test is what makes both reads below stay within the vector. With an ID of another
    // size neither page is made here.
    if (store_ != nullptr && entryId_.size() == kServerEntryIdSize) {
        const ULONG ownerId = ReadLittleEndian(entryId_, kOwnerOffset);
        const ULONG folderId = ReadLittleEndian(entryId_, kFolderOffset);
        ComHeld<IMsgStore> hold;
        // The holder serves this test alone and lets go at the end of the block; the permissions
        // page looks up the connected store again for each operation.
        if (ConnectedServerStore(store_, &hold) != nullptr && store_->GetMACLSupport()) {
            permissions_ = std::make_unique<CFolderPermissions>(store_, ownerId, folderId, m_hWnd, entryId_);
        }
        // Independent of the test above, so without a server connection a profile with an offline
        // store still gets the sync page.
        if (store_->OfflineStore() != nullptr) {
            sync_ = std::make_unique<CFolderSync>(ProfileFolderSyncAccess(store_->Context(), entryId_));
        }
    }
    const HWND tab = GetDlgItem(kTab);
    // The order here is the order of the tabs. A missing page is skipped without a gap, so without
    // permissions the sync page becomes tab 0.
    const std::pair<CDialog*, UINT> pages[] = {{permissions_.get(), kTextPermissionsTab},
                                               {sync_.get(), kTextSyncTab}};
    for (const auto& [page, caption] : pages) {
        if (page == nullptr) {
            continue;
        }
        // A local, writable copy is needed because pszText is not const. It has to live only until
        // the message returns, as the tab control copies the text.
        std::u16string text = DialogText(caption);
        TCITEMW item{};
        item.mask = TCIF_TEXT;
        item.pszText = reinterpret_cast<LPWSTR>(text.data());
        ::SendMessageW(tab, TCM_INSERTITEMW, pages_.size(), reinterpret_cast<LPARAM>(&item));
        // The size before this push was the new tab's index, so a tab and its page share one
        // index.
        pages_.push_back(page);
    }
    if (permissions_ != nullptr) {
        // A page passed to the constructor was made before this window existed, so it learns of it
        // here, before it can send a change notice.
        permissions_->SetPropertiesDialog(m_hWnd);
    }
    for (CDialog* page : pages_) {
        // A page that could not be created keeps its place in pages_, so the tab indexes still
        // match; OnOK passes over pages without a window.
        if (!page->Create(this)) {
            LogWarning("Folder properties: page %u could not be made", page->TemplateId());
        }
    }
    if (!pages_.empty()) {
        ::SendMessageW(tab, TCM_SETCURSEL, 0, 0);
    }
    // Selecting a tab by message sends no TCN_SELCHANGE, so the first layout must be asked for
    // here.
    LayOut();
    return TRUE;
}

// Collects the windows in the order of pages_, which is also the tab order. It runs once at the
// start and again after each change of tab.
void CFolderPropertiesDlg::LayOut() {
    std::vector<HWND> windows;
    for (CDialog* page : pages_) {
        windows.push_back(page->m_hWnd);
    }
    LayOutTabPages(GetDlgItem(kTab), windows);
}

void CFolderPropertiesDlg::OnOK() {
    // Permissions first. When their apply failed (its page said so) the dialog stays open with
    // the failed changes still pending: closing would drop them while the user believes them sent.
    if (permissions_ != nullptr && permissions_->m_hWnd != nullptr && !permissions_->Apply()) {
        return;
    }
    // Unlike the permissions, a failed write here does not keep the dialog open; the page logs it
    // and the dialog closes.
    if (sync_ != nullptr && sync_->m_hWnd != nullptr) {
        (void)sync_->Apply();
    }
    CDialog::OnOK();
}

// Calls no Apply, so permission changes still pending are never sent.
void CFolderPropertiesDlg::OnCancel() {
    CDialog::OnCancel();
}

LRESULT CFolderPropertiesDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NOTIFY && lParam != 0) {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        // TCN_SELCHANGE arrives after the selection has moved, so LayOut already finds the new tab
        // selected.
        if (header->idFrom == static_cast<UINT_PTR>(kTab) && header->code == TCN_SELCHANGE) {
            LayOut();
            return 0;
        }
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

}  // namespace sorvan
