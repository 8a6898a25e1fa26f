// MAPI's side of the providers, in one process: the libraries loaded by name, the support
// objects handed to each logon, the status table, the routing of entry identifiers to the logon
// that registered their provider UID, the notifications and the address book of one-off entries.
//
// One MapiHost per process: MAPI's functions and memory exist once, here. Threading: every call
// is safe from any thread; notifications are delivered on the host's own thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mapi/host/notification_hub.h"
#include "platform/mapi/provider_interfaces.h"
#include "platform/mapi/table/table_data.h"

namespace mapi::host {

enum class SupportKind { kServiceConfig, kStore, kSpooler, kTransport };

class CSupport;

class MapiHost {
public:
    MapiHost();
    MapiHost(const MapiHost&) = delete;
    MapiHost& operator=(const MapiHost&) = delete;
    // Stops the delivery thread, then frees the libraries; every object a library made must be
    // released before.
    ~MapiHost();

    // Loads a provider library by name (dlopen with RTLD_LOCAL, so each keeps its own copy of
    // the code below it), once; the handle is its HINSTANCE. MAPI_E_NOT_FOUND with the reason in
    // `error` when it cannot be loaded.
    [[nodiscard]] HRESULT LoadProviderLibrary(const std::string& name, HMODULE* module, std::string* error);
    // Where a bare library name (no '/') is looked for, as MAPI looks in its own folder; empty
    // (the default): the loader's own search.
    void SetProviderFolder(std::string folder);
    // The service file (mapisvc.inf) that CreateMsgService reads its services from; empty (the
    // default): the one in the provider folder.
    void SetServiceFile(std::string path);
    // Its text; false when there is none or it cannot be read.
    bool ReadServiceFile(std::string* text);

    // The host MAPI's client functions (MAPIAdminProfiles, MAPILogonEx) work on: of the hosts
    // alive, the one made last; null when none is.
    static MapiHost* Current();

    // An entry point of a loaded library; null when it has none.
    FARPROC EntryPoint(HMODULE module, const char* name);

    // A new support object (one reference, the caller's) for a provider of the profile whose
    // own section is `ownSection`.
    CSupport* NewSupport(SupportKind kind, const std::string& profile, const MAPIUID& ownSection,
                         ULONG resourceType);

    // The status table: one row per support object that called ModifyStatusRow, indexed by
    // PR_ROWID, with PR_RESOURCE_TYPE and PR_PROVIDER_DISPLAY added by MAPI.
    [[nodiscard]] HRESULT GetStatusTable(ULONG flags, LPMAPITABLE* table);
    [[nodiscard]] HRESULT ModifyStatusRow(ULONG rowId, ULONG resourceType, ULONG count,
                                          const SPropValue* values, ULONG flags);
    void DeleteStatusRow(ULONG rowId);

    // Routing of entry identifiers: the provider UID in bytes 4 to 19 of an entry identifier
    // names the support object whose provider registered it with SetProviderUID.
    void RegisterProviderUid(const MAPIUID& uid, CSupport* support);
    void ForgetSupport(CSupport* support);
    [[nodiscard]] HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                                    ULONG* lpulObjType, LPUNKNOWN* lppUnk);

    NotificationHub& Notifications() { return notifications_; }

    // What SpoolerNotify(NOTIFY_READYTOSEND) wakes: the spooler of the session that set it (an
    // empty function: nothing).
    void SetSpoolerWake(std::function<void()> wake);
    void WakeSpooler();

    // A new IAddrBook over one-off entries (one reference, the caller's).
    [[nodiscard]] HRESULT OpenAddressBook(LPADRBOOK* book);

private:
    std::mutex mutex_;
    std::map<std::string, HMODULE> libraries_;
    std::string providerFolder_;  // ends with '/' or is empty
    std::string serviceFile_;
    std::map<std::string, CSupport*> routes_;  // provider UID bytes -> support (not counted)
    LPTABLEDATA statusData_ = nullptr;
    ULONG nextRowId_ = 1;
    std::function<void()> spoolerWake_;
    NotificationHub notifications_;
};

// The record of one call a provider made on its support object.
struct SupportCall {
    std::string method;
    std::string detail;
};

