/*
 * Serves people's free/busy times through COM objects. LoadFreeBusyData looks up each person's
 * mail address in the address book, builds a FreeBusyCache for it and returns a data object; that
 * object keeps one enumerator, loads a range into it and hands out clones. A load runs the cache's
 * blocks through merging, gap filling and a one-minute shift of touching starts, so the caller
 * sees the range covered by free and busy stretches. Data object and enumerator each have a mutex,
 * taken in that order. Every object keeps the class table locked while it lives, and objects made
 * by the class factories have no cache.
 */
#include "mapi/freebusy/freebusy_com.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "mapi/offline/msg_store_wrapper.h"
#include "platform/mapi/com_object.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// FILETIME counts steps of 100 nanoseconds: 10,000,000 a second, times 60.
constexpr std::uint64_t kTicksPerMinute = 600000000;
// A year of minutes: the span around now of the cache file a new data object refreshes.
constexpr std::int64_t kYearMinutes = 525600;

// The table is locked while the object lives.
class TableLock {
public:
    explicit TableLock(com::ClassTable& table) : table_(table) { table_.Lock(); }
    ~TableLock() { table_.Unlock(); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
    com::ClassTable& Table() const { return table_; }

private:
    com::ClassTable& table_;
};

// The blocks' starts (in start order) moved one minute on where they meet the blocks before them:
// `prev` is the latest end of the blocks that start earlier, one minute before the range at
// first. Blocks that start together are measured against the same `prev`, so they move together
// and stay in order.
void BoundaryStep(std::vector<FreeBusyBlock>* blocks, std::int32_t from) {
    // Held in 64 bits so that one less than the smallest `from` still fits. Starting one minute
    // early means a block that starts at `from` is left alone, while a first block that starts at
    // `from` - 1 is moved up to `from`.
    std::int64_t latest = static_cast<std::int64_t>(from) - 1;
    std::int64_t prev = latest;
    std::optional<std::int32_t> startedAt;
    for (FreeBusyBlock& block : *blocks) {
        // An empty optional equals no number, so the first block opens a group. `prev` changes at
        // a new start alone; otherwise a block would be measured against one that starts with it.
        if (block.start != startedAt) {
            startedAt = block.start;
            prev = latest;
        }
        // Taken from the end, which is not changed here. With `from` 100, blocks 100-130 and
        // 130-160 give prev 99, then 130, and the second becomes 131-160.
        latest = std::max<std::int64_t>(latest, block.end);
        // Empty blocks are left alone, so a start cannot pass its end; a one-minute block that is
        // moved ends with both equal.
        if (block.start == prev && block.start < block.end) {
            ++block.start;
        }
    }
}

FBBlock_1 ToComBlock(const FreeBusyBlock& block) {
    return FBBlock_1{block.start, block.end, static_cast<FBStatus>(block.status)};
}

// Walks one of two lists: the full one of the loaded range, or the narrower one that Restrict
// builds. The mutex guards the lists, flags, range and position together, since a change of list
// also moves the position. Without a cache it stays empty, and SetRange and Restrict answer
// E_UNEXPECTED.
class CEnumFBBlock final : public mapi::ComObject<IEnumFBBlock, IID_IEnumFBBlock, E_POINTER> {
public:
    CEnumFBBlock(com::ClassTable& table, std::shared_ptr<FreeBusyCache> cache)
        : lock_(table), cache_(std::move(cache)) {}

    // Copies up to `celt` blocks and moves on. With three blocks left and `celt` 5 it stores three
    // and returns S_FALSE; the next call stores none, again with S_FALSE. A zero or negative
    // `celt` copies nothing and returns S_OK.
    HRESULT Next(LONG celt, FBBlock_1* pblk, LONG* pcfetch) override {
        if (celt > 0 && pblk == nullptr) {
            return E_INVALIDARG;
        }
        std::lock_guard<std::mutex> guard(mutex_);
        const std::vector<FreeBusyBlock>& list = restricted_ ? restrictedList_ : full_;
        LONG copied = 0;
        while (copied < celt && position_ < list.size()) {
            pblk[copied++] = ToComBlock(list[position_++]);
        }
        if (pcfetch != nullptr) {
            *pcfetch = copied;
        }
        return copied < celt ? S_FALSE : S_OK;
    }

