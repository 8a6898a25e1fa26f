// MAPI's object interfaces and the OLE stream interface, in the platform's method order. Our
// store objects implement them; MAPI's own objects (the local store, tables) are reached
// through them.
#pragma once

#include "platform/mapi/mapi_types.h"

// ---- OLE streams

inline constexpr DWORD STREAM_SEEK_SET = 0;
// With this origin and the next the offset is signed: -4 from the end of a 10-byte stream is
// position 6.
inline constexpr DWORD STREAM_SEEK_CUR = 1;
inline constexpr DWORD STREAM_SEEK_END = 2;

inline constexpr DWORD STATFLAG_DEFAULT = 0;
// Asks Stat to leave the name out, which spares the caller a string to free.
inline constexpr DWORD STATFLAG_NONAME = 1;
inline constexpr DWORD STGTY_STREAM = 2;
inline constexpr DWORD STGC_DEFAULT = 0;

// The access mode is a number in the low bits, not a set of flags. STGM_READ is zero, so `mode &
// STGM_READ` is never true; mask the access bits and compare.
inline constexpr DWORD STGM_READ = 0x00000000;
inline constexpr DWORD STGM_WRITE = 0x00000001;
// Not the union of the two above, which would be 1: a test for write access has to accept both 1
// and 2.
inline constexpr DWORD STGM_READWRITE = 0x00000002;
// A separate bit that is combined with one of the access modes.
inline constexpr DWORD STGM_CREATE = 0x00001000;

using LPOLESTR = WCHAR*;

// Filled by Stat. When a name is asked for, `pwcsName` is a string from the COM task allocator
// that the caller owns; it is not a MAPI block, so MAPIFreeBuffer must not be given it.
struct STATSTG {
    LPOLESTR pwcsName;
    DWORD type;
    ULARGE_INTEGER cbSize;
    FILETIME mtime;
    FILETIME ctime;
    FILETIME atime;
    DWORD grfMode;
    DWORD grfLocksSupported;
    CLSID clsid;
    DWORD grfStateBits;
    DWORD reserved;
};

// A call through these interfaces goes by position in the virtual table, with the base's methods
// first. Moving, inserting or removing a method shifts the later ones and makes callers built
// against the platform's layout reach the wrong function.
struct ISequentialStream : public IUnknown {
    // May succeed with fewer than `cb` bytes at the end of the stream, so a reading loop must go
    // by `*pcbRead` and stop at 0, not wait for an error.
    [[nodiscard]] virtual HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
    [[nodiscard]] virtual HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;
};

struct IStream : public ISequentialStream {
    // A move to before the start of the stream is an error. An offset of 0 from STREAM_SEEK_CUR is
    // the way to ask for the current position.
    [[nodiscard]] virtual HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin,
                                       ULARGE_INTEGER* plibNewPosition) = 0;
    [[nodiscard]] virtual HRESULT SetSize(ULARGE_INTEGER libNewSize) = 0;
    // Copies from this stream's current position to that of `pstm` and moves both, so a caller
    // that wants the whole stream must seek to the start first.
    [[nodiscard]] virtual HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                         ULARGE_INTEGER* pcbWritten) = 0;
    [[nodiscard]] virtual HRESULT Commit(DWORD grfCommitFlags) = 0;
    [[nodiscard]] virtual HRESULT Revert() = 0;
    [[nodiscard]] virtual HRESULT LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb,
                                             DWORD dwLockType) = 0;
    [[nodiscard]] virtual HRESULT UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb,
                                               DWORD dwLockType) = 0;
    [[nodiscard]] virtual HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) = 0;
    // The clone shares the bytes but has a position of its own, starting at this stream's present
    // one. The parameter is spelled IStream** because LPSTREAM is declared only after the struct.
    [[nodiscard]] virtual HRESULT Clone(IStream** ppstm) = 0;
};
using LPSTREAM = IStream*;

// ---- MAPI

