// MAPI's client side as a provider meets it when it opens a store of its own: the profile
// administration (IProfAdmin), the message service administration of one profile
// (IMsgServiceAdmin) and a session logged on to a profile (IMAPISession), in the platform's method
// order, with MAPIAdminProfiles and MAPILogonEx (mapi_functions.h) and the flags these calls name.
#pragma once

#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/provider_interfaces.h"

// MAPILogonEx flags.
inline constexpr ULONG MAPI_LOGON_UI = 0x00000001;
inline constexpr ULONG MAPI_NEW_SESSION = 0x00000002;
inline constexpr ULONG MAPI_EXPLICIT_PROFILE = 0x00000010;
inline constexpr ULONG MAPI_EXTENDED = 0x00000020;
inline constexpr ULONG MAPI_NO_MAIL = 0x00008000;

// The store table's column that marks the profile's default store.
inline constexpr ULONG PR_DEFAULT_STORE = 0x3400000B;
// The message service table's service name, wide.
inline constexpr ULONG PR_SERVICE_NAME_W = 0x3D09001F;

struct IMsgServiceAdmin : public IUnknown {
    [[nodiscard]] virtual HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
    [[nodiscard]] virtual HRESULT GetMsgServiceTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
    [[nodiscard]] virtual HRESULT CreateMsgService(LPTSTR lpszService, LPTSTR lpszDisplayName,
                                                   ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT DeleteMsgService(LPMAPIUID lpUID) = 0;
    [[nodiscard]] virtual HRESULT CopyMsgService(LPMAPIUID lpUID, LPTSTR lpszDisplayName,
                                                 LPCIID lpInterfaceToCopy, LPCIID lpInterfaceDst,
                                                 LPVOID lpObjectDst, ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT RenameMsgService(LPMAPIUID lpUID, ULONG ulFlags,
                                                   LPTSTR lpszDisplayName) = 0;
    [[nodiscard]] virtual HRESULT ConfigureMsgService(LPMAPIUID lpUID, ULONG_PTR ulUIParam, ULONG ulFlags,
                                                      ULONG cValues, LPSPropValue lpProps) = 0;
    [[nodiscard]] virtual HRESULT OpenProfileSection(LPMAPIUID lpUID, LPCIID lpInterface, ULONG ulFlags,
                                                     LPPROFSECT* lppProfSect) = 0;
    [[nodiscard]] virtual HRESULT MsgServiceTransportOrder(ULONG cUID, LPMAPIUID lpUIDList,
                                                           ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT AdminProviders(LPMAPIUID lpUID, ULONG ulFlags,
                                                 LPPROVIDERADMIN* lppProviderAdmin) = 0;
    [[nodiscard]] virtual HRESULT SetPrimaryIdentity(LPMAPIUID lpUID, ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT GetProviderTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
};
using LPSERVICEADMIN = IMsgServiceAdmin*;

struct IProfAdmin : public IUnknown {
    [[nodiscard]] virtual HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
    [[nodiscard]] virtual HRESULT GetProfileTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
    [[nodiscard]] virtual HRESULT CreateProfile(LPTSTR lpszProfileName, LPTSTR lpszPassword,
                                                ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT DeleteProfile(LPTSTR lpszProfileName, ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT ChangeProfilePassword(LPTSTR lpszProfileName, LPTSTR lpszOldPassword,
                                                        LPTSTR lpszNewPassword, ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT CopyProfile(LPTSTR lpszOldProfileName, LPTSTR lpszOldPassword,
                                              LPTSTR lpszNewProfileName, ULONG_PTR ulUIParam,
                                              ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT RenameProfile(LPTSTR lpszOldProfileName, LPTSTR lpszOldPassword,
                                                LPTSTR lpszNewProfileName, ULONG_PTR ulUIParam,
                                                ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT SetDefaultProfile(LPTSTR lpszProfileName, ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT AdminServices(LPTSTR lpszProfileName, LPTSTR lpszPassword,
                                                ULONG_PTR ulUIParam, ULONG ulFlags,
                                                LPSERVICEADMIN* lppServiceAdmin) = 0;
};
using LPPROFADMIN = IProfAdmin*;

struct IMAPISession : public IUnknown {
    [[nodiscard]] virtual HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
    [[nodiscard]] virtual HRESULT GetMsgStoresTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
    [[nodiscard]] virtual HRESULT OpenMsgStore(ULONG_PTR ulUIParam, ULONG cbEntryID, LPENTRYID lpEntryID,
                                               LPCIID lpInterface, ULONG ulFlags, LPMDB* lppMDB) = 0;
    [[nodiscard]] virtual HRESULT OpenAddressBook(ULONG_PTR ulUIParam, LPCIID lpInterface, ULONG ulFlags,
                                                  LPADRBOOK* lppAdrBook) = 0;
    [[nodiscard]] virtual HRESULT OpenProfileSection(LPMAPIUID lpUID, LPCIID lpInterface, ULONG ulFlags,
                                                     LPPROFSECT* lppProfSect) = 0;
    [[nodiscard]] virtual HRESULT GetStatusTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
    [[nodiscard]] virtual HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                                            ULONG ulFlags, ULONG* lpulObjType, LPUNKNOWN* lppUnk) = 0;
    [[nodiscard]] virtual HRESULT CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2,
                                                  LPENTRYID lpEntryID2, ULONG ulFlags, ULONG* lpulResult) = 0;
    [[nodiscard]] virtual HRESULT Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask,
                                         LPMAPIADVISESINK lpAdviseSink, ULONG_PTR* lpulConnection) = 0;
    [[nodiscard]] virtual HRESULT Unadvise(ULONG_PTR ulConnection) = 0;
    [[nodiscard]] virtual HRESULT MessageOptions(ULONG_PTR ulUIParam, ULONG ulFlags, LPTSTR lpszAdrType,
                                                 LPMESSAGE lpMessage) = 0;
    [[nodiscard]] virtual HRESULT QueryDefaultMessageOpt(LPTSTR lpszAdrType, ULONG ulFlags, ULONG* lpcValues,
                                                         LPSPropValue* lppOptions) = 0;
    [[nodiscard]] virtual HRESULT EnumAdrTypes(ULONG ulFlags, ULONG* lpcAdrTypes,
                                               LPTSTR** lpppszAdrTypes) = 0;
    [[nodiscard]] virtual HRESULT QueryIdentity(ULONG* lpcbEntryID, LPENTRYID* lppEntryID) = 0;
    [[nodiscard]] virtual HRESULT Logoff(ULONG_PTR ulUIParam, ULONG ulFlags, ULONG ulReserved) = 0;
    [[nodiscard]] virtual HRESULT SetDefaultStore(ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) = 0;
    [[nodiscard]] virtual HRESULT AdminServices(ULONG ulFlags, LPSERVICEADMIN* lppServiceAdmin) = 0;
    [[nodiscard]] virtual HRESULT ShowForm(ULONG_PTR ulUIParam, LPMDB lpMsgStore, LPMAPIFOLDER lpParentFolder,
                                           LPCIID lpInterface, ULONG ulMessageToken, LPMESSAGE lpMessageSent,
                                           ULONG ulFlags, ULONG ulMessageStatus, ULONG ulMessageFlags,
                                           ULONG ulAccess, LPSTR lpszMessageClass) = 0;
    [[nodiscard]] virtual HRESULT PrepareForm(LPCIID lpInterface, LPMESSAGE lpMessage,
                                              ULONG* lpulMessageToken) = 0;
};
using LPMAPISESSION = IMAPISession*;

// The profile administration, and a logon to a profile (MAPI_NEW_SESSION, MAPI_EXPLICIT_PROFILE,
// MAPI_EXTENDED and MAPI_NO_MAIL are what a provider opening a store of its own passes; the store
// side is logged on). Both exist once, on MAPI's side (platform/mapi/host).
[[nodiscard]] HRESULT MAPIAdminProfiles(ULONG ulFlags, LPPROFADMIN* lppProfAdmin);
[[nodiscard]] HRESULT MAPILogonEx(ULONG_PTR ulUIParam, LPTSTR lpszProfileName, LPTSTR lpszPassword,
                                  ULONG ulFlags, LPMAPISESSION* lppSession);
