// The COM objects behind Outlook's free/busy provider interface: IFreeBusySupport turns
// address-book entries into one IFreeBusyData per person, which hands out IEnumFBBlock
// enumerators of the person's blocks over a range, the gaps filled with free blocks.
//
// Counting is COM's: every object is handed out with one reference and freed when its count
// reaches zero; a data object and the enumerators it handed out share the person's FreeBusyCache
// (and so the store wrapper reference the cache holds), which goes with the last of them. Every
// live object locks the class table that made it, so DllCanUnloadNow answers S_FALSE meanwhile.
//
// The classes are registered "Both": each data object and each enumerator has a mutex of its own
// and any thread may call any object. A data object locks its enumerator while it holds its own
// lock, never the other way round.
//
// Blocks are in minutes since 1601 (signed 32-bit). Times given as FILETIMEs or minutes outside
// 0 to kLastFreeBusyMinute (the last minute of the year 4500) are refused before anything
// changes. Blocks of one status that overlap are joined first (a person's two meetings at the same
// time show as one busy block, not twice). The gaps are filled in one pass over the blocks in start
// order, the cursor never moving backwards, so a block nested in an earlier one never opens a free
// gap inside a busy one; a block that starts where the blocks before it ended starts one minute
// later (Outlook's blocks hold both their ends), blocks that start together alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mapi/freebusy/freebusy_cache.h"
#include "platform/com/class_table.h"
#include "platform/mapi/com.h"
#include "platform/mapi/mapi_types.h"
#include "platform/mapi/provider_interfaces.h"