struct IMAPIAdviseSink : public IUnknown {
    // Returns a plain ULONG without [[nodiscard]], unlike the HRESULT methods around it. The
    // notifications belong to the caller and are valid during the call only, so a sink must copy
    // what it wants to keep.
    virtual ULONG OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) = 0;
};
using LPMAPIADVISESINK = IMAPIAdviseSink*;

struct IMAPIProgress : public IUnknown {
    // `ulValue` lies between the limits from GetMin and GetMax, while the other two count items.
    // With limits 0 and 1000, item 5 of 20 is reported as 250, 5, 20.
    [[nodiscard]] virtual HRESULT Progress(ULONG ulValue, ULONG ulCount, ULONG ulTotal) = 0;
    [[nodiscard]] virtual HRESULT GetFlags(ULONG* lpulFlags) = 0;
    [[nodiscard]] virtual HRESULT GetMax(ULONG* lpulMax) = 0;
    [[nodiscard]] virtual HRESULT GetMin(ULONG* lpulMin) = 0;
    [[nodiscard]] virtual HRESULT SetLimits(ULONG* lpulMin, ULONG* lpulMax, ULONG* lpulFlags) = 0;
};
using LPMAPIPROGRESS = IMAPIProgress*;

struct IMAPITable : public IUnknown {
    [[nodiscard]] virtual HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
    // The number stored in `*lpulConnection` is what Unadvise takes; losing it leaves the sink
    // registered.
    [[nodiscard]] virtual HRESULT Advise(ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                                         ULONG_PTR* lpulConnection) = 0;
    [[nodiscard]] virtual HRESULT Unadvise(ULONG_PTR ulConnection) = 0;
    [[nodiscard]] virtual HRESULT GetStatus(ULONG* lpulTableStatus, ULONG* lpulTableType) = 0;
    // Fixes which properties QueryRows returns and in what order, so code that reads row values by
    // index depends on the array given here.
    [[nodiscard]] virtual HRESULT SetColumns(LPSPropTagArray lpPropTagArray, ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT QueryColumns(ULONG ulFlags, LPSPropTagArray* lpPropTagArray) = 0;
    [[nodiscard]] virtual HRESULT GetRowCount(ULONG ulFlags, ULONG* lpulCount) = 0;
    // The row count is signed, and a negative one moves backwards from `bkOrigin`. Near either end
    // of the table the move stops early, and `*lplRowsSought` tells how far it got.
    [[nodiscard]] virtual HRESULT SeekRow(BOOKMARK bkOrigin, LONG lRowCount, LONG* lplRowsSought) = 0;
    // Goes to a fraction of the table, so 1 and 2 mean about the middle; the denominator must not
    // be zero.
    [[nodiscard]] virtual HRESULT SeekRowApprox(ULONG ulNumerator, ULONG ulDenominator) = 0;
    [[nodiscard]] virtual HRESULT QueryPosition(ULONG* lpulRow, ULONG* lpulNumerator,
                                                ULONG* lpulDenominator) = 0;
    // Searches from `bkOrigin` and leaves the table at the row found. MAPI_E_NOT_FOUND is the
    // ordinary answer when nothing matches.
    [[nodiscard]] virtual HRESULT FindRow(LPSRestriction lpRestriction, BOOKMARK bkOrigin, ULONG ulFlags) = 0;
    // Replaces the earlier restriction rather than narrowing it further; a null pointer removes
    // it. Bookmarks do not survive the change.
    [[nodiscard]] virtual HRESULT Restrict(LPSRestriction lpRestriction, ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT CreateBookmark(BOOKMARK* lpbkPosition) = 0;
    [[nodiscard]] virtual HRESULT FreeBookmark(BOOKMARK bkPosition) = 0;
    [[nodiscard]] virtual HRESULT SortTable(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT QuerySortOrder(LPSSortOrderSet* lppSortCriteria) = 0;
    // Moves the position past the rows it returns, so repeated calls walk the table, and success
    // with zero rows marks the end. The properties of each row are a separate allocation from the
    // row set, so freeing the set alone leaks them.
    [[nodiscard]] virtual HRESULT QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) = 0;
    [[nodiscard]] virtual HRESULT Abort() = 0;
    // The rows under the heading may exceed `ulRowCount`; the remainder is reported in
    // `*lpulMoreRows` and fetched with QueryRows.
    [[nodiscard]] virtual HRESULT ExpandRow(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulRowCount,
                                            ULONG ulFlags, LPSRowSet* lppRows, ULONG* lpulMoreRows) = 0;
    [[nodiscard]] virtual HRESULT CollapseRow(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulFlags,
                                              ULONG* lpulRowCount) = 0;
    [[nodiscard]] virtual HRESULT WaitForCompletion(ULONG ulFlags, ULONG ulTimeout,
                                                    ULONG* lpulTableStatus) = 0;
    [[nodiscard]] virtual HRESULT GetCollapseState(ULONG ulFlags, ULONG cbInstanceKey, LPBYTE lpbInstanceKey,
                                                   ULONG* lpcbCollapseState, LPBYTE* lppbCollapseState) = 0;
    [[nodiscard]] virtual HRESULT SetCollapseState(ULONG ulFlags, ULONG cbCollapseState,
                                                   LPBYTE pbCollapseState, BOOKMARK* lpbkLocation) = 0;
};
using LPMAPITABLE = IMAPITable*;

// The base of stores, containers, messages and attachments below, so property code written against
// it works for each of them.
struct IMAPIProp : public IUnknown {
    [[nodiscard]] virtual HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
    // Changes to messages and attachments stay pending until this is called. An attachment is
    // saved before its message, since its changes reach storage with the message's.
    [[nodiscard]] virtual HRESULT SaveChanges(ULONG ulFlags) = 0;
    // Returns one value per requested tag, in the same order. If the second of three properties is
    // absent, the call gives MAPI_W_ERRORS_RETURNED and slot 1 has type PT_ERROR with the error as
    // its value, so the type must be checked before the value is read.
    [[nodiscard]] virtual HRESULT GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                                           LPSPropValue* lppPropArray) = 0;
    [[nodiscard]] virtual HRESULT GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) = 0;
    // The way to values too large for GetProps, usually as an IStream. The result is typed as
    // IUnknown but is the interface named by `lpiid`, so the caller casts it and releases it.
    [[nodiscard]] virtual HRESULT OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions,
                                               ULONG ulFlags, LPUNKNOWN* lppUnk) = 0;
    // Success of the call does not mean that every property was set: those refused are listed in
    // `*lppProblems`, which the caller frees. Passing null there gives up that knowledge.
    [[nodiscard]] virtual HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray,
                                           LPSPropProblemArray* lppProblems) = 0;
    [[nodiscard]] virtual HRESULT DeleteProps(LPSPropTagArray lpPropTagArray,
                                              LPSPropProblemArray* lppProblems) = 0;
    // Copies everything except what is listed, whereas CopyProps copies only what is listed.
    // `lpDestObj` is an untyped pointer, so it must really be the interface that `lpInterface`
    // names.
    [[nodiscard]] virtual HRESULT CopyTo(ULONG ciidExclude, LPCIID rgiidExclude,
                                         LPSPropTagArray lpExcludeProps, ULONG_PTR ulUIParam,
                                         LPMAPIPROGRESS lpProgress, LPCIID lpInterface, LPVOID lpDestObj,
                                         ULONG ulFlags, LPSPropProblemArray* lppProblems) = 0;
    [[nodiscard]] virtual HRESULT CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam,
                                            LPMAPIPROGRESS lpProgress, LPCIID lpInterface, LPVOID lpDestObj,
                                            ULONG ulFlags, LPSPropProblemArray* lppProblems) = 0;
    // The tag array is passed by address because it works both ways: the caller supplies tags, or
    // a null array to have the names enumerated and the tags returned.
    [[nodiscard]] virtual HRESULT GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid,
                                                  ULONG ulFlags, ULONG* lpcPropNames,
                                                  LPMAPINAMEID** lpppPropNames) = 0;
    // The tags come back without a property type, so the caller must put in the type before using
    // them with SetProps or GetProps. A name not yet mapped gets an identifier only if creation is
    // asked for in `ulFlags`.
    [[nodiscard]] virtual HRESULT GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                                                  LPSPropTagArray* lppPropTags) = 0;
};
using LPMAPIPROP = IMAPIProp*;