// IMAPISupport for one logon, recording every call. OpenProfileSection of null opens the
// provider's own section; SetProviderUID routes OpenEntry; ModifyStatusRow keeps the logon's row
// of the status table; NewUID gives 16 random bytes; DoCopyTo and DoCopyProps copy one object
// into another through their interfaces (object_copy.h), and CopyMessages and CopyFolder copy
// and move messages and folders between folders of any stores the same way; DoProgressDialog hands out a
// progress object (no dialog) whose calls are recorded here as "Progress.<method>", its release included;
// OpenAddressBook gives the host's book of one-off entries; DoSentMail files a sent message (FileSentMessage,
// the message taken over on every path) and ReadReceipt fills the caller's new message as the
// receipt of a read one (FillReadReceipt), both in sent_mail.h; the methods MAPI leaves to later
// answer MAPI_E_NO_SUPPORT (recorded too).
class CSupport final : public IMAPISupport {
public:
    CSupport(MapiHost& host, SupportKind kind, std::string profile, const MAPIUID& ownSection,
             ULONG resourceType, ULONG rowId);

    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override { return refs_.AddRef(); }
    ULONG Release() override;

    std::vector<SupportCall> Calls() const;
    bool Called(const std::string& method) const;
    // How many calls of `method` were made.
    std::size_t CallCount(const std::string& method) const;
    // Tests: called with each method's name after it is recorded, on the caller's thread.
    void SetCallObserver(std::function<void(const std::string& method)> observer);
    SupportKind Kind() const { return kind_; }
    ULONG StatusRowId() const { return rowId_; }
    // The logon whose OpenEntry the routed identifiers reach, and its store, through which
    // DoSentMail opens folders (neither counted: the logon holds the support object, not the
    // other way round); set by the session after the logon, both null at its logoff.
    void SetLogon(LPMSLOGON logon, LPMDB store);
    LPMSLOGON Logon() const;
    LPMDB Store() const;

