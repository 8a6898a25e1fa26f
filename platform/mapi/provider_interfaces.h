// MAPI's service provider interface: what MAPI gives a provider (IMAPISupport, profile sections,
// the provider administration object, the address book) and what a provider gives MAPI (the
// store, transport and address book providers and their logon objects, status objects), in the platform's
// method order, with the entry points' signatures and the flags and tags these calls name.
#pragma once

#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/resource.h"

// ---- Interface identifiers

inline constexpr IID IID_IMAPISup = MakeOleGuid(0x0002030F);
// MakeOleGuid places the number in the first field of the common OLE identifier, giving
// {00020310-0000-0000-C000-000000000046}. Both sides compare the full value, so a changed digit
// makes QueryInterface fail although everything still compiles.
inline constexpr IID IID_IMSProvider = MakeOleGuid(0x00020310);
inline constexpr IID IID_IABProvider = MakeOleGuid(0x00020311);
inline constexpr IID IID_IXPProvider = MakeOleGuid(0x00020312);
// The three logon identifiers follow the three provider identifiers in the same order, store,
// address book, transport: 0x00020310 pairs with 0x00020313, and so on.
inline constexpr IID IID_IMSLogon = MakeOleGuid(0x00020313);
inline constexpr IID IID_IABLogon = MakeOleGuid(0x00020314);
inline constexpr IID IID_IXPLogon = MakeOleGuid(0x00020315);
inline constexpr IID IID_IProfAdmin = MakeOleGuid(0x0002031C);
inline constexpr IID IID_IMsgServiceAdmin = MakeOleGuid(0x0002031D);
inline constexpr IID IID_IProviderAdmin = MakeOleGuid(0x00020325);

// The profile's global section.
inline constexpr MAPIUID pbGlobalProfileSectionGuid = {
    {0x13, 0xDB, 0xB0, 0xC8, 0xAA, 0x05, 0x10, 0x1A, 0x9B, 0xB0, 0x00, 0xAA, 0x00, 0x2F, 0xC4, 0x5A}};

// ---- Versions, contexts and flags

inline constexpr ULONG CURRENT_SPI_VERSION = 0x00010010;

// The contexts are consecutive numbers passed as ulContext of SERVICEENTRY, not bits. Compare them
// for equality: 3 (configure) has the bits of 1 and 2, so a mask test would confuse them.
inline constexpr ULONG MSG_SERVICE_INSTALL = 1;
inline constexpr ULONG MSG_SERVICE_CREATE = 2;
inline constexpr ULONG MSG_SERVICE_CONFIGURE = 3;
inline constexpr ULONG MSG_SERVICE_DELETE = 4;
inline constexpr ULONG MSG_SERVICE_UNINSTALL = 5;
inline constexpr ULONG MSG_SERVICE_PROVIDER_CREATE = 6;
inline constexpr ULONG MSG_SERVICE_PROVIDER_DELETE = 7;

// Unlike the contexts above, these are independent bits and may be combined in the ulFlags of
// SERVICEENTRY; test them with a mask.
inline constexpr ULONG SERVICE_UI_ALWAYS = 0x00000002;
inline constexpr ULONG MSG_SERVICE_UI_READ_ONLY = 0x00000008;
inline constexpr ULONG SERVICE_UI_ALLOWED = 0x00000010;

// Values of PR_RESOURCE_TYPE, telling which kind of component a status row or provider entry
// belongs to. They are plain numbers to be compared whole: 35 (0x23) contains all bits of 33
// (0x21) and 34 (0x22).
inline constexpr ULONG MAPI_STORE_PROVIDER = 33;
inline constexpr ULONG MAPI_AB_PROVIDER = 34;
inline constexpr ULONG MAPI_TRANSPORT_PROVIDER = 35;
inline constexpr ULONG MAPI_SPOOLER = 36;
inline constexpr ULONG MAPI_SUBSYSTEM = 39;

// Passed in ulFlags of IMAPISupport::Subscribe to ask that the sinks be called before Notify
// returns. A provider that holds a lock across Notify can then be re-entered from a sink.
inline constexpr ULONG NOTIFY_SYNC = 0x40000000;

// SpoolerNotify.
inline constexpr ULONG NOTIFY_NEWMAIL = 0x00000001;
// These bits belong to SpoolerNotify alone. TransportNotify has its own NOTIFY_ set with
// overlapping values: 0x00000002 means ready to send here and begin outbound there, so a constant
// from the wrong group compiles and is misread.
inline constexpr ULONG NOTIFY_READYTOSEND = 0x00000002;
inline constexpr ULONG NOTIFY_SENTDEFERRED = 0x00000004;
inline constexpr ULONG NOTIFY_CRITSEC = 0x00001000;
inline constexpr ULONG NOTIFY_NONCRIT = 0x00002000;
inline constexpr ULONG NOTIFY_CONFIG_CHANGE = 0x00004000;
inline constexpr ULONG NOTIFY_CRITICAL_ERROR = 0x10000000;
inline constexpr ULONG NOTIFY_NEWMAIL_RECEIVED = 0x20000000;

// ModifyStatusRow.
inline constexpr ULONG STATUS_ROW_REPLACE = 0x00000001;
inline constexpr ULONG STATUS_ROW_UPDATE = 0x10000000;

// Store logons.
inline constexpr ULONG MDB_NO_DIALOG = 0x00000001;
// Write access has to be requested explicitly; a store opened without this bit may be given
// read-only, and changes then fail later with an access error.
inline constexpr ULONG MDB_WRITE = 0x00000004;
inline constexpr ULONG MDB_TEMPORARY = 0x00000020;
inline constexpr ULONG MDB_NO_MAIL = 0x00000080;

// IMsgStore::StoreLogoff.
inline constexpr ULONG LOGOFF_NO_WAIT = 0x00000001;
// StoreLogoff takes its flags through a pointer, so the caller's variable holds the request before
// the call and may hold the store's answer after it. Do not reuse it without setting it again.
inline constexpr ULONG LOGOFF_ORDERLY = 0x00000002;
inline constexpr ULONG LOGOFF_PURGE = 0x00000004;
inline constexpr ULONG LOGOFF_ABORT = 0x00000008;
inline constexpr ULONG LOGOFF_QUIET = 0x00000010;