namespace sorvan {

class CMsgStoreWrapper;

enum FBStatus : std::int32_t { fbFree = 0, fbTentative = 1, fbBusy = 2, fbOutOfOffice = 3 };

struct FBUser {
    ULONG m_cbEid;
    LPENTRYID m_lpEid;
    ULONG m_ulReserved;
    ULONG m_pwszReserved;
};
static_assert(sizeof(FBUser) == 24);
static_assert(offsetof(FBUser, m_cbEid) == 0 && offsetof(FBUser, m_lpEid) == 8 &&
              offsetof(FBUser, m_ulReserved) == 16 && offsetof(FBUser, m_pwszReserved) == 20);

struct FBBlock_1 {
    LONG m_tmStart;  // minutes since 1601-01-01 UTC
    LONG m_tmEnd;
    FBStatus m_fbstatus;
};
static_assert(sizeof(FBBlock_1) == 12);
static_assert(offsetof(FBBlock_1, m_tmStart) == 0 && offsetof(FBBlock_1, m_tmEnd) == 4 &&
              offsetof(FBBlock_1, m_fbstatus) == 8);

inline constexpr IID IID_IFreeBusySupport = MakeOleGuid(0x00067067);
inline constexpr IID IID_IFreeBusyData = MakeOleGuid(0x00067066);
inline constexpr IID IID_IEnumFBBlock = MakeOleGuid(0x00067064);

inline constexpr CLSID CLSID_A_IFreeBusySupport = {
    0xF249CD66, 0xCED1, 0x46F7, {0x86, 0x34, 0x4C, 0x6E, 0xEB, 0x1C, 0xAC, 0x59}};
inline constexpr CLSID CLSID_A_IEnumFBBlock = {
    0x1ED03383, 0x7752, 0x4063, {0xB8, 0x30, 0x69, 0xC6, 0x2A, 0x15, 0xD9, 0x34}};
inline constexpr CLSID CLSID_A_IFreeBusyData = {
    0x819558B2, 0x5472, 0x460F, {0xBE, 0x0F, 0xA2, 0x16, 0x62, 0xEB, 0x45, 0xC4}};
// The type library the classes name (none is shipped; the value is kept for Outlook).
inline constexpr char kFreeBusyTypeLib[] = "{C8F7AE65-2994-4b14-AD72-C8E1315192FD}";

// The last minute of the year 4500, the latest time a range may reach.
inline constexpr std::int32_t kLastFreeBusyMinute = 1525252319;

struct IEnumFBBlock : public IUnknown {
    [[nodiscard]] virtual HRESULT Next(LONG celt, FBBlock_1* pblk, LONG* pcfetch) = 0;
    [[nodiscard]] virtual HRESULT Skip(LONG celt) = 0;
    [[nodiscard]] virtual HRESULT Reset() = 0;
    [[nodiscard]] virtual HRESULT Clone(IEnumFBBlock** ppclone) = 0;
    [[nodiscard]] virtual HRESULT Restrict(FILETIME ftmStart, FILETIME ftmEnd) = 0;
};

struct IFreeBusyData : public IUnknown {
    virtual HRESULT Placeholder1(ULONG_PTR) = 0;
    [[nodiscard]] virtual HRESULT EnumBlocks(IEnumFBBlock** ppenumfb, FILETIME ftmStart, FILETIME ftmEnd) = 0;
    virtual HRESULT Placeholder2(ULONG_PTR) = 0;
    virtual HRESULT Placeholder3(ULONG_PTR) = 0;
    virtual HRESULT Placeholder4(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR,
                                 ULONG_PTR) = 0;
    virtual HRESULT Placeholder5(ULONG_PTR, ULONG_PTR, ULONG_PTR) = 0;
    [[nodiscard]] virtual HRESULT SetFBRange(LONG rtmStart, LONG rtmEnd) = 0;
    virtual HRESULT Placeholder6(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) = 0;
    [[nodiscard]] virtual HRESULT GetFBPublishRange(LONG* prtmStart, LONG* prtmEnd) = 0;
};

struct IFreeBusySupport : public IUnknown {
    virtual HRESULT Placeholder1(ULONG_PTR, ULONG_PTR, ULONG_PTR) = 0;
    virtual HRESULT Placeholder2() = 0;
    [[nodiscard]] virtual HRESULT LoadFreeBusyData(ULONG cMax, FBUser* rgfbuser, IFreeBusyData** prgfbdata,
                                                   HRESULT* phrStatus, ULONG* pcRead) = 0;
    virtual HRESULT Placeholder23(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) = 0;
    virtual HRESULT Placeholder3() = 0;
    virtual HRESULT Placeholder4(ULONG_PTR, ULONG_PTR) = 0;
    virtual HRESULT Placeholder5(ULONG_PTR) = 0;
    virtual HRESULT Placeholder6(ULONG_PTR) = 0;
    virtual HRESULT Placeholder7(ULONG_PTR) = 0;
    virtual HRESULT Placeholder8(ULONG_PTR, ULONG_PTR) = 0;
    virtual HRESULT Placeholder9(ULONG_PTR) = 0;
    virtual HRESULT Placeholder10() = 0;
    virtual HRESULT Placeholder11(ULONG_PTR) = 0;
    virtual HRESULT Placeholder12() = 0;
    virtual HRESULT Placeholder13(ULONG_PTR) = 0;
    virtual HRESULT Placeholder14(ULONG_PTR) = 0;
    virtual HRESULT Placeholder15() = 0;
    virtual HRESULT Placeholder16(ULONG_PTR) = 0;
    virtual HRESULT Placeholder17() = 0;
    virtual HRESULT Placeholder18() = 0;
    virtual HRESULT Placeholder19(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) = 0;
    virtual HRESULT Placeholder20() = 0;
    virtual HRESULT Placeholder21(ULONG_PTR, ULONG_PTR, ULONG_PTR) = 0;
    virtual HRESULT Placeholder22() = 0;
};

// The three classes as the library's class table registers and serves them.
std::vector<com::ClassEntry> FreeBusyClassEntries();

// The nearest whole minute since 1601 of a FILETIME; false outside 0 to kLastFreeBusyMinute.
bool FileTimeToFreeBusyMinutes(FILETIME time, std::int32_t* minutes);
FILETIME FreeBusyMinutesToFileTime(std::int32_t minutes);

// The blocks merged (MergeFreeBusyBlocks: in start order, overlapping blocks of one status joined)
// with every gap of [from, to] not covered by a block filled by a free block, then the boundary
// step. Blocks reaching outside [from, to] stay as they are.
std::vector<FreeBusyBlock> FillFreeBusyGaps(std::vector<FreeBusyBlock> blocks, std::int32_t from,
                                            std::int32_t to);
// The blocks that overlap [from, to], cut to it, the gaps filled (as above).
std::vector<FreeBusyBlock> RestrictFreeBusyBlocks(const std::vector<FreeBusyBlock>& blocks, std::int32_t from,
                                                  std::int32_t to);

// A data object over `cache` (null: one made without a cache, as its class factory makes it),
// with one reference for the caller. `table` is locked while it and its enumerators live. With a
// cache, the person's cache file is refreshed for a year each way around now when online.
HRESULT CreateFreeBusyData(com::ClassTable& table, std::unique_ptr<FreeBusyCache> cache,
                           IFreeBusyData** data);

// The address (PR_EMAIL_ADDRESS_W) of an address-book entry opened as a mail user: the book's
// and the property's errors as they come (the property error for an entry without it),
// E_INVALIDARG for an empty address or an entry identifier of a size without bytes.
HRESULT ReadFreeBusyAddress(LPADRBOOK book, const FBUser& user, std::string* address);

// The data object of one address-book entry, opened through the wrapper's address book:
// E_INVALIDARG without an entry, an output place or an address; the address book's and the
// property's errors as they come.
HRESULT OpenFreeBusyUser(com::ClassTable& table, CMsgStoreWrapper* wrapper, const FBUser* user,
                         IFreeBusyData** data);

// A support object of `table`, with one reference for the caller.
HRESULT CreateFreeBusySupport(com::ClassTable& table, IFreeBusySupport** support);

}  // namespace sorvan
