// The tables the wrapper store hands to the client. Both wrappers forward every IMAPITable call
// to the table they wrap and translate between what the client sees and what the table holds:
//
// - CMAPITableWrapper over a table of the local store: the message flags the client sees live in
//   PR_WRAPPED_MESSAGE_FLAGS, shown under PR_MESSAGE_FLAGS (and PR_MESSAGE_FLAGS asked for in a
//   column set, sort order or restriction reaches the local table as the wrapped flags); store
//   identity columns show the wrapper store; PR_ACCESS and PR_ACCESS_LEVEL follow the owner's
//   access rights; a body search also finds attachment names. A table of associated messages
//   passes tags and rows as they are.
// - CVynMAPITableWrapper over a server table (the outgoing queue): named-property tags and entry
//   IDs translated between the server's and the offline forms.
//
// Notifications registered through Advise pass through a sink wrapper (advise_sink_wrapper.h).
// Column and sort sets above 1024 entries are refused (MAPI_E_TOO_COMPLEX) without calling the
// wrapped table; the local wrapper's copies live in fixed buffers. Values whose replacement bytes
// cannot be allocated become error values; the call still succeeds.
//
// Threading: a table wrapper keeps no state that changes after construction beyond its last-error
// source (atomic); every call but QueryInterface, AddRef and Release is bracketed on the profile.
#pragma once

#include "mapi/protocol/runtime/generic_wrapper.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class CMsgStoreWrapper;

// More columns or sort keys than this are refused.
inline constexpr ULONG kTableWrapperSetLimit = 1024;

// What both table wrappers share: the forwarding, the references and the bracket.
class TableWrapperBase : public IMAPITable, public GenericWrapper {
public:
    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    [[nodiscard]] HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) override;
    [[nodiscard]] HRESULT Unadvise(ULONG_PTR ulConnection) override;
    [[nodiscard]] HRESULT GetStatus(ULONG* lpulTableStatus, ULONG* lpulTableType) override;
    [[nodiscard]] HRESULT GetRowCount(ULONG ulFlags, ULONG* lpulCount) override;
    [[nodiscard]] HRESULT SeekRow(BOOKMARK bkOrigin, LONG lRowCount, LONG* lplRowsSought) override;
    [[nodiscard]] HRESULT SeekRowApprox(ULONG ulNumerator, ULONG ulDenominator) override;
    [[nodiscard]] HRESULT QueryPosition(ULONG* lpulRow, ULONG* lpulNumerator,
                                        ULONG* lpulDenominator) override;
    [[nodiscard]] HRESULT CreateBookmark(BOOKMARK* lpbkPosition) override;
    [[nodiscard]] HRESULT FreeBookmark(BOOKMARK bkPosition) override;
    [[nodiscard]] HRESULT Abort() override;
    [[nodiscard]] HRESULT CollapseRow(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulFlags,
                                      ULONG* lpulRowCount) override;
    [[nodiscard]] HRESULT WaitForCompletion(ULONG ulFlags, ULONG ulTimeout, ULONG* lpulTableStatus) override;
    [[nodiscard]] HRESULT GetCollapseState(ULONG ulFlags, ULONG cbInstanceKey, LPBYTE lpbInstanceKey,
                                           ULONG* lpcbCollapseState, LPBYTE* lppbCollapseState) override;
    [[nodiscard]] HRESULT SetCollapseState(ULONG ulFlags, ULONG cbCollapseState, LPBYTE pbCollapseState,
                                           BOOKMARK* lpbkLocation) override;

    LPMAPITABLE Inner() const { return inner_; }
    CMsgStoreWrapper* StoreWrapper() const { return store_; }
    GenericWrapper* Owner() const { return owner_; }

