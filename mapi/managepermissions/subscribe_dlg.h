// CSubscribeDlg: other users' folders. SubscribeToUser asks the address picker for a user and
// subscribes to every folder that user shares with us (the server's VYNSUBSCRIBE with the folder
// name "Undefine"), asking again after a refusal until the user cancels. DoModal (template 176)
// lists the folders under a container (the shared-folders root) in list box 1106, in byte order of
// their names, and unsubscribes the chosen one on OK.
//
// Each row keeps the index of its folder's entry ID as its item data: a name that does not survive
// the way through the wide list box back to narrow text still finds its folder, and a row without
// one is refused (message 15157) rather than unsubscribing an all-zero folder.
//
// Threading: the host's UI thread; each back-end call waits for the server.
#pragma once

#include <string>
#include <vector>

#include "mapi/values/store_entry_id.h"
#include "platform/ui/dialog.h"

namespace sorvan {

class CMsgStoreWrapper;
class Cron;

class CSubscribeDlg : public CDialog {
public:
    static constexpr UINT IDD = 176;
    static constexpr int kFolderList = 1106;
    static constexpr UINT kTextSubscribeCaption = 15113;
    static constexpr UINT kTextUnknownUser = 15154;
    static constexpr UINT kTextNothingShared = 15155;
    static constexpr UINT kTextSubscribeFailed = 15156;
    static constexpr UINT kTextUnsubscribeCaption = 15114;
    static constexpr UINT kTextUnsubscribeFailed = 15157;
    // The folder name that asks the server for all of a user's shares.
    static constexpr char16_t kAllShares[] = u"Undefine";

    // `store` is referenced for the object's life; `cron` runs the picker's filler (null: the
    // main cron).
    CSubscribeDlg(CMsgStoreWrapper* store, ULONG ownerId, ULONG folderId, Cron* cron = nullptr,
                  CWnd* parent = nullptr);
    ~CSubscribeDlg() override;

    // The subscribe flow: S_OK once subscribed, S_FALSE when the user cancelled the picker or chose
    // nothing.
    HRESULT SubscribeToUser();

    BOOL OnInitDialog() override;
    // The listed names in their order (narrow, as the server gave them).
    std::vector<std::string> ListedNames() const;

protected:
    void OnOK() override;

private:
    struct SharedFolder {
        std::string name;
        StoreEntryId entryId;
    };

    CMsgStoreWrapper* store_;
    ULONG ownerId_;
    ULONG folderId_;
    Cron* cron_;
    std::vector<SharedFolder> shared_;
};

}  // namespace sorvan