    // Past the end the position stays at the end.
    HRESULT Skip(LONG celt) override {
        std::lock_guard<std::mutex> guard(mutex_);
        // Zero and negative counts do not move the position, so Skip cannot go back. From position
        // 3 of 5, skipping 4 gives 5.
        if (celt > 0) {
            const std::size_t size = (restricted_ ? restrictedList_ : full_).size();
            position_ = std::min<std::size_t>(size, position_ + static_cast<std::size_t>(celt));
        }
        return S_OK;
    }

    // Also lifts a restriction, so the walk starts over on the full list.
    HRESULT Reset() override {
        std::lock_guard<std::mutex> guard(mutex_);
        position_ = 0;
        restricted_ = false;
        restrictedList_.clear();
        return S_OK;
    }

    // The clone gets its own copy of the loaded blocks, so later loads of this enumerator do not
    // reach it. Position and restriction are not copied: a clone starts at the first block of the
    // full list.
    HRESULT Clone(IEnumFBBlock** ppclone) override {
        if (ppclone == nullptr) {
            return E_POINTER;
        }
        *ppclone = nullptr;
        auto* clone = new (std::nothrow) CEnumFBBlock(lock_.Table(), cache_);
        if (clone == nullptr) {
            return E_OUTOFMEMORY;
        }
        // The vector copies can throw, and the exception must not cross the COM boundary. The
        // clone's own mutex is not needed, because no one else has its pointer yet; on failure its
        // one reference is released.
        try {
            std::lock_guard<std::mutex> guard(mutex_);
            clone->rangeStart_ = rangeStart_;
            clone->rangeEnd_ = rangeEnd_;
            clone->known_ = known_;
            clone->blocks_ = blocks_;
            clone->full_ = full_;
        } catch (const std::bad_alloc&) {
            clone->Release();
            return E_OUTOFMEMORY;
        }
        *ppclone = clone;
        return S_OK;
    }

