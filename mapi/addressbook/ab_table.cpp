/*
 * Wraps a MAPI table and passes its calls to the view underneath, changing only one kind of
 * restriction. Restrict turns a name-resolution request (PR_ANR) into a substring search on the
 * display name, using the first word that NextUpperToken cuts out of the text. The advise sink is
 * separate from that path: it sorts incoming table notifications and passes the accepted ones to
 * the callbacks in its target.
 */
#include "mapi/addressbook/ab_table.h"

#include <new>

#include "mapi/values/text_conversion.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/string_compare.h"

namespace sorvan {

// Cuts the next word out of the buffer in place, so the buffer must be writable and terminated.
// Characters 1 to 32 separate words. With " ann lee" the first call returns "ANN" and leaves the
// cursor on "lee"; the second returns "LEE" and sets the cursor to null; a third returns null.
// After a trailing blank, as in "ann ", the second call returns an empty word, not null.
WCHAR* NextUpperToken(WCHAR** cursor) {
    if (cursor == nullptr || *cursor == nullptr) {
        return nullptr;
    }
    WCHAR* at = *cursor;
    while (*at >= 1 && *at <= 32) {
        ++at;
    }
    WCHAR* word = at;
    while (*at >= 33) {
        ++at;
    }
    // At the end of the text the cursor becomes null, because stepping on would pass the
    // terminator.
    if (*at == 0) {
        *cursor = nullptr;
    } else {
        *at = 0;
        *cursor = at + 1;
    }
    // CharUpperW changes the word where it stands and returns the same pointer, so nothing needs
    // freeing.
    return CharUpperW(word);
}

// Builds a restriction that points into the object itself: restriction_ refers to display_, which
// refers to a word inside text_. The pointers hold only while the object stays in place and text_
// is left alone.
FirstWordSearch::FirstWordSearch(std::u16string text) : text_(std::move(text)) {
    if (text_.size() > kNameLimit) {
        text_.resize(kNameLimit);
    }
    WCHAR* cursor = text_.data();
    display_.ulPropTag = PR_DISPLAY_NAME_W;
    // Only the first word is searched for, so "ann lee" matches on "ANN". Empty or blank text
    // yields an empty word, not null, since the cursor starts out non-null.
    display_.Value.lpszW = NextUpperToken(&cursor);
    restriction_.rt = RES_CONTENT;
    restriction_.res.resContent.ulFuzzyLevel = FL_SUBSTRING | FL_IGNORECASE;
    restriction_.res.resContent.ulPropTag = PR_DISPLAY_NAME_W;
    restriction_.res.resContent.lpProp = &display_;
}

// Gives back the table's reference on the view. Only here is a null view tolerated; the forwarding
// methods use view_ unchecked.
CABTable::~CABTable() {
    if (view_ != nullptr) {
        view_->Release();
    }
}

HRESULT CABTable::Restrict(LPSRestriction lpRestriction, ULONG ulFlags) {
    // Comparing property ids without their types catches both the 8-bit and the wide form of
    // PR_ANR. A null restriction, another property or a PR_ANR nested inside a compound
    // restriction goes to the view unchanged.
    if (lpRestriction == nullptr || lpRestriction->rt != RES_PROPERTY ||
        PROP_ID(lpRestriction->res.resProperty.ulPropTag) != PROP_ID(PR_ANR_W)) {
        return view_->Restrict(lpRestriction, ulFlags);
    }
    const SPropValue* value = lpRestriction->res.resProperty.lpProp;
    std::u16string text;
    if (value == nullptr) {
        return E_INVALIDARG;
    }
    // The type comes from the value's own tag, not from the restriction's, because it tells which
    // union member holds the text.
    if (PROP_TYPE(value->ulPropTag) == PT_STRING8) {
        // An 8-bit text is widened rather than misread as UTF-16.
        if (value->Value.lpszA == nullptr) {
            return E_INVALIDARG;
        }
        // The length is capped before copying, so no more than kNameLimit bytes of the caller's
        // text are read, and the copy is always terminated.
        const std::string narrow(value->Value.lpszA, strnlen(value->Value.lpszA, kNameLimit));
        SPropValue limited{};
        limited.ulPropTag = value->ulPropTag;
        limited.Value.lpszA = const_cast<char*>(narrow.c_str());
        // A text that does not convert searches for the empty word.
        static_cast<void>(StringValueToWide(limited, &text));
    } else {
        if (value->Value.lpszW == nullptr) {
            return E_INVALIDARG;
        }
        const WCHAR* wide = value->Value.lpszW;
        std::size_t length = 0;
        // The limit is tested first, so the character at index kNameLimit is never read.
        while (length < kNameLimit && wide[length] != 0) {
            ++length;
        }
        text.assign(wide, length);
    }
    FirstWordSearch search(std::move(text));
    // The search object lives on this stack frame, so the restriction's pointers are good only
    // until this call returns.
    return view_->Restrict(search.Restriction(), ulFlags);
}

HRESULT CABTable::GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) {
    return view_->GetLastError(hResult, ulFlags, lppMAPIError);
}
// The sink is registered with the view directly, and the connection number is the view's own,
// which is why Unadvise can pass it on untouched.
HRESULT CABTable::Advise(ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink, ULONG_PTR* lpulConnection) {
    return view_->Advise(ulEventMask, lpAdviseSink, lpulConnection);
}
HRESULT CABTable::Unadvise(ULONG_PTR ulConnection) {
    return view_->Unadvise(ulConnection);
}
HRESULT CABTable::GetStatus(ULONG* lpulTableStatus, ULONG* lpulTableType) {
    return view_->GetStatus(lpulTableStatus, lpulTableType);
}
HRESULT CABTable::SetColumns(LPSPropTagArray lpPropTagArray, ULONG ulFlags) {
    return view_->SetColumns(lpPropTagArray, ulFlags);
}
HRESULT CABTable::QueryColumns(ULONG ulFlags, LPSPropTagArray* lpPropTagArray) {
    return view_->QueryColumns(ulFlags, lpPropTagArray);
}
HRESULT CABTable::GetRowCount(ULONG ulFlags, ULONG* lpulCount) {
    return view_->GetRowCount(ulFlags, lpulCount);
}
HRESULT CABTable::SeekRow(BOOKMARK bkOrigin, LONG lRowCount, LONG* lplRowsSought) {
    return view_->SeekRow(bkOrigin, lRowCount, lplRowsSought);
}
HRESULT CABTable::SeekRowApprox(ULONG ulNumerator, ULONG ulDenominator) {
    return view_->SeekRowApprox(ulNumerator, ulDenominator);
}
HRESULT CABTable::QueryPosition(ULONG* lpulRow, ULONG* lpulNumerator, ULONG* lpulDenominator) {
    return view_->QueryPosition(lpulRow, lpulNumerator, lpulDenominator);
}
// Unlike Restrict, this does no PR_ANR rewriting; the view gets the restriction as given.
HRESULT CABTable::FindRow(LPSRestriction lpRestriction, BOOKMARK bkOrigin, ULONG ulFlags) {
    return view_->FindRow(lpRestriction, bkOrigin, ulFlags);
}
HRESULT CABTable::CreateBookmark(BOOKMARK* lpbkPosition) {
    return view_->CreateBookmark(lpbkPosition);
}
HRESULT CABTable::FreeBookmark(BOOKMARK bkPosition) {
    return view_->FreeBookmark(bkPosition);
}
HRESULT CABTable::SortTable(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) {
    return view_->SortTable(lpSortCriteria, ulFlags);
}
HRESULT CABTable::QuerySortOrder(LPSSortOrderSet* lppSortCriteria) {
    return view_->QuerySortOrder(lppSortCriteria);
}
HRESULT CABTable::QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) {
    return view_->QueryRows(lRowCount, ulFlags, lppRows);
}
HRESULT CABTable::Abort() {
    return view_->Abort();
}
HRESULT CABTable::ExpandRow(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulRowCount, ULONG ulFlags,
                            LPSRowSet* lppRows, ULONG* lpulMoreRows) {
    return view_->ExpandRow(cbInstanceKey, pbInstanceKey, ulRowCount, ulFlags, lppRows, lpulMoreRows);
}
HRESULT CABTable::CollapseRow(ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulFlags, ULONG* lpulRowCount) {
    return view_->CollapseRow(cbInstanceKey, pbInstanceKey, ulFlags, lpulRowCount);
}
HRESULT CABTable::WaitForCompletion(ULONG ulFlags, ULONG ulTimeout, ULONG* lpulTableStatus) {
    return view_->WaitForCompletion(ulFlags, ulTimeout, lpulTableStatus);
}
HRESULT CABTable::GetCollapseState(ULONG ulFlags, ULONG cbInstanceKey, LPBYTE lpbInstanceKey,
                                   ULONG* lpcbCollapseState, LPBYTE* lppbCollapseState) {
    return view_->GetCollapseState(ulFlags, cbInstanceKey, lpbInstanceKey, lpcbCollapseState,
                                   lppbCollapseState);
}
HRESULT CABTable::SetCollapseState(ULONG ulFlags, ULONG cbCollapseState, LPBYTE pbCollapseState,
                                   BOOKMARK* lpbkLocation) {
    return view_->SetCollapseState(ulFlags, cbCollapseState, pbCollapseState, lpbkLocation);
}

