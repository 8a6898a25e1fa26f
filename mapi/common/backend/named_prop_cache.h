// The store's cache of named-property identifiers: which 16-bit identifier (0x8000 and up) a
// property set with a number or a name has in one mapping realm (the 4-byte signature). It keeps
// the mappings known so far in a MAPI table (CreateTable, indexed by the identifier alone, so
// rows of two signatures with one identifier replace each other, which costs only a server
// request; a hash of the rows by name stands in for FindRow, which would scan the table), asks the back end only for what it does not know ("VYNGETID", "VYNGETNAME"), and at
// every load resolves the 109 well-known named properties the rest of the system uses by index.
//
// Everything handed out is allocated with the routines given to the constructor; a caller frees
// it with their free routine. Tag arrays are in/out as MAPI's are.
//
// Locking: the cache has its own critical section. An operation that can reach the server takes
// the back end's mutex first and then the cache's, never the other way round: a FETCH reply is
// read under the back end's mutex and its reader asks the cache, so a cache that held its own lock
// while waiting for the back end would deadlock with it. Look-ups that the table answers take only
// the cache's lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/base/sync/monitor.h"
#include "lib/base/sync/thread_annotations.h"
#include "mapi/common/backend/back_end.h"
#include "mapi/protocol/reply/fetch_services.h"
#include "platform/mapi/mapi_types.h"
#include "platform/mapi/table/table_data.h"

namespace sorvan {

// Flags of NamedPropCache::GetPropId.
inline constexpr ULONG kNamedSkipLookup = 0x10;
inline constexpr ULONG kNamedInsert = 0x2;
inline constexpr ULONG kNamedAssignLocal = 0x40;

// The table's columns.
inline constexpr ULONG kNamedColumnSignature = 0x0FF80102;  // PR_MAPPING_SIGNATURE
inline constexpr ULONG kNamedColumnSet = 0x1A2C0048;
inline constexpr ULONG kNamedColumnId = 0x1A2D0003;  // the index
inline constexpr ULONG kNamedColumnKind = 0x1A2E0003;
inline constexpr ULONG kNamedColumnName = 0x1A2F001F;
inline constexpr ULONG kNamedColumnNumber = 0x1A300003;

// The well-known named properties, by index into NamedPropCache::WellKnownTags.
inline constexpr ULONG kWellKnownNameCount = 109;
inline constexpr ULONG kWellKnownKeywords = 101;  // PS_PUBLIC_STRINGS "Keywords", the one string name
// The records in their fixed order.
const MAPINAMEID* WellKnownNames();

// Local identifiers (kNamedAssignLocal) run from here to 0xFFFE.
inline constexpr ULONG kFirstLocalNamedId = 0xF000;

class NamedPropCache final : public NamedPropLookup {
public:
    // Takes a reference on `backEnd` (may be null: then every request is MAPI_E_NO_SUPPORT).
    NamedPropCache(LPALLOCATEBUFFER allocateBuffer, LPALLOCATEMORE allocateMore, LPFREEBUFFER freeBuffer,
                   CBackEnd* backEnd);
    NamedPropCache(const NamedPropCache&) = delete;
    NamedPropCache& operator=(const NamedPropCache&) = delete;
    ~NamedPropCache() override;

    // Creates the table on the first call (the next local identifier then 0xF000), opens its view
    // when needed, and asks the server for all 109 well-known names with create set (never from
    // the table). The server's first number becomes the signature in use. MAPI_W_ERRORS_RETURNED
    // when a name stays unresolved; MAPI_E_NO_SUPPORT without a back end.
    [[nodiscard]] HRESULT Load(ULONG signature);

    // One name (MNID_STRING with `name`, or MNID_ID with `number`) in the table. Flags:
    // kNamedSkipLookup, kNamedInsert (insert a row when missing, with *id or, with
    // kNamedAssignLocal, the next local identifier, which is returned). MAPI_E_NOT_FOUND when
    // missing and not inserted; MAPI_E_NOT_ENOUGH_RESOURCES when the local identifiers are used
    // up; MAPI_E_NOT_INITIALIZED before the first load. Never reaches the server.
    [[nodiscard]] HRESULT GetPropId(ULONG signature, const GUID& set, const WCHAR* name, ULONG number, ULONG kind,
                                    ULONG* id, ULONG flags);