    // Works from blocks_ and not from full_ or an earlier restriction, so a second call can widen
    // the window again and starts already moved by a minute are not moved twice.
    HRESULT Restrict(FILETIME ftmStart, FILETIME ftmEnd) override {
        std::int32_t from = 0;
        std::int32_t to = 0;
        if (!FileTimeToFreeBusyMinutes(ftmStart, &from) || !FileTimeToFreeBusyMinutes(ftmEnd, &to)) {
            return E_INVALIDARG;
        }
        if (cache_ == nullptr) {
            return E_UNEXPECTED;
        }
        std::lock_guard<std::mutex> guard(mutex_);
        try {
            // Nothing known (no load, or a failed one): nothing to show, rather than free time.
            restrictedList_ = known_ ? RestrictFreeBusyBlocks(blocks_, from, to) : std::vector<FreeBusyBlock>();
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        // Set after the list was built, so running out of memory leaves the previous view and
        // position as they were.
        restricted_ = true;
        position_ = 0;
        return S_OK;
    }

    // The range set, the position reset; with `load` the blocks fetched again.
    HRESULT SetRange(std::int32_t start, std::int32_t end, bool load) {
        if (cache_ == nullptr) {
            return E_UNEXPECTED;
        }
        std::lock_guard<std::mutex> guard(mutex_);
        // The range is stored first because Load reads it. It stays set when the load fails, and
        // Range reports it.
        rangeStart_ = start;
        rangeEnd_ = end;
        position_ = 0;
        if (!load) {
            return S_OK;
        }
        try {
            return Load();
        } catch (const std::bad_alloc&) {
            // Nothing is known of the range.
            blocks_.clear();
            full_.clear();
            known_ = false;
            return E_OUTOFMEMORY;
        }
    }

    void Range(LONG* start, LONG* end) {
        std::lock_guard<std::mutex> guard(mutex_);
        *start = rangeStart_;
        *end = rangeEnd_;
    }

private:
    // Under the mutex.
    HRESULT Load() {
        // The old answer goes before the new one is asked for, so a failure cannot leave blocks of
        // another range on show. A failed fetch still returns S_OK: the enumerator then works but
        // yields nothing.
        blocks_.clear();
        full_.clear();
        restrictedList_.clear();
        restricted_ = false;
        position_ = 0;
        known_ = false;
        // A separate empty vector, since Fetch appends to what it is given.
        std::vector<FreeBusyBlock> fetched;
        if (cache_->Fetch(&fetched, MinutesToUnixTime(rangeStart_), MinutesToUnixTime(rangeEnd_)) ==
            FreeBusyCache::kFailed) {
            return S_OK;
        }
        blocks_ = MergeFreeBusyBlocks(std::move(fetched));
        // Works on a copy, so blocks_ keeps the true starts for Restrict. Blocks outside the range
        // stay in full_, as when the file returns everything it holds; Restrict is what clips.
        full_ = FillFreeBusyGaps(blocks_, rangeStart_, rangeEnd_);
        // Set last: if merging or filling throws, the range still counts as unknown.
        known_ = true;
        return S_OK;
    }

    // Declared first and so destroyed last: the table is unlocked after the other members are
    // gone.
    TableLock lock_;
    // Shared with the clones and the data object, so any of them may outlive the others.
    std::shared_ptr<FreeBusyCache> cache_;
    std::mutex mutex_;
    std::vector<FreeBusyBlock> blocks_;  // the cache's blocks in start order
    // blocks_ with free stretches in the gaps and touching starts moved on by a minute.
    std::vector<FreeBusyBlock> full_;
    std::vector<FreeBusyBlock> restrictedList_;
    bool restricted_ = false;
    // Tells a loaded range without meetings, which shows as free, from one that could not be
    // loaded, which shows nothing.
    bool known_ = false;
    std::int32_t rangeStart_ = 0;
    std::int32_t rangeEnd_ = 0;
    // Index into whichever list is in use; it returns to 0 whenever that choice changes.
    std::size_t position_ = 0;
};

// Holds one enumerator for its whole life as the working copy of the current range. Callers get
// clones of it, so their walking does not disturb this object or each other.
class CFreeBusyData final : public mapi::ComObject<IFreeBusyData, IID_IFreeBusyData, E_POINTER> {
public:
    CFreeBusyData(com::ClassTable& table, std::shared_ptr<FreeBusyCache> cache)
        : lock_(table), cache_(std::move(cache)) {
        enumerator_ = new CEnumFBBlock(table, cache_);
    }
    // Gives up the reference from construction. Clones are objects of their own and live on.
    ~CFreeBusyData() override { enumerator_->Release(); }

    HRESULT Placeholder1(ULONG_PTR) override { return E_NOTIMPL; }
    HRESULT EnumBlocks(IEnumFBBlock** ppenumfb, FILETIME ftmStart, FILETIME ftmEnd) override {
        if (ppenumfb == nullptr) {
            return E_POINTER;
        }
        *ppenumfb = nullptr;
        std::int32_t start = 0;
        std::int32_t end = 0;
        if (!FileTimeToFreeBusyMinutes(ftmStart, &start) || !FileTimeToFreeBusyMinutes(ftmEnd, &end)) {
            return E_INVALIDARG;
        }
        // Held over both steps: otherwise another thread could set its own range between the load
        // and the clone, and the caller would get blocks of the wrong range.
        std::lock_guard<std::mutex> guard(mutex_);
        if (const HRESULT hr = enumerator_->SetRange(start, end, true); FAILED(hr)) {
            return hr;
        }
        return enumerator_->Clone(ppenumfb);
    }
    HRESULT Placeholder2(ULONG_PTR) override { return E_NOTIMPL; }
    HRESULT Placeholder3(ULONG_PTR) override { return E_NOTIMPL; }
    HRESULT Placeholder4(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR,
                         ULONG_PTR) override {
        return S_OK;
    }
    HRESULT Placeholder5(ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
    // Takes minutes since 1601 directly, so the FILETIME conversion of EnumBlocks is not needed,
    // and loads the blocks at once.
    HRESULT SetFBRange(LONG rtmStart, LONG rtmEnd) override {
        if (rtmStart < 0 || rtmEnd > kLastFreeBusyMinute) {
            return E_FAIL;
        }
        std::lock_guard<std::mutex> guard(mutex_);
        return enumerator_->SetRange(rtmStart, rtmEnd, true);
    }
    HRESULT Placeholder6(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) override {
        return E_NOTIMPL;
    }
    // Returns the range last set through EnumBlocks or SetFBRange, or 0 and 0 before either.
    HRESULT GetFBPublishRange(LONG* prtmStart, LONG* prtmEnd) override {
        if (prtmStart == nullptr || prtmEnd == nullptr) {
            return E_POINTER;
        }
        std::lock_guard<std::mutex> guard(mutex_);
        enumerator_->Range(prtmStart, prtmEnd);
        return S_OK;
    }

private:
    TableLock lock_;
    std::shared_ptr<FreeBusyCache> cache_;
    std::mutex mutex_;
    CEnumFBBlock* enumerator_ = nullptr;
};

class CFreeBusySupport final : public mapi::ComObject<IFreeBusySupport, IID_IFreeBusySupport, E_POINTER> {
public:
    explicit CFreeBusySupport(com::ClassTable& table) : lock_(table) {}