// Adds the two table views and the opening of children; folders inherit these.
struct IMAPIContainer : public IMAPIProp {
    [[nodiscard]] virtual HRESULT GetContentsTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
    [[nodiscard]] virtual HRESULT GetHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
    // `*lpulObjType` tells what was opened, and the pointer in `*lppUnk` has to be cast to match
    // it.
    [[nodiscard]] virtual HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                                            ULONG ulFlags, ULONG* lpulObjType, LPUNKNOWN* lppUnk) = 0;
    // Applies to search folders only; the search then goes on after the call has returned, and
    // GetSearchCriteria reports its state.
    [[nodiscard]] virtual HRESULT SetSearchCriteria(LPSRestriction lpRestriction, LPENTRYLIST lpContainerList,
                                                    ULONG ulSearchFlags) = 0;
    [[nodiscard]] virtual HRESULT GetSearchCriteria(ULONG ulFlags, LPSRestriction* lppRestriction,
                                                    LPENTRYLIST* lppContainerList,
                                                    ULONG* lpulSearchState) = 0;
};
using LPMAPICONTAINER = IMAPIContainer*;

// Adds no methods. It is a type of its own so that an attachment cannot be passed where a message
// or folder is expected.
struct IAttach : public IMAPIProp {};
using LPATTACH = IAttach*;

