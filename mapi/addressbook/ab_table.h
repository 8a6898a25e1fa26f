// The address book's table views and table sink: CABTable hands every call to the view it wraps
// except Restrict, where an ambiguous-name restriction (PR_ANR), which table data cannot evaluate,
// becomes a case-blind substring search of the display name for the text's first word.
// CTblAdviseSink mirrors changed rows into its container's contents.
#pragma once

#include <functional>
#include <string>

#include "platform/mapi/com.h"
#include "platform/mapi/com_object.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/provider_interfaces.h"

namespace sorvan {

// The ambiguous-name property a table restriction may name.
inline constexpr ULONG PR_ANR_W = 0x360C001F;

// The next word of `*cursor`, upper-cased in place: characters 1 to 32 skipped, the word ends at
// the first character below 33. A word ended by the terminator (or a text of blanks) leaves the
// cursor null; otherwise the ending character becomes a terminator and the cursor moves past it.
// Null for a null cursor.
WCHAR* NextUpperToken(WCHAR** cursor);

// The longest name text a search reads, in characters (a MAX_PATH buffer with its terminator).
inline constexpr std::size_t kNameLimit = 259;

// How the address book looks a name up: a case-blind substring search (RES_CONTENT FL_SUBSTRING |
// FL_IGNORECASE) of PR_DISPLAY_NAME_W for the first word of `text` (NextUpperToken, over its first
// kNameLimit characters). The restriction points into the object.
class FirstWordSearch {
public:
    explicit FirstWordSearch(std::u16string text);
    FirstWordSearch(const FirstWordSearch&) = delete;
    FirstWordSearch& operator=(const FirstWordSearch&) = delete;

    SRestriction* Restriction() { return &restriction_; }

private:
    std::u16string text_;
    SPropValue display_{};
    SRestriction restriction_{};
};

class CABTable final : public mapi::ComObject<IMAPITable, IID_IMAPITable> {
public:
    // Takes over the caller's reference of `view`; count 1.
    explicit CABTable(LPMAPITABLE view) : view_(view) {}
    CABTable(const CABTable&) = delete;
    CABTable& operator=(const CABTable&) = delete;

    [[nodiscard]] HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) override;
    [[nodiscard]] HRESULT Advise(ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                                 ULONG_PTR* lpulConnection) override;
    [[nodiscard]] HRESULT Unadvise(ULONG_PTR ulConnection) override;
    [[nodiscard]] HRESULT GetStatus(ULONG* lpulTableStatus, ULONG* lpulTableType) override;
    [[nodiscard]] HRESULT SetColumns(LPSPropTagArray lpPropTagArray, ULONG ulFlags) override;
    [[nodiscard]] HRESULT QueryColumns(ULONG ulFlags, LPSPropTagArray* lpPropTagArray) override;
    [[nodiscard]] HRESULT GetRowCount(ULONG ulFlags, ULONG* lpulCount) override;
    [[nodiscard]] HRESULT SeekRow(BOOKMARK bkOrigin, LONG lRowCount, LONG* lplRowsSought) override;
    [[nodiscard]] HRESULT SeekRowApprox(ULONG ulNumerator, ULONG ulDenominator) override;
    [[nodiscard]] HRESULT QueryPosition(ULONG* lpulRow, ULONG* lpulNumerator,
                                        ULONG* lpulDenominator) override;
    [[nodiscard]] HRESULT FindRow(LPSRestriction lpRestriction, BOOKMARK bkOrigin, ULONG ulFlags) override;
    // PR_ANR (any type, any relation) becomes RES_CONTENT FL_SUBSTRING | FL_IGNORECASE on
    // PR_DISPLAY_NAME_W with the first word of its text (at most 259 characters read);
    // E_INVALIDARG when the text is missing. Everything else reaches the view unchanged.
    [[nodiscard]] HRESULT Restrict(LPSRestriction lpRestriction, ULONG ulFlags) override;
    [[nodiscard]] HRESULT CreateBookmark(BOOKMARK* lpbkPosition) override;
    [[nodiscard]] HRESULT FreeBookmark(BOOKMARK bkPosition) override;
    [[nodiscard]] HRESULT SortTable(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) override;
    [[nodiscard]] HRESULT QuerySortOrder(LPSSortOrderSet* lppSortCriteria) override;
    [[nodiscard]] HRESULT QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) override;
    [[nodiscard]] HRESULT Abort() override;
    [[nodiscard]] HRESULT ExpandRow(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulRowCount,
                                    ULONG ulFlags, LPSRowSet* lppRows, ULONG* lpulMoreRows) override;
    [[nodiscard]] HRESULT CollapseRow(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulFlags,
                                      ULONG* lpulRowCount) override;
    [[nodiscard]] HRESULT WaitForCompletion(ULONG ulFlags, ULONG ulTimeout, ULONG* lpulTableStatus) override;
    [[nodiscard]] HRESULT GetCollapseState(ULONG ulFlags, ULONG cbInstanceKey, LPBYTE lpbInstanceKey,
                                           ULONG* lpcbCollapseState, LPBYTE* lppbCollapseState) override;
    [[nodiscard]] HRESULT SetCollapseState(ULONG ulFlags, ULONG cbCollapseState, LPBYTE pbCollapseState,
                                           BOOKMARK* lpbkLocation) override;

private:
    ~CABTable() override;

    LPMAPITABLE view_;
};

// The table sink of one container. What it needs of the container is given as two calls, so that
// it holds no reference (the container owns the sink).
class CTblAdviseSink final : public mapi::ComObject<IMAPIAdviseSink, IID_IMAPIAdviseSink> {
public:
    struct Target {
        // Writes one row into the container's contents table data; S_OK when it holds none.
        std::function<HRESULT(LPSRow row)> modifyRow;
        // Tells the container's watchers that it changed (fnevObjectModified).
        std::function<void()> notifyModified;
    };
    explicit CTblAdviseSink(Target target) : target_(std::move(target)) {}
    CTblAdviseSink(const CTblAdviseSink&) = delete;
    CTblAdviseSink& operator=(const CTblAdviseSink&) = delete;

    // Object events are ignored; TABLE_CHANGED and TABLE_ROW_MODIFIED write the row (their
    // result is the call's), TABLE_ROW_ADDED first tells the container's watchers; any other
    // table event or event type makes the result MAPI_E_NO_SUPPORT. E_INVALIDARG for no array.
    ULONG OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) override;

private:
    ~CTblAdviseSink() override = default;

    Target target_;
};

}  // namespace sorvan
