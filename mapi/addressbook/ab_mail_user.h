// CMailUser: the address book object of one address, either a contact of a server contact folder
// (opened by its 36-byte identifier of type 6) or a one-off address (the server asked for the
// user's details first). CDistList: the object of a type-8 identifier, with no properties and no
// members. Both are made by the logon's OpenEntry.
#pragma once

#include <string>

#include "lib/base/sync/recursive_mutex.h"
#include "mapi/addressbook/prop_object_base.h"
#include "mapi/values/mapi_message_ptr.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/com.h"
#include "platform/mapi/com_object.h"
#include "platform/mapi/prop_data.h"
#include "platform/mapi/provider_interfaces.h"

namespace sorvan {

class CABLogon;

inline constexpr ULONG PR_DETAILS_TABLE = 0x3605000D;
inline constexpr ULONG PR_ORIGINAL_ENTRYID = 0x01000102;
// What a mail user reports as PR_STORE_SUPPORT_MASK.
inline constexpr ULONG kMailUserStoreSupport = 0x00053BFD;

// The details page: its dialog template and the item numbers of its controls; the template's
// label texts are the resource library's strings of the same numbers.
inline constexpr UINT kDetailsTemplateId = 204;
inline constexpr ULONG kDetailsDisplayNameItem = 1228;
inline constexpr ULONG kDetailsAddressTypeItem = 1229;
inline constexpr ULONG kDetailsAddressItem = 1230;
inline constexpr ULONG kDetailsLabelItems[] = {1231, 1233, 1232};

// Whether a contact message's property is copied onto its mail user (compared by identifier).
bool IsCopiedContactProperty(ULONG tag, ULONG email1Tag);

class CMailUser final : public PropObjectBase<IMailUser, IID_IMailUser> {
public:
    // A contact's mail user: its address book identifier and the opened contact message. One
    // reference; the logon gets one.
    CMailUser(CABLogon* logon, const StoreEntryId& id, MapiMessagePtr message);
    // A one-off mail user from its three texts.
    CMailUser(CABLogon* logon, std::u16string address, std::u16string addressType,
              std::u16string displayName);
    CMailUser(const CMailUser&) = delete;
    CMailUser& operator=(const CMailUser&) = delete;

    // Once: the property object, the access flags, the eleven mail user properties and, for a
    // contact, the contact's own properties that pass the copy filter. The result of setting the
    // eleven.
    [[nodiscard]] HRESULT Init();

    // ---- IUnknown: IMAPIProp besides IMailUser.
    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override;

    // ---- IMAPIProp (the property object answers)
    // S_OK when the access flags allow modification, else E_ACCESSDENIED; nothing is stored.
    [[nodiscard]] HRESULT SaveChanges(ULONG ulFlags) override;
    // PR_STORE_SUPPORT_MASK, PR_MDB_PROVIDER and PR_ORIGINAL_ENTRYID (the contact of the address
    // in the containers, when one has it) are set when asked for, then the property object
    // answers every tag.
    [[nodiscard]] HRESULT GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                                   LPSPropValue* lppPropArray) override;
    // Only PR_DETAILS_TABLE as IMAPITable (else E_NOINTERFACE); any other property
    // MAPI_E_NO_SUPPORT.
    [[nodiscard]] HRESULT OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                                       LPUNKNOWN* lppUnk) override;

    const std::u16string& Address() const { return address_; }
    const std::u16string& DisplayName() const { return displayName_; }

private:
    ~CMailUser() override;

    CABLogon* logon_;
    StoreEntryId id_{};
    MapiMessagePtr message_;
    bool oneOff_;
    ULONG access_ = 0;
    std::u16string address_;
    std::u16string addressType_;
    std::u16string displayName_;
};

class CDistList final : public PropObjectBase<IDistList, IID_IDistList> {
public:
    // One reference.
    CDistList() = default;
    CDistList(const CDistList&) = delete;
    CDistList& operator=(const CDistList&) = delete;

    // Creates the (empty) property object.
    [[nodiscard]] HRESULT Init();

    // ---- IUnknown: IMAPIProp and IMAPIContainer besides IDistList.
    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override;

    // ---- IMAPIProp (the empty property object answers)
    [[nodiscard]] HRESULT SaveChanges(ULONG ulFlags) override;
    // PR_CONTAINER_HIERARCHY and PR_CONTAINER_CONTENTS as IMAPITable answer as the table getters
    // do (MAPI_E_NO_SUPPORT); with another interface E_NOINTERFACE; others MAPI_E_NO_SUPPORT.
    [[nodiscard]] HRESULT OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                                       LPUNKNOWN* lppUnk) override;

    // ---- IMAPIContainer and IDistList: no members, MAPI_E_NO_SUPPORT throughout.
    [[nodiscard]] HRESULT GetContentsTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
    [[nodiscard]] HRESULT GetHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
    [[nodiscard]] HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                                    ULONG* lpulObjType, LPUNKNOWN* lppUnk) override;
    [[nodiscard]] HRESULT SetSearchCriteria(LPSRestriction lpRestriction, LPENTRYLIST lpContainerList,
                                            ULONG ulSearchFlags) override;
    [[nodiscard]] HRESULT GetSearchCriteria(ULONG ulFlags, LPSRestriction* lppRestriction,
                                            LPENTRYLIST* lppContainerList, ULONG* lpulSearchState) override;
    [[nodiscard]] HRESULT CreateEntry(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulCreateFlags,
                                      LPMAPIPROP* lppMAPIPropEntry) override;
    [[nodiscard]] HRESULT CopyEntries(LPENTRYLIST lpEntries, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                                      ULONG ulFlags) override;
    [[nodiscard]] HRESULT DeleteEntries(LPENTRYLIST lpEntries, ULONG ulFlags) override;
    [[nodiscard]] HRESULT ResolveNames(LPSPropTagArray lpPropTagArray, ULONG ulFlags, LPADRLIST lpAdrList,
                                       LPFlagList lpFlagList) override;

private:
    ~CDistList() override;
};

}  // namespace sorvan
