// CMAPIFolder: a folder of the server store, opened through the store's OpenEntry or
// OpenAllFolders. So far its construction, destruction and IUnknown over CGenericProp, and
// GetLastError; every other method answers MAPI_E_NO_SUPPORT until the folder is built out.
//
// The folder holds a reference on its store for as long as it lives.
#pragma once

#include <memory>

#include "mapi/common/backend/named_prop_cache.h"
#include "mapi/common/object/generic_prop.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class CMsgStore;

class CMAPIFolder final : public IMAPIFolder, public CGenericProp {
public:
    // Count 1. Takes a reference on `store` and takes over `props`; `access` is what the server
    // granted.
    CMAPIFolder(CMsgStore* store, const StoreEntryId& parent, const StoreEntryId& entryId,
                std::unique_ptr<PropValueList> props, ULONG access, NamedPropCache* names);
    CMAPIFolder(const CMAPIFolder&) = delete;
    CMAPIFolder& operator=(const CMAPIFolder&) = delete;

    // IID_IUnknown, IID_IMAPIProp, IID_IMAPIContainer, IID_IMAPIFolder and the provider's own
    // two; E_INVALIDARG without an output.
    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    [[nodiscard]] HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) override;
    [[nodiscard]] HRESULT SaveChanges(ULONG ulFlags) override;
    [[nodiscard]] HRESULT GetProps(LPSPropTagArray, ULONG, ULONG*, LPSPropValue*) override;
    [[nodiscard]] HRESULT GetPropList(ULONG, LPSPropTagArray*) override;
    [[nodiscard]] HRESULT OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN*) override;
    [[nodiscard]] HRESULT SetProps(ULONG, LPSPropValue, LPSPropProblemArray*) override;
    [[nodiscard]] HRESULT DeleteProps(LPSPropTagArray, LPSPropProblemArray*) override;
    [[nodiscard]] HRESULT CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID,
                                 ULONG, LPSPropProblemArray*) override;
    [[nodiscard]] HRESULT CopyProps(LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                                    LPSPropProblemArray*) override;
    [[nodiscard]] HRESULT GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG*, LPMAPINAMEID**) override;
    [[nodiscard]] HRESULT GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG, LPSPropTagArray*) override;
    [[nodiscard]] HRESULT GetContentsTable(ULONG, LPMAPITABLE*) override;
    [[nodiscard]] HRESULT GetHierarchyTable(ULONG, LPMAPITABLE*) override;
    [[nodiscard]] HRESULT OpenEntry(ULONG, LPENTRYID, LPCIID, ULONG, ULONG*, LPUNKNOWN*) override;
    [[nodiscard]] HRESULT SetSearchCriteria(LPSRestriction, LPENTRYLIST, ULONG) override;
    [[nodiscard]] HRESULT GetSearchCriteria(ULONG, LPSRestriction*, LPENTRYLIST*, ULONG*) override;
    [[nodiscard]] HRESULT CreateMessage(LPCIID, ULONG, LPMESSAGE*) override;
    [[nodiscard]] HRESULT CopyMessages(LPENTRYLIST, LPCIID, LPVOID, ULONG_PTR, LPMAPIPROGRESS,
                                       ULONG) override;
    [[nodiscard]] HRESULT DeleteMessages(LPENTRYLIST, ULONG_PTR, LPMAPIPROGRESS, ULONG) override;
    [[nodiscard]] HRESULT CreateFolder(ULONG, LPTSTR, LPTSTR, LPCIID, ULONG, IMAPIFolder**) override;
    [[nodiscard]] HRESULT CopyFolder(ULONG, LPENTRYID, LPCIID, LPVOID, LPTSTR, ULONG_PTR, LPMAPIPROGRESS,
                                     ULONG) override;
    [[nodiscard]] HRESULT DeleteFolder(ULONG, LPENTRYID, ULONG_PTR, LPMAPIPROGRESS, ULONG) override;
    [[nodiscard]] HRESULT SetReadFlags(LPENTRYLIST, ULONG_PTR, LPMAPIPROGRESS, ULONG) override;
    [[nodiscard]] HRESULT GetMessageStatus(ULONG, LPENTRYID, ULONG, ULONG*) override;
    [[nodiscard]] HRESULT SetMessageStatus(ULONG, LPENTRYID, ULONG, ULONG, ULONG*) override;
    [[nodiscard]] HRESULT SaveContentsSort(LPSSortOrderSet, ULONG) override;
    [[nodiscard]] HRESULT EmptyFolder(ULONG_PTR, LPMAPIPROGRESS, ULONG) override;

    CMsgStore* Store() const { return store_; }

private:
    ~CMAPIFolder() override;
    // The answer of a method that is not built yet, kept as the last error.
    HRESULT NotYet();

    CMsgStore* store_;
};

}  // namespace sorvan
