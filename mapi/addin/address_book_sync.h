// The reconciliation of the server's list of address-book folders with the host's address lists
// (contact folders shown as address books), in either direction, through the host's object model
// on one side and the back end's VYNGETABCONTAINERS / VYNSETABCONTAINERS on the other; and the
// cron job that asks the add-in's UI thread to run it.
//
// A folder is named on both sides by its (owner, folder number) pair, at offsets 24 and 28 of its
// 36-byte server entry ID.
//
// Threading: AddressBookSync runs on the host's UI thread only (one reconciliation, then it
// goes); the job's Run is on the cron and only posts a request.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "lib/base/jobs/cron.h"
#include "mapi/managepermissions/com_calls.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/outlook/outlook.h"

namespace sorvan {

class CBackEnd;
class CMsgStoreWrapper;

using FolderPairs = std::vector<std::pair<ULONG, ULONG>>;

class AddressBookSync {
public:
    // Takes over one reference of `application`; adds one to `store`. Either may be null (then
    // both directions fail).
    AddressBookSync(outlook::_Application* application, CMsgStoreWrapper* store);
    ~AddressBookSync();
    AddressBookSync(const AddressBookSync&) = delete;
    AddressBookSync& operator=(const AddressBookSync&) = delete;

    bool HasApplicationAndStore() const { return application_ != nullptr && store_ != nullptr; }

    // Pull: the server's list applied to the host. 0 on success, -1 on failure.
    int ApplyServerList();
    // Push: the host's list sent to the server. 0 on success, -1 on failure.
    int SendOutlookList();

    // The host's address lists that are contact folders of ours; false when a COM error occurred
    // and no list had a contact folder.
    bool CollectOutlookAddressLists(FolderPairs* pairs);
    // Whether the host's list and `server` differ as sets of pairs (a failed collection: equal).
    bool ListsDiffer(const FolderPairs& server);

private:
    // The back end of the store's side, with a reference on its server store held in `holder`
    // (emptied when there is none).
    CBackEnd* BackEnd(ComHeld<IMsgStore>* holder);
    bool GetFolderServerIds(outlook::MAPIFolder* folder, ULONG* owner, ULONG* number);
    void HideAddressLists(ULONG owner, ULONG number, bool all);
    bool ShowFolderInAddressBook(ULONG owner, ULONG number);
    outlook::MAPIFolder* GetOutlookFolder(ULONG owner, ULONG number);
    outlook::MAPIFolder* OpenFolderByServerId(ULONG owner, ULONG number);
    // Calls `each` with every address list's contact folder (COM errors of one list passed over);
    // false when one occurred.
    bool ForEachContactFolder(const std::function<void(outlook::MAPIFolder*)>& each, bool* anyFolder);

    outlook::_Application* application_;
    CMsgStoreWrapper* store_;
};

// Both lists the same set of pairs, counted both ways (so {A, A} and {A, B} differ).
bool SameFolderPairs(const FolderPairs& first, const FolderPairs& second);

// The job on the main cron: each run asks for UI action 0 and sets its next run 30 s later when
// the request was delivered, 10 s later when it was not.
class ABSyncJob final : public SignalableCronJob {
public:
    // `request` asks for the action; `now` is the cron's clock in seconds.
    ABSyncJob(std::function<bool()> request, std::function<std::int64_t()> now);
    void Run() override;

    static constexpr int kDeliveredSeconds = 30;
    static constexpr int kRefusedSeconds = 10;

private:
    std::function<bool()> request_;
    std::function<std::int64_t()> now_;
};

}  // namespace sorvan