    [[nodiscard]] HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) override;
    [[nodiscard]] HRESULT GetMemAllocRoutines(LPALLOCATEBUFFER* lppAllocateBuffer,
                                              LPALLOCATEMORE* lppAllocateMore,
                                              LPFREEBUFFER* lppFreeBuffer) override;
    [[nodiscard]] HRESULT Subscribe(LPNOTIFKEY lpKey, ULONG ulEventMask, ULONG ulFlags,
                                    LPMAPIADVISESINK lpAdviseSink, ULONG_PTR* lpulConnection) override;
    [[nodiscard]] HRESULT Unsubscribe(ULONG_PTR ulConnection) override;
    [[nodiscard]] HRESULT Notify(LPNOTIFKEY lpKey, ULONG cNotification, LPNOTIFICATION lpNotifications,
                                 ULONG* lpulFlags) override;
    [[nodiscard]] HRESULT ModifyStatusRow(ULONG cValues, LPSPropValue lpColumnVals, ULONG ulFlags) override;
    [[nodiscard]] HRESULT OpenProfileSection(LPMAPIUID lpUid, ULONG ulFlags,
                                             LPPROFSECT* lppProfileObj) override;
    [[nodiscard]] HRESULT RegisterPreprocessor(LPMAPIUID, LPTSTR, LPTSTR, LPSTR, LPSTR, ULONG) override;
    [[nodiscard]] HRESULT NewUID(LPMAPIUID lpMuid) override;
    [[nodiscard]] HRESULT MakeInvalid(ULONG, LPVOID, ULONG, ULONG) override;
    [[nodiscard]] HRESULT SpoolerYield(ULONG) override;
    [[nodiscard]] HRESULT SpoolerNotify(ULONG ulFlags, LPVOID lpvData) override;
    [[nodiscard]] HRESULT CreateOneOff(LPTSTR lpszName, LPTSTR lpszAdrType, LPTSTR lpszAddress, ULONG ulFlags,
                                       ULONG* lpcbEntryID, LPENTRYID* lppEntryID) override;
    [[nodiscard]] HRESULT SetProviderUID(LPMAPIUID lpProviderID, ULONG ulFlags) override;
    [[nodiscard]] HRESULT CompareEntryIDs(ULONG cbEntry1, LPENTRYID lpEntry1, ULONG cbEntry2,
                                          LPENTRYID lpEntry2, ULONG ulCompareFlags,
                                          ULONG* lpulResult) override;
    [[nodiscard]] HRESULT OpenTemplateID(ULONG, LPENTRYID, ULONG, LPMAPIPROP, LPCIID, LPMAPIPROP*,
                                         LPMAPIPROP) override;
    [[nodiscard]] HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                                    ULONG ulOpenFlags, ULONG* lpulObjType, LPUNKNOWN* lppUnk) override;
    [[nodiscard]] HRESULT GetOneOffTable(ULONG, LPMAPITABLE*) override;
    [[nodiscard]] HRESULT Address(ULONG_PTR*, LPADRPARM, LPADRLIST*) override;
    [[nodiscard]] HRESULT Details(ULONG_PTR*, LPFNDISMISS, LPVOID, ULONG, LPENTRYID, LPFNBUTTON, LPVOID,
                                  LPTSTR, ULONG) override;
    [[nodiscard]] HRESULT NewEntry(ULONG_PTR, ULONG, ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG*,
                                   LPENTRYID*) override;
    [[nodiscard]] HRESULT DoConfigPropsheet(ULONG_PTR, ULONG, LPTSTR, LPMAPITABLE, LPMAPIPROP,
                                            ULONG) override;
    [[nodiscard]] HRESULT CopyMessages(LPCIID, LPVOID, LPENTRYLIST, LPCIID, LPVOID, ULONG_PTR, LPMAPIPROGRESS,
                                       ULONG) override;
    [[nodiscard]] HRESULT CopyFolder(LPCIID, LPVOID, ULONG, LPENTRYID, LPCIID, LPVOID, LPTSTR, ULONG_PTR,
                                     LPMAPIPROGRESS, ULONG) override;
    [[nodiscard]] HRESULT DoCopyTo(LPCIID, LPVOID, ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS,
                                   LPCIID, LPVOID, ULONG, LPSPropProblemArray*) override;
    [[nodiscard]] HRESULT DoCopyProps(LPCIID, LPVOID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID,
                                      LPVOID, ULONG, LPSPropProblemArray*) override;
    [[nodiscard]] HRESULT DoProgressDialog(ULONG_PTR, ULONG, LPMAPIPROGRESS*) override;
    [[nodiscard]] HRESULT ReadReceipt(ULONG, LPMESSAGE, LPMESSAGE*) override;
    [[nodiscard]] HRESULT PrepareSubmit(LPMESSAGE, ULONG*) override;
    [[nodiscard]] HRESULT ExpandRecips(LPMESSAGE, ULONG*) override;
    [[nodiscard]] HRESULT UpdatePAB(ULONG, LPMESSAGE) override;
    [[nodiscard]] HRESULT DoSentMail(ULONG, LPMESSAGE) override;
    [[nodiscard]] HRESULT OpenAddressBook(LPCIID lpInterface, ULONG ulFlags, LPADRBOOK* lppAdrBook) override;
    [[nodiscard]] HRESULT Preprocess(ULONG, ULONG, LPENTRYID) override;
    [[nodiscard]] HRESULT CompleteMsg(ULONG, ULONG, LPENTRYID) override;
    [[nodiscard]] HRESULT StoreLogoffTransports(ULONG* lpulFlags) override;
    [[nodiscard]] HRESULT StatusRecips(LPMESSAGE, LPADRLIST) override;
    [[nodiscard]] HRESULT WrapStoreEntryID(ULONG cbOrigEntry, LPENTRYID lpOrigEntry, ULONG* lpcbWrappedEntry,
                                           LPENTRYID* lppWrappedEntry) override;
    [[nodiscard]] HRESULT ModifyProfile(ULONG ulFlags) override;
    [[nodiscard]] HRESULT IStorageFromStream(LPUNKNOWN, LPCIID, ULONG, LPSTORAGE*) override;
    [[nodiscard]] HRESULT GetSvcConfigSupportObj(ULONG ulFlags, LPMAPISUP* lppSvcSupport) override;

private:
    ~CSupport();
    HRESULT Record(const char* method, std::string detail, HRESULT result);

    MapiHost& host_;
    const SupportKind kind_;
    const std::string profile_;
    const MAPIUID ownSection_;
    const ULONG resourceType_;
    const ULONG rowId_;
    RefCount refs_;
    mutable std::mutex mutex_;
    std::vector<SupportCall> calls_;
    std::function<void(const std::string&)> observer_;
    std::vector<ULONG_PTR> connections_;
    LPMSLOGON logon_ = nullptr;
    LPMDB store_ = nullptr;
};

// MAPI's one-off entry identifier (Unicode) of a display name, address type and address.
[[nodiscard]] HRESULT BuildOneOffEntryId(const std::u16string& name, const std::u16string& addressType,
                                         const std::u16string& address, ULONG* size, LPENTRYID* entryId);
// The three texts of a one-off identifier, narrow or Unicode; false when it is none or malformed.
bool ReadOneOffEntryId(const BYTE* bytes, ULONG size, std::u16string& name, std::u16string& addressType,
                       std::u16string& address);

}  // namespace mapi::host