// Transport logons.
inline constexpr ULONG LOGON_NO_DIALOG = 0x00000001;
inline constexpr ULONG LOGON_NO_CONNECT = 0x00000004;
inline constexpr ULONG LOGON_NO_INBOUND = 0x00000008;
inline constexpr ULONG LOGON_NO_OUTBOUND = 0x00000010;
// The low bits above restrict the logon and go into TransportLogon; these high bits come back
// through the same lpulFlags and say which services the transport wants. A transport that does not
// return LOGON_SP_IDLE or LOGON_SP_POLL should not expect Idle or Poll to be called.
inline constexpr ULONG LOGON_SP_IDLE = 0x00010000;
inline constexpr ULONG LOGON_SP_POLL = 0x00020000;
inline constexpr ULONG LOGON_SP_RESOLVE = 0x00040000;

// The outgoing queue and the transport's message calls.
inline constexpr ULONG MSG_LOCKED = 0x00000001;
// Zero, so it cannot be detected with a mask; test for the absence of MSG_LOCKED instead.
inline constexpr ULONG MSG_UNLOCKED = 0x00000000;
// Answers a transport gives through lpulFlags of IXPLogon::EndMessage to say what is to happen to
// the message it was handed, as opposed to flags it receives.
inline constexpr ULONG END_RESEND_NOW = 0x00010000;
inline constexpr ULONG END_RESEND_LATER = 0x00020000;
inline constexpr ULONG END_DONT_RESEND = 0x00040000;

// Profile and provider properties.
inline constexpr ULONG PR_PROVIDER_DISPLAY_A = 0x3006001E;
// The 8-bit and Unicode forms share an identifier and differ only in type, 0x001E against 0x001F.
// Code that matches by identifier must still check the type before choosing lpszA or lpszW.
inline constexpr ULONG PR_PROVIDER_DISPLAY_W = 0x3006001F;
inline constexpr ULONG PR_RESOURCE_FLAGS = 0x30090003;
inline constexpr ULONG PR_PROVIDER_DLL_NAME_A = 0x300A001E;
inline constexpr ULONG PR_PROVIDER_DLL_NAME_W = 0x300A001F;
// Type 0x0102 is binary: the value is a counted block holding a MAPIUID, so check that cb is 16
// before reading it as one.
inline constexpr ULONG PR_PROVIDER_UID = 0x300C0102;
inline constexpr ULONG PR_PROVIDER_ORDINAL = 0x300D0003;
inline constexpr ULONG PR_SERVICE_NAME_A = 0x3D09001E;
inline constexpr ULONG PR_SERVICE_DLL_NAME_A = 0x3D0A001E;
// The entry name is declared only as 8-bit text, which suits its use: exported function names are
// looked up as 8-bit strings.
inline constexpr ULONG PR_SERVICE_ENTRY_NAME = 0x3D0B001E;
inline constexpr ULONG PR_SERVICE_UID = 0x3D0C0102;
inline constexpr ULONG PR_PROFILE_NAME_A = 0x3D12001E;
inline constexpr ULONG PR_PROFILE_NAME_W = 0x3D12001F;
inline constexpr ULONG PR_IDENTITY_DISPLAY_A = 0x3E00001E;
inline constexpr ULONG PR_IDENTITY_DISPLAY_W = 0x3E00001F;
// The identity is described by three properties together: this entry identifier, the display name
// and the search key. Set or drop them as a group, so that readers of the status table do not
// combine parts of different identities.
inline constexpr ULONG PR_IDENTITY_ENTRYID = 0x3E010102;
// A status object announces here which IMAPIStatus calls it supports, using the STATUS_ bits from
// STATUS_VALIDATE_STATE to STATUS_FLUSH_QUEUES; keep the mask in step with the methods really
// implemented.
inline constexpr ULONG PR_RESOURCE_METHODS = 0x3E020003;
inline constexpr ULONG PR_RESOURCE_TYPE = 0x3E030003;
inline constexpr ULONG PR_STATUS_CODE = 0x3E040003;
inline constexpr ULONG PR_IDENTITY_SEARCH_KEY = 0x3E050102;
inline constexpr ULONG PR_OWN_STORE_ENTRYID = 0x3E060102;
inline constexpr ULONG PR_STATUS_STRING_A = 0x3E08001E;
inline constexpr ULONG PR_STATUS_STRING_W = 0x3E08001F;

// PR_STATUS_CODE bits.
inline constexpr ULONG STATUS_AVAILABLE = 0x00000001;
inline constexpr ULONG STATUS_OFFLINE = 0x00000002;
inline constexpr ULONG STATUS_FAILURE = 0x00000004;
// Inbound states occupy bits 16 to 18 and outbound states bits 20 to 22 in the same order, so an
// outbound bit is its inbound one shifted left by 4: 0x00020000 becomes 0x00200000. Enabled,
// active and flush are separate bits and can be set together.
inline constexpr ULONG STATUS_INBOUND_ENABLED = 0x00010000;
inline constexpr ULONG STATUS_INBOUND_ACTIVE = 0x00020000;
inline constexpr ULONG STATUS_INBOUND_FLUSH = 0x00040000;
inline constexpr ULONG STATUS_OUTBOUND_ENABLED = 0x00100000;
inline constexpr ULONG STATUS_OUTBOUND_ACTIVE = 0x00200000;
inline constexpr ULONG STATUS_OUTBOUND_FLUSH = 0x00400000;

// PR_RESOURCE_FLAGS bits.
inline constexpr ULONG STATUS_DEFAULT_STORE = 0x00000002;
// Shares the value 0x00000004 with STATUS_FAILURE and STATUS_CHANGE_PASSWORD. The STATUS_ prefix
// covers three different properties, so check which property a mask was read from before testing
// it.
inline constexpr ULONG STATUS_PRIMARY_IDENTITY = 0x00000004;