    HRESULT Placeholder1(ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return S_OK; }
    HRESULT Placeholder2() override { return S_OK; }
    // Returns S_OK once the arguments pass, even if no person could be loaded. The outcome for
    // each is in `phrStatus` and the number of successes in `pcRead`; both are optional.
    HRESULT LoadFreeBusyData(ULONG cMax, FBUser* rgfbuser, IFreeBusyData** prgfbdata, HRESULT* phrStatus,
                             ULONG* pcRead) override {
        if (cMax > 0 && (rgfbuser == nullptr || prgfbdata == nullptr)) {
            return E_INVALIDARG;
        }
        CMsgStoreWrapper* wrapper = CMsgStoreWrapper::FindInstance();
        ULONG read = 0;
        for (ULONG i = 0; i < cMax; ++i) {
            // Cleared first, so a failed entry reads as null and not as what the caller's array
            // held.
            prgfbdata[i] = nullptr;
            // Stays the answer for each person when there is no store wrapper.
            HRESULT hr = MAPI_E_NOT_FOUND;
            if (wrapper != nullptr) {
                // Building strings, the cache and the data object's enumerator can throw. Caught
                // inside the loop, this fails one person and the rest are still tried.
                try {
                    hr = OpenFreeBusyUser(lock_.Table(), wrapper, &rgfbuser[i], &prgfbdata[i]);
                } catch (const std::bad_alloc&) {
                    hr = E_OUTOFMEMORY;
                }
            }
            if (phrStatus != nullptr) {
                phrStatus[i] = hr;
            }
            read += SUCCEEDED(hr) ? 1 : 0;
        }
        if (pcRead != nullptr) {
            *pcRead = read;
        }
        // One reference from FindInstance served the whole loop and is given back here.
        if (wrapper != nullptr) {
            wrapper->Release();
        }
        return S_OK;
    }
    HRESULT Placeholder23(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) override {
        return E_NOTIMPL;
    }
    HRESULT Placeholder3() override { return S_OK; }
    HRESULT Placeholder4(ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
    HRESULT Placeholder5(ULONG_PTR) override { return E_NOTIMPL; }
    HRESULT Placeholder6(ULONG_PTR) override { return E_NOTIMPL; }
    HRESULT Placeholder7(ULONG_PTR) override { return E_NOTIMPL; }
    HRESULT Placeholder8(ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
    HRESULT Placeholder9(ULONG_PTR) override { return E_NOTIMPL; }
    HRESULT Placeholder10() override { return S_OK; }
    HRESULT Placeholder11(ULONG_PTR) override { return S_OK; }
    HRESULT Placeholder12() override { return S_OK; }
    HRESULT Placeholder13(ULONG_PTR) override { return E_NOTIMPL; }
    HRESULT Placeholder14(ULONG_PTR) override { return E_NOTIMPL; }
    HRESULT Placeholder15() override { return E_NOTIMPL; }
    HRESULT Placeholder16(ULONG_PTR) override { return E_NOTIMPL; }
    HRESULT Placeholder17() override { return E_NOTIMPL; }
    HRESULT Placeholder18() override { return E_NOTIMPL; }
    HRESULT Placeholder19(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return E_NOTIMPL; }
    HRESULT Placeholder20() override { return E_NOTIMPL; }
    HRESULT Placeholder21(ULONG_PTR, ULONG_PTR, ULONG_PTR) override { return S_OK; }
    HRESULT Placeholder22() override { return S_OK; }

private:
    TableLock lock_;
};

// The class factories' makers: the object's own reference given up for the one `riid` takes.
template <typename Object>
HRESULT Answer(Object* object, REFIID riid, void** out) {
    // The makers use a non-throwing new, so running out of memory arrives here as null.
    if (object == nullptr) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = object->QueryInterface(riid, out);
    // After a successful query the caller's reference keeps the object alive; after a failed one
    // this is the last reference and the object goes away.
    object->Release();
    return hr;
}

HRESULT MakeSupport(com::ClassTable& table, REFIID riid, void** object) {
    return Answer(new (std::nothrow) CFreeBusySupport(table), riid, object);
}

// With no cache there is no person to ask about, so setting a range answers E_UNEXPECTED.
HRESULT MakeData(com::ClassTable& table, REFIID riid, void** object) {
    return Answer(new (std::nothrow) CFreeBusyData(table, nullptr), riid, object);
}

HRESULT MakeEnumerator(com::ClassTable& table, REFIID riid, void** object) {
    return Answer(new (std::nothrow) CEnumFBBlock(table, nullptr), riid, object);
}

}  // namespace

// The names are built from one stem: "FreeBusyData" gives the description "A_IFreeBusyData Class",
// the ProgID "tarnid.FreeBusyData.1" and the same without ".1" as the version-independent one.
std::vector<com::ClassEntry> FreeBusyClassEntries() {
    auto entry = [](CLSID clsid, const char* name, bool programmable, com::CreateFunction create) {
        com::ClassEntry e;
        e.clsid = clsid;
        e.description = std::string("A_I") + name + " Class";
        e.progId = std::string("tarnid.") + name + ".1";
        e.versionIndependentProgId = std::string("tarnid.") + name;
        e.threadingModel = "Both";
        e.programmable = programmable;
        e.typeLib = kFreeBusyTypeLib;
        e.create = create;
        return e;
    };
    return {entry(CLSID_A_IFreeBusySupport, "FreeBusySupport", true, &MakeSupport),
            entry(CLSID_A_IEnumFBBlock, "EnumFBBlock", false, &MakeEnumerator),
            entry(CLSID_A_IFreeBusyData, "FreeBusyData", false, &MakeData)};
}

bool FileTimeToFreeBusyMinutes(FILETIME time, std::int32_t* minutes) {
    // Widened before the shift, because shifting a 32-bit value by 32 is undefined.
    const std::uint64_t ticks = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    // Without the sum that could wrap: the whole minutes, and one more from half a minute on.
    const std::uint64_t whole =
        ticks / kTicksPerMinute + (ticks % kTicksPerMinute >= kTicksPerMinute / 2 ? 1 : 0);
    // Checked while still 64 bits wide, before the narrowing cast could lose digits. On refusal
    // `*minutes` is not written. As an example of the rounding, 899,999,999 ticks give 1 minute
    // and 900,000,000 give 2.
    if (whole > static_cast<std::uint64_t>(kLastFreeBusyMinute)) {
        return false;
    }
    *minutes = static_cast<std::int32_t>(whole);
    return true;
}

// Negative minutes count as 0. Minute 8 is 4,800,000,000 ticks, which splits into high part 1 and
// low part 505,032,704.
FILETIME FreeBusyMinutesToFileTime(std::int32_t minutes) {
    const std::uint64_t ticks =
        static_cast<std::uint64_t>(std::max<std::int32_t>(minutes, 0)) * kTicksPerMinute;
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// Covers the range from `from` to `to`: the blocks, plus a status 0 block for each stretch none of
// them covers. For 100 to 200 with a busy block 120-150 the list is first 100-120, 120-150,
// 150-200, and after the boundary step 100-120, 121-150, 151-200. Without blocks the whole range
// is one free block.
std::vector<FreeBusyBlock> FillFreeBusyGaps(std::vector<FreeBusyBlock> blocks, std::int32_t from,
                                            std::int32_t to) {
    // The loop relies on start order, which the merge provides.
    blocks = MergeFreeBusyBlocks(std::move(blocks));
    std::vector<FreeBusyBlock> filled;
    // Room for one gap before each block and one after the last.
    filled.reserve(blocks.size() * 2 + 1);
    std::int32_t cursor = from;
    for (const FreeBusyBlock& block : blocks) {
        // No gap is opened past `to`, and one that reaches beyond it is cut there; the blocks
        // themselves are not cut.
        if (block.start > cursor && cursor < to) {
            filled.push_back({cursor, std::min(block.start, to), 0});
        }
        filled.push_back(block);
        // The larger value matters when a block lies inside an earlier one of another status:
        // after 100-180 and then 110-130 the cursor must stay at 180, or covered time would be
        // listed as free.
        cursor = std::max(cursor, block.end);
    }
    if (cursor < to) {
        filled.push_back({cursor, to, 0});
    }
    BoundaryStep(&filled, from);
    return filled;
}

std::vector<FreeBusyBlock> RestrictFreeBusyBlocks(const std::vector<FreeBusyBlock>& blocks, std::int32_t from,
                                                  std::int32_t to) {
    std::vector<FreeBusyBlock> inside;
    for (const FreeBusyBlock& block : blocks) {
        // Blocks that only touch the window would become empty: left out.
        if (block.start < to && block.end > from) {
            // For a window of 100 to 200, a block 90-120 becomes 100-120, and one that starts at
            // 200 is not taken.
            inside.push_back({std::max(block.start, from), std::min(block.end, to), block.status});
        }
    }
    // Clipping can give blocks with different starts the same one: 80-150 and 90-120 both begin at
    // 100 afterwards. The merge in here sorts them again, the shorter first.
    return FillFreeBusyGaps(std::move(inside), from, to);
}

HRESULT CreateFreeBusyData(com::ClassTable& table, std::unique_ptr<FreeBusyCache> cache,
                           IFreeBusyData** data) {
    if (data == nullptr) {
        return E_POINTER;
    }
    *data = nullptr;
    // Without a cache the object is still made. SaveToDisk returns nothing, so a refresh that
    // fails does not stop the creation either.
    if (cache != nullptr) {
        // The person's file for the times the profile is offline: a year each way around now.
        std::int32_t now = 0;
        if (UnixTimeToMinutes(static_cast<std::int64_t>(std::time(nullptr)), &now)) {
            // kYearMinutes is 64 bits wide, so the sum and difference are too; they are held to 0
            // and the last valid minute before being narrowed.
            cache->SaveToDisk(
                MinutesToUnixTime(static_cast<std::int32_t>(std::max<std::int64_t>(0, now - kYearMinutes))),
                MinutesToUnixTime(static_cast<std::int32_t>(
                    std::min<std::int64_t>(kLastFreeBusyMinute, now + kYearMinutes))));
        }
    }
    // From here the cache is shared by the data object, its enumerator and the clones.
    auto* made = new (std::nothrow) CFreeBusyData(table, std::shared_ptr<FreeBusyCache>(std::move(cache)));
    if (made == nullptr) {
        return E_OUTOFMEMORY;
    }
    *data = made;
    return S_OK;
}

// Opens the person's address book entry and reads the mail address as UTF-8. `*address` is written
// on success alone, and an empty address counts as an error.
HRESULT ReadFreeBusyAddress(LPADRBOOK book, const FBUser& user, std::string* address) {
    if (book == nullptr || address == nullptr || (user.m_cbEid != 0 && user.m_lpEid == nullptr)) {
        return E_INVALIDARG;
    }
    ULONG type = 0;
    LPUNKNOWN opened = nullptr;
    HRESULT hr =
        book->OpenEntry(user.m_cbEid, user.m_lpEid, &IID_IMailUser, MAPI_BEST_ACCESS, &type, &opened);
    // Success without an object is turned into an error, so that a caller who tests the result
    // does not go on with null.
    if (FAILED(hr) || opened == nullptr) {
        return FAILED(hr) ? hr : MAPI_E_NOT_FOUND;
    }
    // A mail user is a property object: only its properties are read.
    LPMAPIPROP mailUser = nullptr;
    // Either way one reference is left in mailUser: the cast takes over the one from OpenEntry,
    // while QueryInterface adds a second and the first is then released.
    if (type == MAPI_MAILUSER) {
        mailUser = static_cast<LPMAPIPROP>(opened);
    } else {
        hr = opened->QueryInterface(IID_IMailUser, reinterpret_cast<void**>(&mailUser));
        opened->Release();
        if (FAILED(hr) || mailUser == nullptr) {
            return FAILED(hr) ? hr : E_NOINTERFACE;
        }
    }
    SizedSPropTagArray<1> tags = {1, {PR_EMAIL_ADDRESS_W}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    hr = mailUser->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values);
    mailUser->Release();
    std::string text;
    // GetProps can succeed with a warning when a property could not be read. The single value then
    // has a tag of type PT_ERROR with the reason in Value.err, so the tag must be compared before
    // the string pointer is used.
    if (SUCCEEDED(hr) && values != nullptr && count == 1) {
        if (values[0].ulPropTag == PR_EMAIL_ADDRESS_W && values[0].Value.lpszW != nullptr) {
            text = win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(values[0].Value.lpszW));
            // Replaces a success code that may carry a warning.
            hr = S_OK;
        } else {
            hr = PROP_TYPE(values[0].ulPropTag) == PT_ERROR ? values[0].Value.err : MAPI_E_NOT_FOUND;
        }
    } else if (SUCCEEDED(hr)) {
        hr = MAPI_E_NOT_FOUND;
    }
    // Freed after the conversion above, because the string lies in this buffer; this also covers
    // the paths that found no address.
    if (values != nullptr) {
        MAPIFreeBuffer(values);
    }
    if (FAILED(hr)) {
        return hr;
    }
    if (text.empty()) {
        return E_INVALIDARG;
    }
    *address = std::move(text);
    return S_OK;
}

// Goes from the wrapper's support object to the address book, from there to the address, and from
// the address to a cache and its data object. The first step that fails decides the result, with
// `*data` left null.
HRESULT OpenFreeBusyUser(com::ClassTable& table, CMsgStoreWrapper* wrapper, const FBUser* user,
                         IFreeBusyData** data) {
    if (user == nullptr || data == nullptr || wrapper == nullptr) {
        return E_INVALIDARG;
    }
    *data = nullptr;
    LPMAPISUP support = wrapper->OwnerSupport();
    if (support == nullptr) {
        return MAPI_E_NOT_FOUND;
    }
    LPADRBOOK book = nullptr;
    HRESULT hr = support->OpenAddressBook(nullptr, 0, &book);
    if (FAILED(hr) || book == nullptr) {
        return FAILED(hr) ? hr : MAPI_E_NOT_FOUND;
    }
    std::string address;
    hr = ReadFreeBusyAddress(book, *user, &address);
    // Released before the result is tested, so the error path gives the book back as well.
    book->Release();
    if (FAILED(hr)) {
        return hr;
    }
    // The cache takes the address over and is owned by the new data object from here on.
    return CreateFreeBusyData(table, std::make_unique<FreeBusyCache>(wrapper, std::move(address)), data);
}

HRESULT CreateFreeBusySupport(com::ClassTable& table, IFreeBusySupport** support) {
    if (support == nullptr) {
        return E_POINTER;
    }
    *support = new (std::nothrow) CFreeBusySupport(table);
    // The new object's first reference passes to the caller.
    return *support != nullptr ? S_OK : E_OUTOFMEMORY;
}

}  // namespace sorvan