protected:
    // Takes over the caller's reference on `inner`; a reference on the store wrapper and a wrapper
    // reference on `owner` (the store wrapper's own part when null).
    TableWrapperBase(LPMAPITABLE inner, CMsgStoreWrapper* storeWrapper, GenericWrapper* owner,
                     ErrorSource innerSource);
    ~TableWrapperBase() override;
    ProfileContext* Context() const;
    // The source GetLastError asks for the wrapped table's failures.
    const ErrorSource innerSource_;
    LPMAPITABLE inner_;
    CMsgStoreWrapper* store_;
    GenericWrapper* owner_;
    // The owner's short identifier for log lines.
    std::uint32_t ownerId_ = 0;
};

class CMAPITableWrapper final : public TableWrapperBase {
public:
    // One reference, the caller's; null when out of memory (the inner table is then released).
    // When not associated, the inner table's current columns read the wrapped flags from now on.
    static CMAPITableWrapper* Create(LPMAPITABLE inner, bool associated, ULONG accessRights,
                                     CMsgStoreWrapper* storeWrapper, GenericWrapper* owner);

    [[nodiscard]] HRESULT Advise(ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                                 ULONG_PTR* lpulConnection) override;
    [[nodiscard]] HRESULT SetColumns(LPSPropTagArray lpPropTagArray, ULONG ulFlags) override;
    [[nodiscard]] HRESULT QueryColumns(ULONG ulFlags, LPSPropTagArray* lpPropTagArray) override;
    [[nodiscard]] HRESULT FindRow(LPSRestriction lpRestriction, BOOKMARK bkOrigin, ULONG ulFlags) override;
    [[nodiscard]] HRESULT Restrict(LPSRestriction lpRestriction, ULONG ulFlags) override;
    [[nodiscard]] HRESULT SortTable(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) override;
    [[nodiscard]] HRESULT QuerySortOrder(LPSSortOrderSet* lppSortCriteria) override;
    [[nodiscard]] HRESULT QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) override;
    [[nodiscard]] HRESULT ExpandRow(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulRowCount,
                                    ULONG ulFlags, LPSRowSet* lppRows, ULONG* lpulMoreRows) override;

    bool Associated() const { return associated_; }
    ULONG AccessRights() const { return access_; }

private:
    CMAPITableWrapper(LPMAPITABLE inner, bool associated, ULONG accessRights, CMsgStoreWrapper* storeWrapper,
                      GenericWrapper* owner);
    HRESULT SwapColumns();
    HRESULT WrapRestriction(LPSRestriction restriction, LPSRestriction* wrapped, bool* needed);
    void RewriteRows(LPSRowSet rows);

    const bool associated_;
    const ULONG access_;
};

class CVynMAPITableWrapper final : public TableWrapperBase {
public:
    // One reference, the caller's; null when out of memory (the inner table is then released).
    static CVynMAPITableWrapper* Create(LPMAPITABLE inner, CMsgStoreWrapper* storeWrapper,
                                        GenericWrapper* owner);

    [[nodiscard]] HRESULT Advise(ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                                 ULONG_PTR* lpulConnection) override;
    [[nodiscard]] HRESULT SetColumns(LPSPropTagArray lpPropTagArray, ULONG ulFlags) override;
    [[nodiscard]] HRESULT QueryColumns(ULONG ulFlags, LPSPropTagArray* lpPropTagArray) override;
    [[nodiscard]] HRESULT FindRow(LPSRestriction lpRestriction, BOOKMARK bkOrigin, ULONG ulFlags) override;
    [[nodiscard]] HRESULT Restrict(LPSRestriction lpRestriction, ULONG ulFlags) override;
    [[nodiscard]] HRESULT SortTable(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) override;
    [[nodiscard]] HRESULT QuerySortOrder(LPSSortOrderSet* lppSortCriteria) override;
    [[nodiscard]] HRESULT QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) override;
    [[nodiscard]] HRESULT ExpandRow(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulRowCount,
                                    ULONG ulFlags, LPSRowSet* lppRows, ULONG* lpulMoreRows) override;

private:
    using TableWrapperBase::TableWrapperBase;
    void RewriteRows(LPSRowSet rows);
};

}  // namespace sorvan