struct IMessage : public IMAPIProp {
    [[nodiscard]] virtual HRESULT GetAttachmentTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
    // Takes the number from the attachment table's rows, not a position in the table: after a
    // deletion the two can differ.
    [[nodiscard]] virtual HRESULT OpenAttach(ULONG ulAttachmentNum, LPCIID lpInterface, ULONG ulFlags,
                                             LPATTACH* lppAttach) = 0;
    [[nodiscard]] virtual HRESULT CreateAttach(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulAttachmentNum,
                                               LPATTACH* lppAttach) = 0;
    [[nodiscard]] virtual HRESULT DeleteAttach(ULONG ulAttachmentNum, ULONG_PTR ulUIParam,
                                               LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT GetRecipientTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
    // The flags choose between adding, changing and removing; with 0 the list given replaces all
    // present recipients. The result becomes permanent with SaveChanges.
    [[nodiscard]] virtual HRESULT ModifyRecipients(ULONG ulFlags, LPADRLIST lpMods) = 0;
    // Saves the message as part of submitting it, so no SaveChanges is needed before.
    [[nodiscard]] virtual HRESULT SubmitMessage(ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT SetReadFlag(ULONG ulFlags) = 0;
};
using LPMESSAGE = IMessage*;

struct IMAPIFolder : public IMAPIContainer {
    // The new message does not appear in the folder until its own SaveChanges is called; releasing
    // it before that discards it.
    [[nodiscard]] virtual HRESULT CreateMessage(LPCIID lpInterface, ULONG ulFlags, LPMESSAGE* lppMessage) = 0;
    // The flags decide whether the messages are moved or copied. Some may fail while others
    // succeed, which gives MAPI_W_PARTIAL_COMPLETION.
    [[nodiscard]] virtual HRESULT CopyMessages(LPENTRYLIST lpMsgList, LPCIID lpInterface, LPVOID lpDestFolder,
                                               ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                                               ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT DeleteMessages(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam,
                                                 LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
    // The two strings are typed LPTSTR, but `ulFlags` says whether they are 8-bit or UTF-16; text
    // and flag must agree. The same holds for the other LPTSTR parameters below.
    [[nodiscard]] virtual HRESULT CreateFolder(ULONG ulFolderType, LPTSTR lpszFolderName,
                                               LPTSTR lpszFolderComment, LPCIID lpInterface, ULONG ulFlags,
                                               IMAPIFolder** lppFolder) = 0;
    [[nodiscard]] virtual HRESULT CopyFolder(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                                             LPVOID lpDestFolder, LPTSTR lpszNewFolderName,
                                             ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                                             ULONG ulFlags) = 0;
    // Without the flags that allow it, a folder that still has messages or subfolders is refused
    // with MAPI_E_HAS_MESSAGES or MAPI_E_HAS_FOLDERS.
    [[nodiscard]] virtual HRESULT DeleteFolder(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG_PTR ulUIParam,
                                               LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT SetReadFlags(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam,
                                               LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT GetMessageStatus(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags,
                                                   ULONG* lpulMessageStatus) = 0;
    // Only the bits in the mask change: an old status of 5 with new status 2 and mask 3 becomes 6,
    // and `*lpulOldStatus` receives 5.
    [[nodiscard]] virtual HRESULT SetMessageStatus(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulNewStatus,
                                                   ULONG ulNewStatusMask, ULONG* lpulOldStatus) = 0;
    [[nodiscard]] virtual HRESULT SaveContentsSort(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) = 0;
    // Removes the contents and keeps the folder itself.
    [[nodiscard]] virtual HRESULT EmptyFolder(ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                                              ULONG ulFlags) = 0;
};
using LPMAPIFOLDER = IMAPIFolder*;

// Derives from IMAPIProp and not from IMAPIContainer, so a store pointer cannot stand in for a
// folder even though both have an OpenEntry.
struct IMsgStore : public IMAPIProp {
    // An empty entry identifier registers for the whole store, otherwise for the one object.
    [[nodiscard]] virtual HRESULT Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask,
                                         LPMAPIADVISESINK lpAdviseSink, ULONG_PTR* lpulConnection) = 0;
    [[nodiscard]] virtual HRESULT Unadvise(ULONG_PTR ulConnection) = 0;
    // Needed because one object can have identifiers with different bytes, so a memory comparison
    // may miss a match. The answer is in `*lpulResult`; the HRESULT only says whether the
    // comparison could be made.
    [[nodiscard]] virtual HRESULT CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2,
                                                  LPENTRYID lpEntryID2, ULONG ulFlags, ULONG* lpulResult) = 0;
    [[nodiscard]] virtual HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                                            ULONG ulFlags, ULONG* lpulObjType, LPUNKNOWN* lppUnk) = 0;
    [[nodiscard]] virtual HRESULT SetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG cbEntryID,
                                                   LPENTRYID lpEntryID) = 0;
    // Falls back to shorter prefixes of the message class: with a folder set for IPM.Note alone,
    // IPM.Note.Custom finds that one, and `*lppszExplicitClass` names the class that matched.
    [[nodiscard]] virtual HRESULT GetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG* lpcbEntryID,
                                                   LPENTRYID* lppEntryID, LPTSTR* lppszExplicitClass) = 0;
    [[nodiscard]] virtual HRESULT GetReceiveFolderTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
    [[nodiscard]] virtual HRESULT StoreLogoff(ULONG* lpulFlags) = 0;
    [[nodiscard]] virtual HRESULT AbortSubmit(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags) = 0;
    [[nodiscard]] virtual HRESULT GetOutgoingQueue(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
    [[nodiscard]] virtual HRESULT SetLockState(LPMESSAGE lpMessage, ULONG ulLockState) = 0;
    [[nodiscard]] virtual HRESULT FinishedMsg(ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) = 0;
    [[nodiscard]] virtual HRESULT NotifyNewMail(LPNOTIFICATION lpNotification) = 0;
};
using LPMDB = IMsgStore*;
