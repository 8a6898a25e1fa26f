// CAddressBookDlg: the address picker (template 141). The user picks one address from the
// server's domain contacts or types one; optionally the typed user is checked against a folder's
// access list before the dialog accepts it.
//
// The list is filled in the background: a filler job on a cron reads the contacts and appends
// (name, address) pairs to an AddressFillerState; a 50 ms timer of the dialog moves them into the
// list (CAHListCtrl, column 0 compared as text) in the order they came. The dialog and the filler
// share that state by counted reference, so either may go first: closing or destroying the dialog
// only raises the state's stop flag and never waits for the filler (which may be blocked on the
// server); the filler sees the flag at its next message and ends, and the last holder frees the
// state.
//
// Threading: the dialog on its UI thread; the filler on a cron worker; the state's members are
// safe from both.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mapi/managepermissions/ah_list_ctrl.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/ui/dialog.h"

namespace sorvan {

class CMsgStoreWrapper;
class Cron;

// Which contacts the picker leaves out, by their body text (compared without regard to case) or
// class.
struct ContactExclusions {
    bool accounts = false;       // body "Account"
    bool mailingLists = false;   // body "Mailling List"
    bool distLists = false;      // class IPM.DistList
    bool publicFolders = false;  // body "Public Folder"
};

struct AddressPickerOptions {
    ContactExclusions exclusions;
    bool verifyTyped = false;
    // The store to read from (null: none; the list then stays empty).
    CMsgStoreWrapper* store = nullptr;
    // The folder whose access list checks a typed user (-1, -1: none).
    ULONG ownerId = 0xFFFFFFFF;
    ULONG folderId = 0xFFFFFFFF;
};

using AddressPair = std::pair<std::u16string, std::u16string>;

class AddressFillerState {
public:
    // The filler's side.
    void Append(std::u16string name, std::u16string address);
    bool StopRequested() const { return stop_.load(std::memory_order_acquire); }
    void MarkDone() { done_.store(true, std::memory_order_release); }
    // The dialog's side.
    std::vector<AddressPair> TakeAll();
    void RequestStop() { stop_.store(true, std::memory_order_release); }
    bool Done() const { return done_.load(std::memory_order_acquire); }

private:
    std::mutex lock_;
    std::vector<AddressPair> pending_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
};

// What the filler reads: calls state.Append for each pair, in order, until the end or until
// state.StopRequested().
using AddressReader = std::function<void(AddressFillerState& state)>;

// The contacts of a folder through its contents table, each kept unless excluded: a message
// needs its class and display name; IPM.Contact and IPM.DistList only; the address is the named
// property Email1Address (PSETID_Address 0x8083), read as text. Stops at the next message once
// stop is requested. False when the folder cannot be read at all.
bool ReadContacts(IMAPIFolder* folder, const ContactExclusions& exclusions, AddressFillerState& state);

// The reader of the domain contacts folder of the store's connected server (PublicRootOwnerID,
// DomainContactsID); an empty list without a connection or folder.
AddressReader DomainContactsReader(CMsgStoreWrapper* store, const ContactExclusions& exclusions);

// Whether the server knows `user` in the folder's access list (the back end's GetAcl narrowed to
// that identifier); false without a connection.
bool CheckUserOnServer(CMsgStoreWrapper* store, ULONG ownerId, ULONG folderId, const std::u16string& user);

class CAddressBookDlg : public CDialog {
public:
    static constexpr UINT IDD = 141;
    static constexpr int kList = 1053;
    static constexpr int kAddress = 1154;
    static constexpr UINT_PTR kFillTimer = 1;
    static constexpr UINT kFillInterval = 50;
    static constexpr UINT kTextCaption = 15097;
    static constexpr UINT kTextUnknownBefore = 15124;
    static constexpr UINT kTextUnknownAfter = 15125;
    static constexpr UINT kTextNameHeading = 15158;
    static constexpr UINT kTextAddressHeading = 15159;

    // `reader` null: the domain contacts of options.store; `cron` null: the main cron. `checker`
    // null: CheckUserOnServer.
    CAddressBookDlg(const AddressPickerOptions& options, AddressReader reader = nullptr, Cron* cron = nullptr,
                    std::function<bool(const std::u16string&)> checker = nullptr, CWnd* parent = nullptr);
    ~CAddressBookDlg() override;

    BOOL OnInitDialog() override;
    // The address field's text at OK.
    const std::u16string& GetAddress() const { return result_; }
    // The state the running filler shares (null before the start), for tests.
    std::shared_ptr<AddressFillerState> FillerState() const { return state_; }

protected:
    void OnOK() override;
    void OnCancel() override;
    void OnDestroy() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void StartFiller();
    void StopFiller();
    void OnFillTimer();
    void CopySelectionToField();
    bool VerifyTyped(const std::u16string& address);

    CAHListCtrl list_{true};
    AddressPickerOptions options_;
    AddressReader reader_;
    Cron* cron_;
    std::function<bool(const std::u16string&)> checker_;
    bool checkerGiven_;
    std::u16string result_;
    UINT_PTR timerId_ = 0;
    int nextRow_ = -1;
    std::shared_ptr<AddressFillerState> state_;
};

// Runs the picker modally (no parent) and, on OK, copies its address into `buffer` in the thread's
// ANSI code page, cut before a character that would not fit (CopyNarrowAtCharacter). TRUE on OK;
// FALSE leaves the buffer as it was.
BOOL PickAddresses(char* buffer, std::size_t size, const AddressPickerOptions& options,
                   AddressReader reader = nullptr, Cron* cron = nullptr);

}  // namespace sorvan
