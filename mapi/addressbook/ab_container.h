// CABContainer: one address book container. The root lists the account's address book folders
// (GetRootHierarchyTable); every other container stands over one server contact folder, whose
// contacts and distribution lists are its contents, and resolves names against them.
#pragma once

#include <string>

#include "lib/base/sync/recursive_mutex.h"
#include "mapi/addressbook/prop_object_base.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/com.h"
#include "platform/mapi/com_object.h"
#include "platform/mapi/prop_data.h"
#include "platform/mapi/provider_interfaces.h"
#include "platform/mapi/table/table_data.h"

namespace sorvan {

class CABLogon;
class CTblAdviseSink;

// Property tags the address book adds to MAPI's.
inline constexpr ULONG PR_AB_FOLDER_DISPLAY_NAME_W = 0x6613001F;
inline constexpr ULONG PR_AB_FOLDER_DISPLAY_NAME_A = 0x6613001E;
inline constexpr ULONG PR_AB_FOLDER_DISPLAY_IN_AB = 0x6614000B;
inline constexpr ULONG PR_AB_PROVIDER_ID = 0x36150102;
inline constexpr ULONG PR_CONTAINER_FLAGS = 0x36000003;

class CABContainer final : public PropObjectBase<IABContainer, IID_IABContainer> {
public:
    // One reference; the logon gets one. The store is not held (the logon hands it out when it
    // lives): a cached container must not keep its store alive. `id` is the address book
    // identifier; `folder` is empty for the root.
    CABContainer(CABLogon* logon, IMsgStore* store, const StoreEntryId& id, MapiFolderPtr folder, bool root);
    CABContainer(const CABContainer&) = delete;
    CABContainer& operator=(const CABContainer&) = delete;

    // Once: the property object, the access flags (the folder's PR_ACCESS; MAPI_ACCESS_READ when
    // it cannot be read), the ten container properties and the table sink's subscription.
    [[nodiscard]] HRESULT Init();

    // ---- IUnknown: IMAPIContainer and IMAPIProp besides IABContainer (ComObject counts).
    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override;

    // ---- IMAPIProp (the property object answers)
    // S_OK when the access flags allow modification, else E_ACCESSDENIED; nothing is stored.
    [[nodiscard]] HRESULT SaveChanges(ULONG ulFlags) override;
    [[nodiscard]] HRESULT OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                                       LPUNKNOWN* lppUnk) override;

    // ---- IMAPIContainer
    // The contacts and lists of the folder, sorted by display name; MAPI_UNICODE chooses the
    // column set. Each column set has its own table data, built on first use (every call in
    // cached mode). MAPI_E_NO_SUPPORT on the root.
    [[nodiscard]] HRESULT GetContentsTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
    // MAPI_E_NO_SUPPORT on every container (the root's list is GetRootHierarchyTable).
    [[nodiscard]] HRESULT GetHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
    [[nodiscard]] HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                                    ULONG* lpulObjType, LPUNKNOWN* lppUnk) override;
    [[nodiscard]] HRESULT SetSearchCriteria(LPSRestriction lpRestriction, LPENTRYLIST lpContainerList,
                                            ULONG ulSearchFlags) override;
    [[nodiscard]] HRESULT GetSearchCriteria(ULONG ulFlags, LPSRestriction* lppRestriction,
                                            LPENTRYLIST* lppContainerList, ULONG* lpulSearchState) override;

    // ---- IABContainer
    [[nodiscard]] HRESULT CreateEntry(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulCreateFlags,
                                      LPMAPIPROP* lppMAPIPropEntry) override;
    [[nodiscard]] HRESULT CopyEntries(LPENTRYLIST lpEntries, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                                      ULONG ulFlags) override;
    [[nodiscard]] HRESULT DeleteEntries(LPENTRYLIST lpEntries, ULONG ulFlags) override;
    // Each unresolved entry with a display name is searched by its first word (case-blind
    // substring of the contents' Unicode display names): one row resolves it (its values merged
    // after the entry's own), several make it ambiguous, none leave it.
    [[nodiscard]] HRESULT ResolveNames(LPSPropTagArray lpPropTagArray, ULONG ulFlags, LPADRLIST lpAdrList,
                                       LPFlagList lpFlagList) override;

    // The root's list of address book folders (13 columns); MAPI_E_NO_SUPPORT on others, E_FAIL
    // without a back end.
    [[nodiscard]] HRESULT GetRootHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable);
    // The address book identifier (36 bytes, new MAPI buffer) of a contact of this container with
    // `address`; false when there is none. Asks the server (UID SORT on Email1Address) when the
    // contents have not been read, a back end is present and the store is not cached; otherwise
    // searches the contents.
    bool FindContactEntryBySmtp(const std::u16string& address, const std::u16string& addressType, ULONG* size,
                                LPENTRYID* entryId);

    const StoreEntryId& EntryId() const { return id_; }
    bool IsRoot() const { return root_; }
    ULONG AccessFlags() const { return access_; }

private:
    ~CABContainer() override;

    // Fills a table data with the folder's contacts and lists in one column set.
    [[nodiscard]] HRESULT FillContentsRows(LPTABLEDATA data, bool unicode);
    [[nodiscard]] HRESULT FillHierarchyRows(LPTABLEDATA data, bool unicode);
    // The table data of a column set, built when missing (or always, in cached mode).
    [[nodiscard]] HRESULT ContentsData(bool unicode, LPTABLEDATA* out) REQUIRES(lock_);
    // Writes a changed row into every contents table data held.
    [[nodiscard]] HRESULT ModifyContentsRow(LPSRow row);

    CABLogon* logon_;
    StoreEntryId id_;
    MapiFolderPtr folder_;
    bool root_;
    ULONG access_ = 0;
    // One table data per column set: [0] 8-bit, [1] Unicode.
    LPTABLEDATA contents_[2] GUARDED_BY(lock_) = {nullptr, nullptr};
    LPTABLEDATA hierarchy_[2] GUARDED_BY(lock_) = {nullptr, nullptr};
    std::u16string key_;
    CTblAdviseSink* sink_ = nullptr;
    ULONG_PTR connection_ = 0;
};

}  // namespace sorvan