    // GetIDsFromNames: *tags (new) gets identifier << 16 for each name, PT_ERROR for one that
    // stays unresolved. Names the table lacks are asked of the server (MAPI_CREATE in `flags`
    // creates them), which also replaces the signature in use. MAPI_W_ERRORS_RETURNED when a name
    // stays unresolved; a failed request's result (the missing names keep PT_ERROR).
    [[nodiscard]] HRESULT GetPropIds(ULONG count, MAPINAMEID* const* names, ULONG flags, ULONG signature,
                                     SPropTagArray** tags);

    // GetNamesFromIDs: *names (new, one slot per tag) gets the record of each identifier (within
    // `set` when given). Identifiers the table lacks are asked of the server; one it cannot name
    // turns its tag into PT_ERROR with its identifier and the result into MAPI_W_ERRORS_RETURNED.
    // A failed request turns every missing tag into PT_ERROR and is returned.
    [[nodiscard]] HRESULT GetNames(SPropTagArray* tags, const GUID* set, ULONG flags, ULONG signature, ULONG* count,
                                   MAPINAMEID*** names);

    // The table's record of one identifier as a MAPINAMEID chained to `parent`; MAPI_E_NOT_FOUND.
    [[nodiscard]] HRESULT GetName(ULONG tag, const GUID* set, void* parent, MAPINAMEID** record, ULONG signature);

    // The tags of `tags` whose identifier is 0x8000 or more (type 0), in a new array.
    [[nodiscard]] HRESULT NamedTagsOf(const SPropTagArray* tags, SPropTagArray** named) const;
    // PS_MAPI names: each tag below 0x8000 named (PS_MAPI, MNID_ID, its identifier); the others
    // left out. *outTags and *names are new; *names has *count records.
    [[nodiscard]] HRESULT MapiNamesOf(const SPropTagArray* tags, SPropTagArray** outTags, MAPINAMEID*** names,
                                      ULONG* count) const;

    // The resolved tags of the well-known names (identifier << 16, or PT_ERROR).
    const SPropTagArray* WellKnownTags() const { return reinterpret_cast<const SPropTagArray*>(&wellKnown_); }
    // The signature the server's last answer gave (0 before the first).
    ULONG Signature() const;

    // For the readers of server replies: a string name's identifier with the signature in use,
    // asked of the server (and created when `create`) when the table lacks it.
    HRESULT GetPropId(const GUID& propertySet, const WCHAR* name, bool create, std::uint16_t* id) override;

private:
    // A row's identifier by name, under the cache's lock.
    HRESULT FindId(ULONG signature, const MAPINAMEID& name, ULONG* id) REQUIRES(section_);
    HRESULT InsertRow(ULONG signature, const GUID& set, ULONG kind, const WCHAR* name, ULONG number, ULONG id)
        REQUIRES(section_);
    HRESULT FindName(ULONG tag, const GUID* set, void* parent, MAPINAMEID* record, ULONG signature)
        REQUIRES(section_);
    HRESULT EnsureTable() REQUIRES(section_);
    static std::string NameKey(ULONG signature, const GUID& set, ULONG kind, const WCHAR* name, ULONG number);
    // The server's part of GetPropIds and GetNames: the back end's mutex, then the cache's.
    HRESULT AskServerForIds(std::vector<ULONG>& missing, MAPINAMEID* const* names, ULONG flags, ULONG signature,
                            SPropTagArray* out) EXCLUDES(section_);
    HRESULT AskServerForNames(const std::vector<ULONG>& missing, SPropTagArray* tags, const GUID* set, ULONG flags,
                              ULONG signature, MAPINAMEID** out) EXCLUDES(section_);

    LPALLOCATEBUFFER allocateBuffer_;
    LPALLOCATEMORE allocateMore_;
    LPFREEBUFFER freeBuffer_;
    mutable Monitor section_;
    IMAPITable* view_ GUARDED_BY(section_) = nullptr;
    ITableData* table_ GUARDED_BY(section_) = nullptr;
    CBackEnd* backEnd_;
    ULONG nextLocalId_ GUARDED_BY(section_) = 0;
    ULONG signature_ GUARDED_BY(section_) = 0;
    // The table's rows by signature, set and name (the index FindRow lacks), and back.
    std::unordered_map<std::string, ULONG> idOfName_ GUARDED_BY(section_);
    std::unordered_map<ULONG, std::string> nameOfId_ GUARDED_BY(section_);
    struct {
        ULONG cValues;
        ULONG aulPropTag[kWellKnownNameCount];
    } wellKnown_{kWellKnownNameCount, {}};
};

}  // namespace sorvan