// Handles a batch in order and returns the last result set by an event. Object created, deleted
// and modified events are skipped and leave that result as it was; an empty batch gives S_OK.
ULONG CTblAdviseSink::OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) {
    if (lpNotifications == nullptr) {
        return static_cast<ULONG>(E_INVALIDARG);
    }
    HRESULT result = S_OK;
    for (ULONG i = 0; i < cNotif; ++i) {
        NOTIFICATION& n = lpNotifications[i];
        if (n.ulEventType == fnevObjectCreated || n.ulEventType == fnevObjectDeleted ||
            n.ulEventType == fnevObjectModified) {
            continue;
        }
        if (n.ulEventType != fnevTableModified) {
            result = MAPI_E_NO_SUPPORT;
            continue;
        }
        const ULONG event = n.info.tab.ulTableEvent;
        // An added row triggers notifyModified first and then falls through to modifyRow, while
        // changed and modified events go straight to modifyRow.
        if (event == TABLE_ROW_ADDED) {
            if (target_.notifyModified) {
                target_.notifyModified();
            }
        } else if (event != TABLE_CHANGED && event != TABLE_ROW_MODIFIED) {
            result = MAPI_E_NO_SUPPORT;
            continue;
        }
        // Either callback may be unset. Without modifyRow an accepted event leaves the result
        // unchanged.
        if (target_.modifyRow) {
            result = target_.modifyRow(&n.info.tab.row);
        }
    }
    return static_cast<ULONG>(result);
}

}  // namespace sorvan
