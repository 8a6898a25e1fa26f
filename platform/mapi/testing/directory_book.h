// Test support: an address book over prop objects, for the convertors of messages.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "platform/mapi/com_object.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/provider_interfaces.h"

namespace mapi::test {

// An address book whose entries are prop objects (of a test's store, or made with CreateIProp),
// found by entry identifier. Entries are added before the book is shared; OpenEntry may then be
// called from several threads at once (the entries' own objects must allow that).
class DirectoryBook final : public mapi::ComObject<IAddrBook, IID_IAddrBook> {
public:
    // Stores the raw pointer without AddRef, and the book never releases it, so the caller must
    // keep the entry alive for as long as the book may hand it out. Adding an identifier twice
    // keeps both pairs, but OpenEntry finds only the first.
    void Add(const std::string& entryId, IMAPIProp* entry) { entries_.emplace_back(entryId, entry); }
    // Counts calls to OpenEntry, not entries found: one hit and two misses give 3.
    int Opened() const { return opened_.load(); }

    // The requested interface and the flags are ignored: the caller gets the stored IMAPIProp
    // itself as an IUnknown. Both output pointers must be valid, since a hit writes through them
    // unchecked.
    HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID, ULONG, ULONG* lpulObjType,
                      LPUNKNOWN* lppUnk) override {
        // Counted before the search, so a lookup that ends in MAPI_E_NOT_FOUND is included.
        ++opened_;
        // An entry identifier is binary, so its length comes from cbEntryID and zero bytes inside
        // it count. The three bytes 41 00 42 do not match an entry added as "A"; an identifier
        // with zero bytes must reach Add as a string built with an explicit length.
        const std::string wanted(reinterpret_cast<const char*>(lpEntryID), cbEntryID);
        for (const auto& [id, entry] : entries_) {
            if (id == wanted) {
                // This reference belongs to the caller, who must Release it; without it, that
                // Release would use up a reference the book's user still relies on.
                entry->AddRef();
                *lppUnk = entry;
                *lpulObjType = MAPI_MAILUSER;
                return S_OK;
            }
        }
        // The outputs are left untouched on a miss, so callers must test the result before reading
        // them.
        return MAPI_E_NOT_FOUND;
    }
    // From here on, each override just returns E_NOTIMPL, leaving its outputs unset and the count
    // unchanged.
    HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR*) override { return E_NOTIMPL; }
    HRESULT SaveChanges(ULONG) override { return E_NOTIMPL; }
    HRESULT GetProps(LPSPropTagArray, ULONG, ULONG*, LPSPropValue*) override { return E_NOTIMPL; }
    HRESULT GetPropList(ULONG, LPSPropTagArray*) override { return E_NOTIMPL; }
    HRESULT OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN*) override { return E_NOTIMPL; }
    HRESULT SetProps(ULONG, LPSPropValue, LPSPropProblemArray*) override { return E_NOTIMPL; }
    HRESULT DeleteProps(LPSPropTagArray, LPSPropProblemArray*) override { return E_NOTIMPL; }
    HRESULT CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                   LPSPropProblemArray*) override {
        return E_NOTIMPL;
    }
    HRESULT CopyProps(LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                      LPSPropProblemArray*) override {
        return E_NOTIMPL;
    }
    HRESULT GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG*, LPMAPINAMEID**) override {
        return E_NOTIMPL;
    }
    HRESULT GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG, LPSPropTagArray*) override { return E_NOTIMPL; }
    HRESULT CompareEntryIDs(ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK, ULONG_PTR*) override { return E_NOTIMPL; }
    HRESULT Unadvise(ULONG_PTR) override { return E_NOTIMPL; }
    HRESULT CreateOneOff(LPTSTR, LPTSTR, LPTSTR, ULONG, ULONG*, LPENTRYID*) override { return E_NOTIMPL; }
    HRESULT NewEntry(ULONG_PTR, ULONG, ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG*, LPENTRYID*) override {
        return E_NOTIMPL;
    }
    HRESULT ResolveName(ULONG_PTR, ULONG, LPTSTR, LPADRLIST) override { return E_NOTIMPL; }
    HRESULT Address(ULONG_PTR*, LPADRPARM, LPADRLIST*) override { return E_NOTIMPL; }
    HRESULT Details(ULONG_PTR*, LPFNDISMISS, LPVOID, ULONG, LPENTRYID, LPFNBUTTON, LPVOID, LPTSTR,
                    ULONG) override {
        return E_NOTIMPL;
    }
    HRESULT RecipOptions(ULONG_PTR, ULONG, LPADRENTRY) override { return E_NOTIMPL; }
    HRESULT QueryDefaultRecipOpt(LPTSTR, ULONG, ULONG*, LPSPropValue*) override { return E_NOTIMPL; }
    HRESULT GetPAB(ULONG*, LPENTRYID*) override { return E_NOTIMPL; }
    HRESULT SetPAB(ULONG, LPENTRYID) override { return E_NOTIMPL; }
    HRESULT GetDefaultDir(ULONG*, LPENTRYID*) override { return E_NOTIMPL; }
    HRESULT SetDefaultDir(ULONG, LPENTRYID) override { return E_NOTIMPL; }
    HRESULT GetSearchPath(ULONG, LPSRowSet*) override { return E_NOTIMPL; }
    HRESULT SetSearchPath(ULONG, LPSRowSet) override { return E_NOTIMPL; }
    HRESULT PrepareRecips(ULONG, LPSPropTagArray, LPADRLIST) override { return E_NOTIMPL; }

private:
    // Searched from the front without a lock; an Add during a search could reallocate the vector
    // under the loop.
    std::vector<std::pair<std::string, IMAPIProp*>> entries_;
    // Atomic because concurrent OpenEntry calls all increment it.
    std::atomic<int> opened_{0};
};

}  // namespace mapi::test