// PR_RESOURCE_METHODS bits.
inline constexpr ULONG STATUS_VALIDATE_STATE = 0x00000001;
// The four bits follow the order in which IMAPIStatus declares its methods: 1 for ValidateState, 2
// for SettingsDialog, 4 for ChangePassword and 8 for FlushQueues.
inline constexpr ULONG STATUS_SETTINGS_DIALOG = 0x00000002;
inline constexpr ULONG STATUS_CHANGE_PASSWORD = 0x00000004;
inline constexpr ULONG STATUS_FLUSH_QUEUES = 0x00000008;

// FlushQueues.
inline constexpr ULONG FLUSH_UPLOAD = 0x00000002;
// Upload and download are separate bits, so one FlushQueues call can ask for both directions with
// 0x00000006.
inline constexpr ULONG FLUSH_DOWNLOAD = 0x00000004;

// IXPLogon::TransportNotify.
inline constexpr ULONG NOTIFY_BEGIN_INBOUND = 0x00000001;
inline constexpr ULONG NOTIFY_BEGIN_OUTBOUND = 0x00000002;
inline constexpr ULONG NOTIFY_BEGIN_INBOUND_FLUSH = 0x00000004;
inline constexpr ULONG NOTIFY_BEGIN_OUTBOUND_FLUSH = 0x00000008;
// An end flag is its begin flag shifted left by 16: begin inbound 0x00000001 gives end inbound
// 0x00010000, and begin outbound flush 0x00000008 gives 0x00080000. The halves do not overlap, so
// one call can end one activity and begin another.
inline constexpr ULONG NOTIFY_END_INBOUND = 0x00010000;
inline constexpr ULONG NOTIFY_END_OUTBOUND = 0x00020000;
inline constexpr ULONG NOTIFY_END_INBOUND_FLUSH = 0x00040000;
inline constexpr ULONG NOTIFY_END_OUTBOUND_FLUSH = 0x00080000;
inline constexpr ULONG NOTIFY_ABORT_DEFERRED = 0x40000000;
// Uses the top bit, so the mask has to stay an unsigned ULONG; kept in a signed 32-bit variable it
// would be negative and a test for greater than zero would fail.
inline constexpr ULONG NOTIFY_CANCEL_MESSAGE = 0x80000000;

// ---- Structures

struct NOTIFKEY {
    // Counts only the bytes in ab, not this header, so it is the size passed to CbNewNOTIFKEY and
    // not the size that function returns.
    ULONG cb;
    // The first byte of a key that runs on past the declared array. Such a structure must not be
    // copied by assignment or measured with sizeof, as both would cover only the first byte and
    // padding.
    BYTE ab[1];  // MAPI_DIM
};
using LPNOTIFKEY = NOTIFKEY*;

// Gives the bytes to allocate for a key of `size` bytes. With the 4-byte count in front, a 16-byte
// key needs 4 + 16 = 20 bytes, whereas sizeof(NOTIFKEY) + 16 would be 24 because of padding. It
// does not fill in cb; the caller does that.
constexpr std::size_t CbNewNOTIFKEY(ULONG size) {
    return offsetof(NOTIFKEY, ab) + size;
}

// Declared but left incomplete, as are the next few types: the signatures here pass only pointers
// to them. Code that reads a member or calls a method needs the full definition first.
struct OPTIONDATA;
using LPOPTIONDATA = OPTIONDATA*;
struct ADRPARM;
using LPADRPARM = ADRPARM*;
struct IMalloc;
using LPMALLOC = IMalloc*;
struct IStorage;
using LPSTORAGE = IStorage*;
using LPFNDISMISS = void (*)(ULONG_PTR ulUIParam, LPVOID lpvContext);
using LPFNBUTTON = SCODE (*)(ULONG_PTR ulUIParam, LPVOID lpvContext, ULONG cbEntryID, LPENTRYID lpSelection,
                             ULONG ulFlags);

// ---- What MAPI gives a provider

struct IProfSect : public IMAPIProp {};
using LPPROFSECT = IProfSect*;

// The IMAPIProp methods come first in the method table and these follow in declaration order.
// Callers reach a method by its slot, so inserting, removing or reordering a declaration sends
// existing binaries to the wrong function.
struct IAddrBook : public IMAPIProp {
    // The kind of object opened comes back in lpulObjType, while the pointer is typed only as
    // IUnknown. Check the type before casting to the interface asked for, and release the object
    // when finished.
    [[nodiscard]] virtual HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                                            ULONG ulFlags, ULONG* lpulObjType, LPUNKNOWN* lppUnk) = 0;
    // One object can have more than one entry identifier, so comparing the bytes is not enough.
    // The answer is in lpulResult; S_OK says only that the comparison was carried out, not that
    // the two are equal.
    [[nodiscard]] virtual HRESULT CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2,
                                                  LPENTRYID lpEntryID2, ULONG ulFlags, ULONG* lpulResult) = 0;
    // The number returned in lpulConnection is the only handle to the registration. Keep it and
    // pass it to Unadvise, or the sink stays registered after its owner has finished with it.
    [[nodiscard]] virtual HRESULT Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask,
                                         LPMAPIADVISESINK lpAdviseSink, ULONG_PTR* lpulConnection) = 0;
    [[nodiscard]] virtual HRESULT Unadvise(ULONG_PTR ulConnection) = 0;
    // Builds an entry identifier from a name, address type and address that have no entry in any
    // container. The type of the strings depends on ulFlags, which must carry MAPI_UNICODE when
    // they are wide; the LPTSTR cast hides a mismatch from the compiler.
    [[nodiscard]] virtual HRESULT CreateOneOff(LPTSTR lpszName, LPTSTR lpszAdrType, LPTSTR lpszAddress,
                                               ULONG ulFlags, ULONG* lpcbEntryID, LPENTRYID* lppEntryID) = 0;
    [[nodiscard]] virtual HRESULT NewEntry(ULONG_PTR ulUIParam, ULONG ulFlags, ULONG cbEIDContainer,
                                           LPENTRYID lpEIDContainer, ULONG cbEIDNewEntryTpl,
                                           LPENTRYID lpEIDNewEntryTpl, ULONG* lpcbEIDNewEntry,
                                           LPENTRYID* lppEIDNewEntry) = 0;
    // Works on lpAdrList in place: resolved entries get a new property array. The arrays therefore
    // have to be separate allocations from the list, and pointers into an entry taken before the
    // call must not be used after it.
    [[nodiscard]] virtual HRESULT ResolveName(ULONG_PTR ulUIParam, ULONG ulFlags, LPTSTR lpszNewEntryTitle,
                                              LPADRLIST lpAdrList) = 0;
    // The list is passed by double pointer because it goes both ways: the caller may supply
    // starting recipients, and the dialog may hand back a different block. Use and free the
    // pointer held after the call.
    [[nodiscard]] virtual HRESULT Address(ULONG_PTR* lpulUIParam, LPADRPARM lpAdrParms,
                                          LPADRLIST* lppAdrList) = 0;
    // The dismiss callback and its context serve a modeless dialog, which is still open when the
    // call returns, so the context must live until that callback. The button callback has a
    // context of its own.
    [[nodiscard]] virtual HRESULT Details(ULONG_PTR* lpulUIParam, LPFNDISMISS lpfnDismiss,
                                          LPVOID lpvDismissContext, ULONG cbEntryID, LPENTRYID lpEntryID,
                                          LPFNBUTTON lpfButtonCallback, LPVOID lpvButtonContext,
                                          LPTSTR lpszButtonText, ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT RecipOptions(ULONG_PTR ulUIParam, ULONG ulFlags, LPADRENTRY lpRecip) = 0;
    // The count and the array are two outputs of one result and are valid only together, after
    // success; the array is freed by the caller.
    [[nodiscard]] virtual HRESULT QueryDefaultRecipOpt(LPTSTR lpszAdrType, ULONG ulFlags, ULONG* lpcValues,
                                                       LPSPropValue* lppOptions) = 0;
    [[nodiscard]] virtual HRESULT GetPAB(ULONG* lpcbEntryID, LPENTRYID* lppEntryID) = 0;
    [[nodiscard]] virtual HRESULT SetPAB(ULONG cbEntryID, LPENTRYID lpEntryID) = 0;
    [[nodiscard]] virtual HRESULT GetDefaultDir(ULONG* lpcbEntryID, LPENTRYID* lppEntryID) = 0;
    [[nodiscard]] virtual HRESULT SetDefaultDir(ULONG cbEntryID, LPENTRYID lpEntryID) = 0;
    [[nodiscard]] virtual HRESULT GetSearchPath(ULONG ulFlags, LPSRowSet* lppSearchPath) = 0;
    [[nodiscard]] virtual HRESULT SetSearchPath(ULONG ulFlags, LPSRowSet lpSearchPath) = 0;
    // Makes sure the recipients have the properties named in lpPropTagArray, changing the list in
    // place. As with ResolveName, pointers to the old property arrays may no longer be valid
    // afterwards.
    [[nodiscard]] virtual HRESULT PrepareRecips(ULONG ulFlags, LPSPropTagArray lpPropTagArray,
                                                LPADRLIST lpRecipList) = 0;
};
using LPADRBOOK = IAddrBook*;

struct IMAPISupport;
using LPMAPISUP = IMAPISupport*;

// Derives from IUnknown and not from IMAPIProp, so GetLastError is declared here and takes the
// first slot after Release. A provider that keeps this object beyond its logon call must add a
// reference and release it at logoff.
struct IMAPISupport : public IUnknown {
    [[nodiscard]] virtual HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
    // Returns function pointers, not memory. Buffers handed across the interface must come from
    // this set, since the receiver frees them with the matching routine; mixing them with another
    // allocator corrupts the heap.
    [[nodiscard]] virtual HRESULT GetMemAllocRoutines(LPALLOCATEBUFFER* lppAllocateBuffer,
                                                      LPALLOCATEMORE* lppAllocateMore,
                                                      LPFREEBUFFER* lppFreeBuffer) = 0;
    // The support object can do the bookkeeping for a provider's Advise: the provider subscribes
    // the sink under a key of its choice, and a later Notify with the same key bytes reaches it.
    // The connection number returned here is what Unsubscribe takes.
    [[nodiscard]] virtual HRESULT Subscribe(LPNOTIFKEY lpKey, ULONG ulEventMask, ULONG ulFlags,
                                            LPMAPIADVISESINK lpAdviseSink, ULONG_PTR* lpulConnection) = 0;
    [[nodiscard]] virtual HRESULT Unsubscribe(ULONG_PTR ulConnection) = 0;
    [[nodiscard]] virtual HRESULT Notify(LPNOTIFKEY lpKey, ULONG cNotification,
                                         LPNOTIFICATION lpNotifications, ULONG* lpulFlags) = 0;
    // The columns become this provider's row in the status table. With STATUS_ROW_UPDATE they are
    // merged into the existing row, so properties left out keep their values and a state change
    // can send just PR_STATUS_CODE.
    [[nodiscard]] virtual HRESULT ModifyStatusRow(ULONG cValues, LPSPropValue lpColumnVals,
                                                  ULONG ulFlags) = 0;
    // A null lpUid stands for the calling provider's own section; other sections are named by
    // their MAPIUID. Write access has to be asked for in ulFlags, or later SetProps calls on the
    // section can be refused.
    [[nodiscard]] virtual HRESULT OpenProfileSection(LPMAPIUID lpUid, ULONG ulFlags,
                                                     LPPROFSECT* lppProfileObj) = 0;
    // The two function names are LPSTR although the library name is LPTSTR: exports are looked up
    // by 8-bit name, so MAPI_UNICODE in ulFlags does not change their type.
    [[nodiscard]] virtual HRESULT RegisterPreprocessor(LPMAPIUID lpMuid, LPTSTR lpszAdrType,
                                                       LPTSTR lpszDLLName, LPSTR lpszPreprocess,
                                                       LPSTR lpszRemovePreprocessInfo, ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT NewUID(LPMAPIUID lpMuid) = 0;
    // Makes an object unusable while outside references to it remain. cMethods has to match the
    // object's real method table, inherited methods included, so adding a method to an interface
    // also means changing the count passed here.
    [[nodiscard]] virtual HRESULT MakeInvalid(ULONG ulFlags, LPVOID lpObject, ULONG ulRefCount,
                                              ULONG cMethods) = 0;
    [[nodiscard]] virtual HRESULT SpoolerYield(ULONG ulFlags) = 0;
    // What lpvData points to depends on the bit set in ulFlags, and its void type lets any pointer
    // through, so the flag and the data must be changed together.
    [[nodiscard]] virtual HRESULT SpoolerNotify(ULONG ulFlags, LPVOID lpvData) = 0;
    [[nodiscard]] virtual HRESULT CreateOneOff(LPTSTR lpszName, LPTSTR lpszAdrType, LPTSTR lpszAddress,
                                               ULONG ulFlags, ULONG* lpcbEntryID, LPENTRYID* lppEntryID) = 0;
    // Registers the MAPIUID found in this provider's entry identifiers, which is how MAPI knows to
    // route an OpenEntry to it. It belongs in the logon call, before any identifier is handed out;
    // those with an unregistered UID cannot be routed here.
    [[nodiscard]] virtual HRESULT SetProviderUID(LPMAPIUID lpProviderID, ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT CompareEntryIDs(ULONG cbEntry1, LPENTRYID lpEntry1, ULONG cbEntry2,
                                                  LPENTRYID lpEntry2, ULONG ulCompareFlags,
                                                  ULONG* lpulResult) = 0;
    // Has the same parameters as IABLogon::OpenTemplateID. An address book that holds a copied
    // entry calls this one, and MAPI passes the request to the provider that owns the template,
    // which may return its own object wrapped round lpMAPIPropData.
    [[nodiscard]] virtual HRESULT OpenTemplateID(ULONG cbTemplateID, LPENTRYID lpTemplateID,
                                                 ULONG ulTemplateFlags, LPMAPIPROP lpMAPIPropData,
                                                 LPCIID lpInterface, LPMAPIPROP* lppMAPIPropNew,
                                                 LPMAPIPROP lpMAPIPropSibling) = 0;
    [[nodiscard]] virtual HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                                            ULONG ulOpenFlags, ULONG* lpulObjType, LPUNKNOWN* lppUnk) = 0;
    [[nodiscard]] virtual HRESULT GetOneOffTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
    [[nodiscard]] virtual HRESULT Address(ULONG_PTR* lpulUIParam, LPADRPARM lpAdrParms,
                                          LPADRLIST* lppAdrList) = 0;
    [[nodiscard]] virtual HRESULT Details(ULONG_PTR* lpulUIParam, LPFNDISMISS lpfnDismiss,
                                          LPVOID lpvDismissContext, ULONG cbEntryID, LPENTRYID lpEntryID,
                                          LPFNBUTTON lpfButtonCallback, LPVOID lpvButtonContext,
                                          LPTSTR lpszButtonText, ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT NewEntry(ULONG_PTR ulUIParam, ULONG ulFlags, ULONG cbEIDContainer,
                                           LPENTRYID lpEIDContainer, ULONG cbEIDNewEntryTpl,
                                           LPENTRYID lpEIDNewEntryTpl, ULONG* lpcbEIDNewEntry,
                                           LPENTRYID* lppEIDNewEntry) = 0;
    // The display table describes the controls and names the property behind each of them, while
    // lpConfigData supplies and receives the values. The property object can be a purely in-memory
    // one such as CreateIProp makes, with the caller saving the result afterwards.
    [[nodiscard]] virtual HRESULT DoConfigPropsheet(ULONG_PTR ulUIParam, ULONG ulFlags, LPTSTR lpszTitle,
                                                    LPMAPITABLE lpDisplayTable, LPMAPIPROP lpConfigData,
                                                    ULONG ulTopPage) = 0;
    // The folders arrive as void pointers, and the interface identifier beside each says what it
    // really is. A wrong pairing is not caught by the compiler and leads to calls through the
    // wrong method table.
    [[nodiscard]] virtual HRESULT CopyMessages(LPCIID lpSrcInterface, LPVOID lpSrcFolder,
                                               LPENTRYLIST lpMsgList, LPCIID lpDestInterface,
                                               LPVOID lpDestFolder, ULONG_PTR ulUIParam,
                                               LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT CopyFolder(LPCIID lpSrcInterface, LPVOID lpSrcFolder, ULONG cbEntryID,
                                             LPENTRYID lpEntryID, LPCIID lpDestInterface, LPVOID lpDestFolder,
                                             LPTSTR lpszNewFolderName, ULONG_PTR ulUIParam,
                                             LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
    // The general form of IMAPIProp::CopyTo for a provider without its own copying code: the
    // provider passes itself as lpSrcObj and forwards the other arguments. The tag array lists
    // what to leave out.
    [[nodiscard]] virtual HRESULT DoCopyTo(LPCIID lpSrcInterface, LPVOID lpSrcObj, ULONG ciidExclude,
                                           LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps,
                                           ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                                           LPCIID lpDestInterface, LPVOID lpDestObj, ULONG ulFlags,
                                           LPSPropProblemArray* lppProblems) = 0;
    // Here the tag array lists what to copy, the opposite of DoCopyTo, although both parameters
    // have the same type. Swapping the two calls would copy exactly the wrong properties.
    [[nodiscard]] virtual HRESULT DoCopyProps(LPCIID lpSrcInterface, LPVOID lpSrcObj,
                                              LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam,
                                              LPMAPIPROGRESS lpProgress, LPCIID lpDestInterface,
                                              LPVOID lpDestObj, ULONG ulFlags,
                                              LPSPropProblemArray* lppProblems) = 0;
    [[nodiscard]] virtual HRESULT DoProgressDialog(ULONG_PTR ulUIParam, ULONG ulFlags,
                                                   LPMAPIPROGRESS* lppProgress) = 0;
    [[nodiscard]] virtual HRESULT ReadReceipt(ULONG ulFlags, LPMESSAGE lpReadMessage,
                                              LPMESSAGE* lppEmptyMessage) = 0;
    // Used by a store while it handles SubmitMessage, as is ExpandRecips. The flags are passed by
    // pointer because the answer comes back in them and affects how the message is then queued, so
    // read them before going on.
    [[nodiscard]] virtual HRESULT PrepareSubmit(LPMESSAGE lpMessage, ULONG* lpulFlags) = 0;
    [[nodiscard]] virtual HRESULT ExpandRecips(LPMESSAGE lpMessage, ULONG* lpulFlags) = 0;
    [[nodiscard]] virtual HRESULT UpdatePAB(ULONG ulFlags, LPMESSAGE lpMessage) = 0;
    [[nodiscard]] virtual HRESULT DoSentMail(ULONG ulFlags, LPMESSAGE lpMessage) = 0;
    [[nodiscard]] virtual HRESULT OpenAddressBook(LPCIID lpInterface, ULONG ulFlags,
                                                  LPADRBOOK* lppAdrBook) = 0;
    [[nodiscard]] virtual HRESULT Preprocess(ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) = 0;
    [[nodiscard]] virtual HRESULT CompleteMsg(ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) = 0;
    // The caller puts its LOGOFF_ request in lpulFlags and finds the outcome there afterwards. A
    // store forwards the flags it received in StoreLogoff and hands the changed value back to its
    // own caller.
    [[nodiscard]] virtual HRESULT StoreLogoffTransports(ULONG* lpulFlags) = 0;
    [[nodiscard]] virtual HRESULT StatusRecips(LPMESSAGE lpMessage, LPADRLIST lpRecipList) = 0;
    // Turns a store's private entry identifier into one that MAPI can trace back to the provider.
    // Store the wrapped form in a profile: the private form alone does not say which library can
    // open it.
    [[nodiscard]] virtual HRESULT WrapStoreEntryID(ULONG cbOrigEntry, LPENTRYID lpOrigEntry,
                                                   ULONG* lpcbWrappedEntry, LPENTRYID* lppWrappedEntry) = 0;
    [[nodiscard]] virtual HRESULT ModifyProfile(ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT IStorageFromStream(LPUNKNOWN lpUnkIn, LPCIID lpInterface, ULONG ulFlags,
                                                     LPSTORAGE* lppStorageOut) = 0;
    // The result is another support object with its own reference, separate from the one it was
    // called on, so both have to be released.
    [[nodiscard]] virtual HRESULT GetSvcConfigSupportObj(ULONG ulFlags, LPMAPISUP* lppSvcSupport) = 0;
};

// Works on the providers of one message service and is what SERVICEENTRY receives as
// lpProviderAdmin, so a service can add or configure its providers while the profile is being
// edited.
struct IProviderAdmin : public IUnknown {
    [[nodiscard]] virtual HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
    [[nodiscard]] virtual HRESULT GetProviderTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
    // The new provider's MAPIUID is written to lpUID. It is the same key that DeleteProvider and
    // OpenProfileSection take, so keep it if the provider's section is to be filled in next.
    [[nodiscard]] virtual HRESULT CreateProvider(LPTSTR lpszProvider, ULONG cValues, LPSPropValue lpProps,
                                                 ULONG_PTR ulUIParam, ULONG ulFlags, MAPIUID* lpUID) = 0;
    [[nodiscard]] virtual HRESULT DeleteProvider(LPMAPIUID lpUID) = 0;
    [[nodiscard]] virtual HRESULT OpenProfileSection(LPMAPIUID lpUID, LPCIID lpInterface, ULONG ulFlags,
                                                     LPPROFSECT* lppProfSect) = 0;
};
using LPPROVIDERADMIN = IProviderAdmin*;

// ---- What a provider gives MAPI

struct IMAPIStatus : public IMAPIProp {
    // This slot and the next three match the bits of PR_RESOURCE_METHODS. An unsupported operation
    // still needs an implementation that returns an error, because the slot exists whatever the
    // mask says.
    [[nodiscard]] virtual HRESULT ValidateState(ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT SettingsDialog(ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT ChangePassword(LPTSTR lpOldPass, LPTSTR lpNewPass, ULONG ulFlags) = 0;
    // A null target with a zero count leaves the choice of transport open; otherwise the count and
    // identifier name one transport. The direction comes from the FLUSH_ bits in ulFlags.
    [[nodiscard]] virtual HRESULT FlushQueues(ULONG_PTR ulUIParam, ULONG cbTargetTransport,
                                              LPENTRYID lpTargetTransport, ULONG ulFlags) = 0;
};
using LPMAPISTATUS = IMAPIStatus*;

// The half of an open store that MAPI itself talks to; the client talks to the message store
// object returned by the same logon. The two share one session, so shared state must last until
// both have been released.
struct IMSLogon : public IUnknown {
    [[nodiscard]] virtual HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
    // Takes its flags by pointer, unlike IABLogon::Logoff, which takes them by value. Code shared
    // between the two kinds of provider cannot treat the calls alike.
    [[nodiscard]] virtual HRESULT Logoff(ULONG* lpulFlags) = 0;
    [[nodiscard]] virtual HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                                            ULONG ulFlags, ULONG* lpulObjType, LPUNKNOWN* lppUnk) = 0;
    [[nodiscard]] virtual HRESULT CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2,
                                                  LPENTRYID lpEntryID2, ULONG ulFlags, ULONG* lpulResult) = 0;
    [[nodiscard]] virtual HRESULT Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask,
                                         LPMAPIADVISESINK lpAdviseSink, ULONG_PTR* lpulConnection) = 0;
    [[nodiscard]] virtual HRESULT Unadvise(ULONG_PTR ulConnection) = 0;
    [[nodiscard]] virtual HRESULT OpenStatusEntry(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                                                  LPVOID* lppEntry) = 0;
};
using LPMSLOGON = IMSLogon*;

// The object a store library's MSPROVIDERINIT hands back. It stands for the loaded library and not
// for one store, so it can serve several logons; Shutdown comes after they have ended.
struct IMSProvider : public IUnknown {
    [[nodiscard]] virtual HRESULT Shutdown(ULONG* lpulFlags) = 0;
    // Returns two objects for one store, the logon object and the message store, each with a
    // reference for the caller. The security block returned here is later given to SpoolerLogon,
    // so it must hold whatever that call needs to log on without asking the user again.
    [[nodiscard]] virtual HRESULT Logon(LPMAPISUP lpMAPISup, ULONG_PTR ulUIParam, LPTSTR lpszProfileName,
                                        ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags,
                                        LPCIID lpInterface, ULONG* lpcbSpoolSecurity,
                                        LPBYTE* lppbSpoolSecurity, LPMAPIERROR* lppMAPIError,
                                        LPMSLOGON* lppMSLogon, LPMDB* lppMDB) = 0;
    // The security data is now an input, count and pointer by value, where Logon has pointers for
    // output. The call can come from another process, so the block must hold plain data and no
    // pointers or handles of the first logon.
    [[nodiscard]] virtual HRESULT SpoolerLogon(LPMAPISUP lpMAPISup, ULONG_PTR ulUIParam,
                                               LPTSTR lpszProfileName, ULONG cbEntryID, LPENTRYID lpEntryID,
                                               ULONG ulFlags, LPCIID lpInterface, ULONG cbSpoolSecurity,
                                               LPBYTE lpbSpoolSecurity, LPMAPIERROR* lppMAPIError,
                                               LPMSLOGON* lppMSLogon, LPMDB* lppMDB) = 0;
    // Sits on the provider and not on the logon because stores are compared before one is opened,
    // for instance to see whether a requested store is already open. It therefore cannot depend on
    // an open store.
    [[nodiscard]] virtual HRESULT CompareStoreIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2,
                                                  LPENTRYID lpEntryID2, ULONG ulFlags, ULONG* lpulResult) = 0;
};
using LPMSPROVIDER = IMSProvider*;

// Carries messages in both directions for one transport session. Outbound, SubmitMessage is
// followed by EndMessage; inbound, Poll or a SpoolerNotify call reports mail and StartMessage
// fetches it.
struct IXPLogon : public IUnknown {
    // Both arrays remain the transport's property: the caller gets pointers to them and does not
    // free them, so they must stay valid until the logon object is released. Local or temporary
    // storage will not do.
    [[nodiscard]] virtual HRESULT AddressTypes(ULONG* lpulFlags, ULONG* lpcAdrType,
                                               LPTSTR** lpppszAdrTypeArray, ULONG* lpcMAPIUID,
                                               LPMAPIUID** lpppUIDArray) = 0;
    [[nodiscard]] virtual HRESULT RegisterOptions(ULONG* lpulFlags, ULONG* lpcOptions,
                                                  LPOPTIONDATA* lppOptions) = 0;
    [[nodiscard]] virtual HRESULT TransportNotify(ULONG* lpulFlags, LPVOID* lppvData) = 0;
    [[nodiscard]] virtual HRESULT Idle(ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT TransportLogoff(ULONG ulFlags) = 0;
    // lpulMsgRef receives a reference chosen by the transport, which identifies the message in
    // EndMessage and in a later cancellation. It is ULONG_PTR wide, so it can hold a pointer to
    // the transport's own record without being cut short.
    [[nodiscard]] virtual HRESULT SubmitMessage(ULONG ulFlags, LPMESSAGE lpMessage, ULONG_PTR* lpulMsgRef,
                                                ULONG_PTR* lpulReturnParm) = 0;
    // Comes after SubmitMessage or StartMessage with the reference that call returned, and is the
    // place to free what was kept for the message. The result in lpulFlags is one of the END_
    // values, or zero when no further handling is asked for.
    [[nodiscard]] virtual HRESULT EndMessage(ULONG_PTR ulMsgRef, ULONG* lpulFlags) = 0;
    [[nodiscard]] virtual HRESULT Poll(ULONG* lpulIncoming) = 0;
    // The transport fills in and saves the empty message it is given. Returning success without
    // saving it means that no new mail was delivered after all.
    [[nodiscard]] virtual HRESULT StartMessage(ULONG ulFlags, LPMESSAGE lpMessage, ULONG_PTR* lpulMsgRef) = 0;
    [[nodiscard]] virtual HRESULT OpenStatusEntry(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                                                  LPMAPISTATUS* lppEntry) = 0;
    [[nodiscard]] virtual HRESULT ValidateState(ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
    // Declared with the same parameters as IMAPIStatus::FlushQueues, just as ValidateState is, so
    // a transport's status object can pass the request straight to its logon.
    [[nodiscard]] virtual HRESULT FlushQueues(ULONG_PTR ulUIParam, ULONG cbTargetTransport,
                                              LPENTRYID lpTargetTransport, ULONG ulFlags) = 0;
};
using LPXPLOGON = IXPLogon*;

struct IXPProvider : public IUnknown {
    [[nodiscard]] virtual HRESULT Shutdown(ULONG* lpulFlags) = 0;
    // lpulFlags goes both ways: LOGON_NO_ bits come in as restrictions, and LOGON_SP_ bits go out
    // as requests. Read the input before overwriting it.
    [[nodiscard]] virtual HRESULT TransportLogon(LPMAPISUP lpMAPISup, ULONG_PTR ulUIParam,
                                                 LPTSTR lpszProfileName, ULONG* lpulFlags,
                                                 LPMAPIERROR* lppMAPIError, LPXPLOGON* lppXPLogon) = 0;
};
using LPXPPROVIDER = IXPProvider*;

// An address book container: a container of mail users and distribution lists that resolves
// names.
struct IABContainer : public IMAPIContainer {
    // The entry identifier names the template for the kind of entry wanted, not the entry itself.
    // The object returned is not yet in the container; it appears there when its SaveChanges
    // succeeds.
    [[nodiscard]] virtual HRESULT CreateEntry(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulCreateFlags,
                                              LPMAPIPROP* lppMAPIPropEntry) = 0;
    [[nodiscard]] virtual HRESULT CopyEntries(LPENTRYLIST lpEntries, ULONG_PTR ulUIParam,
                                              LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT DeleteEntries(LPENTRYLIST lpEntries, ULONG ulFlags) = 0;
    // lpFlagList runs parallel to lpAdrList: flag i says whether entry i is unresolved, ambiguous
    // or resolved. Skip entries already marked resolved, so that several containers can be tried
    // in turn over the same two lists.
    [[nodiscard]] virtual HRESULT ResolveNames(LPSPropTagArray lpPropTagArray, ULONG ulFlags,
                                               LPADRLIST lpAdrList, LPFlagList lpFlagList) = 0;
};
using LPABCONT = IABContainer*;

// One address: nothing beyond its properties.
struct IMailUser : public IMAPIProp {};
using LPMAILUSER = IMailUser*;

// A distribution list: a container with the address book container's entry operations.
struct IDistList : public IMAPIContainer {
    // These four methods repeat those of IABContainer in the same order, but the interfaces are
    // unrelated types. A pointer to one does not convert to the other, so a change to either list
    // has to be made in both.
    [[nodiscard]] virtual HRESULT CreateEntry(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulCreateFlags,
                                              LPMAPIPROP* lppMAPIPropEntry) = 0;
    [[nodiscard]] virtual HRESULT CopyEntries(LPENTRYLIST lpEntries, ULONG_PTR ulUIParam,
                                              LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT DeleteEntries(LPENTRYLIST lpEntries, ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT ResolveNames(LPSPropTagArray lpPropTagArray, ULONG ulFlags,
                                               LPADRLIST lpAdrList, LPFlagList lpFlagList) = 0;
};
using LPDISTLIST = IDistList*;

// The address book provider's logon object.
struct IABLogon : public IUnknown {
    [[nodiscard]] virtual HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
    // The end of the session for this logon object: release the support object kept from
    // IABProvider::Logon here, since it may not be used afterwards.
    [[nodiscard]] virtual HRESULT Logoff(ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                                            ULONG ulFlags, ULONG* lpulObjType, LPUNKNOWN* lppUnk) = 0;
    [[nodiscard]] virtual HRESULT CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2,
                                                  LPENTRYID lpEntryID2, ULONG ulFlags, ULONG* lpulResult) = 0;
    [[nodiscard]] virtual HRESULT Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask,
                                         LPMAPIADVISESINK lpAdviseSink, ULONG_PTR* lpulConnection) = 0;
    [[nodiscard]] virtual HRESULT Unadvise(ULONG_PTR ulConnection) = 0;
    [[nodiscard]] virtual HRESULT OpenStatusEntry(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                                                  LPMAPISTATUS* lppEntry) = 0;
    // The owning provider's side of IMAPISupport::OpenTemplateID. lppMAPIPropNew may return
    // lpMAPIPropData itself or an object wrapping it; in both cases the caller receives a
    // reference of its own to release.
    [[nodiscard]] virtual HRESULT OpenTemplateID(ULONG cbTemplateID, LPENTRYID lpTemplateID,
                                                 ULONG ulTemplateFlags, LPMAPIPROP lpMAPIPropData,
                                                 LPCIID lpInterface, LPMAPIPROP* lppMAPIPropNew,
                                                 LPMAPIPROP lpMAPIPropSibling) = 0;
    [[nodiscard]] virtual HRESULT GetOneOffTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
    // Receives a recipient list that may mix providers. Entries whose identifier does not carry
    // this provider's UID have to be left as they are, for the provider they belong to.
    [[nodiscard]] virtual HRESULT PrepareRecips(ULONG ulFlags, LPSPropTagArray lpPropTagArray,
                                                LPADRLIST lpRecipList) = 0;
};
using LPABLOGON = IABLogon*;

// The address book library's counterpart of IMSProvider, obtained from ABPROVIDERINIT. It has no
// second logon for the spooler, nor a way to compare stores.
struct IABProvider : public IUnknown {
    [[nodiscard]] virtual HRESULT Shutdown(ULONG* lpulFlags) = 0;
    // Has no entry identifier parameter, unlike the store's Logon: what to open comes from the
    // provider's profile section, reached through lpMAPISup. An error text returned in
    // lppMAPIError must come from the MAPI allocators, because the caller frees it.
    [[nodiscard]] virtual HRESULT Logon(LPMAPISUP lpMAPISup, ULONG_PTR ulUIParam, LPTSTR lpszProfileName,
                                        ULONG ulFlags, ULONG* lpulcbSecurity, LPBYTE* lppbSecurity,
                                        LPMAPIERROR* lppMAPIError, LPABLOGON* lppABLogon) = 0;
};
using LPABPROVIDER = IABProvider*;

// ---- Entry points a provider library exports (by these names)

using MSPROVIDERINIT = HRESULT(HINSTANCE hInstance, LPMALLOC lpMalloc, LPALLOCATEBUFFER lpAllocateBuffer,
                               LPALLOCATEMORE lpAllocateMore, LPFREEBUFFER lpFreeBuffer, ULONG ulFlags,
                               ULONG ulMAPIVer, ULONG* lpulProviderVer, LPMSPROVIDER* lppMSProvider);
using XPPROVIDERINIT = HRESULT(HINSTANCE hInstance, LPMALLOC lpMalloc, LPALLOCATEBUFFER lpAllocateBuffer,
                               LPALLOCATEMORE lpAllocateMore, LPFREEBUFFER lpFreeBuffer, ULONG ulFlags,
                               ULONG ulMAPIVer, ULONG* lpulProviderVer, LPXPPROVIDER* lppXPProvider);
using ABPROVIDERINIT = HRESULT(HINSTANCE hInstance, LPMALLOC lpMalloc, LPALLOCATEBUFFER lpAllocateBuffer,
                               LPALLOCATEMORE lpAllocateMore, LPFREEBUFFER lpFreeBuffer, ULONG ulFlags,
                               ULONG ulMAPIVer, ULONG* lpulProviderVer, LPABPROVIDER* lppABProvider);
using SERVICEENTRY = HRESULT(HINSTANCE hInstance, LPMALLOC lpMalloc, LPMAPISUP lpMAPISup, ULONG_PTR ulUIParam,
                             ULONG ulFlags, ULONG ulContext, ULONG cValues, LPSPropValue lpProps,
                             LPPROVIDERADMIN lpProviderAdmin, LPMAPIERROR* lppMapiError);
