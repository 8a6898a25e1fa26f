// Conflict copies (folder_sync_conflicts.h): the marker's stored form, the look-up of a copy made
// earlier and the making of one.
#include "mapi/offline/folder_sync/folder_sync_conflicts.h"

#include <cstring>
#include <string>

#include "lib/base/codec/crc32.h"
#include "mapi/offline/message_copy.h"
#include "mapi/offline/message_digests.h"
#include "mapi/offline/transform/offline_transformers.h"
#include "mapi/offline/transform/sync_props.h"
#include "mapi/offline/transform/sync_tag_lists.h"
#include "mapi/values/interface_ptr.h"
#include "mapi/values/mapi_message_ptr.h"
#include "mapi/values/offline_props.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/crash_point.h"

namespace sorvan {

namespace conflicts {

// Leads the stored form at offset 0; DecodeConflictSource rejects data that starts with other
// bytes before it reads a single field.
constexpr BYTE kMagic[4] = {'S', 'C', 'F', '1'};
// Five parts of four bytes: 4 + 4 + 4 + 4 + 4 = 20. The ID's own bytes come on top, so an ID of 46
// bytes makes a marker of 66.
constexpr std::size_t kFixedSize = 20;  // magic, two ids, length, trailing CRC
// Bounds the length field before it is added to kFixedSize, so a corrupt length cannot wrap that
// sum.
constexpr std::size_t kLongestId = 1024;

using digests::GetWord;
using digests::PutWord;

// The encoder and the decoder both come through here, so the start value 0 is the same on either
// side.
std::uint32_t Crc(const BYTE* data, std::size_t size) {
    return digests::Crc(data, size, 0);
}

// Adds the conflict category to the copy's Keywords.
HRESULT AddConflictCategory(LPMESSAGE copy) {
    ULONG tag = 0;
    // Asks for the name to be created: a store that has never held categories would otherwise have
    // no tag to write under.
    if (const HRESULT hr = ConflictCategoriesTag(copy, true, &tag); FAILED(hr)) {
        return hr;
    }
    // Owned copies of the strings, since the property they are read from is freed before the new
    // list is written.
    std::vector<std::u16string> values;
    LPSPropValue held = nullptr;
    // A failed read counts as an empty list, so a message without categories still gains the new
    // one. The tag comparison also keeps out a value of another type, whose union must not be read
    // as strings.
    if (SUCCEEDED(HrGetOneProp(copy, tag, &held)) && held != nullptr && held->ulPropTag == tag) {
        for (ULONG k = 0; k < held->Value.MVszW.cValues; ++k) {
            if (held->Value.MVszW.lppszW[k] != nullptr) {
                values.emplace_back(reinterpret_cast<const char16_t*>(held->Value.MVszW.lppszW[k]));
            }
        }
    }
    MAPIFreeBuffer(held);
    for (const std::u16string& value : values) {
        // Already present: nothing is written, and the category does not appear twice.
        if (value == kConflictCategory) {
            return S_OK;
        }
    }
    values.emplace_back(kConflictCategory);
    // Pointers are taken after the last append. Growing `values` can move its strings, and a short
    // string keeps its characters inside itself, so pointers taken earlier could dangle.
    std::vector<LPWSTR> pointers;
    for (std::u16string& value : values) {
        pointers.push_back(reinterpret_cast<LPWSTR>(value.data()));
    }
    // Setting the property replaces the whole list, so the old values are written along with the
    // new one: {"Red"} becomes {"Red", "Sync conflict"}. Saving is left to the caller.
    SPropValue written{};
    written.ulPropTag = tag;
    written.Value.MVszW.cValues = static_cast<ULONG>(pointers.size());
    written.Value.MVszW.lppszW = pointers.data();
    return HrSetOneProp(copy, &written);
}

}  // namespace conflicts

HRESULT ConflictCategoriesTag(LPMAPIPROP message, bool create, ULONG* tag) {
    MAPINAMEID name{};
    name.lpguid = const_cast<LPGUID>(&PS_PUBLIC_STRINGS);
    name.ulKind = MNID_STRING;
    char16_t keywords[] = u"Keywords";
    name.Kind.lpwstrName = reinterpret_cast<LPWSTR>(keywords);
    LPMAPINAMEID names[] = {&name};
    LPSPropTagArray tags = nullptr;
    HRESULT hr = message->GetIDsFromNames(1, names, create ? MAPI_CREATE : 0, &tags);
    // The call can succeed with a warning and return a tag of type PT_ERROR for a name it did not
    // resolve. That counts as not found here, as happens when the name is new to the store and
    // `create` is false.
    if (SUCCEEDED(hr) &&
        (tags == nullptr || tags->cValues != 1 || PROP_TYPE(tags->aulPropTag[0]) == PT_ERROR)) {
        hr = MAPI_E_NOT_FOUND;
    }
    if (SUCCEEDED(hr)) {
        *tag = PROP_TAG(PT_MV_UNICODE, PROP_ID(tags->aulPropTag[0]));
        // Turns a success code that carries a warning into plain S_OK.
        hr = S_OK;
    }
    MAPIFreeBuffer(tags);
    return hr;
}

// Offsets: magic 0, modId 4, sidModId 8, length 12, ID 16, then the CRC. Equal sources give
// identical bytes, which FindConflictCopy depends on because it compares whole markers.
std::vector<BYTE> EncodeConflictSource(const ConflictSource& source) {
    std::vector<BYTE> out(std::begin(conflicts::kMagic), std::end(conflicts::kMagic));
    conflicts::PutWord(out, source.modId);
    conflicts::PutWord(out, source.sidModId);
    conflicts::PutWord(out, static_cast<std::uint32_t>(source.remoteId.size()));
    out.insert(out.end(), source.remoteId.begin(), source.remoteId.end());
    // The CRC is computed before PutWord appends it, so it covers the bytes up to but not
    // including itself.
    conflicts::PutWord(out, conflicts::Crc(out.data(), out.size()));
    return out;
}

bool DecodeConflictSource(const BYTE* data, std::size_t size, ConflictSource* out) {
    *out = ConflictSource{};
    // The size test comes first: it keeps the comparison and the fixed-offset reads below inside
    // the buffer.
    if (data == nullptr || size < conflicts::kFixedSize ||
        std::memcmp(data, conflicts::kMagic, sizeof conflicts::kMagic) != 0) {
        return false;
    }
    const std::uint32_t length = conflicts::GetWord(data + 12);
    // The order matters: once the size is known to be exactly 20 + length, the CRC sits at size -
    // 4. With length 46 the size must be 66, and the CRC at offset 62 covers bytes 0 to 61.
    // Trailing bytes make the marker invalid.
    if (length == 0 || length > conflicts::kLongestId || size != conflicts::kFixedSize + length ||
        conflicts::GetWord(data + size - 4) != conflicts::Crc(data, size - 4)) {
        return false;
    }
    out->modId = conflicts::GetWord(data + 4);
    out->sidModId = conflicts::GetWord(data + 8);
    out->remoteId.assign(data + 16, data + 16 + length);
    return true;
}

HRESULT FindConflictCopy(LPMAPIFOLDER folder, const std::vector<BYTE>& marker, std::vector<BYTE>* copyId) {
    copyId->clear();
    LPMAPITABLE raw = nullptr;
    HRESULT hr = folder->GetContentsTable(MAPI_UNICODE, &raw);
    if (FAILED(hr) || raw == nullptr) {
        return FAILED(hr) ? hr : MAPI_E_CALL_FAILED;
    }
    InterfacePtr table;
    table.Attach(raw, false);
    SizedSPropTagArray<2> columns = {2, {PR_ENTRYID, PR_CONFLICT_SOURCE}};
    SPropValue value{};
    value.ulPropTag = PR_CONFLICT_SOURCE;
    // Borrows the marker's bytes without copying them; `marker` has to outlive the query.
    value.Value.bin = {static_cast<ULONG>(marker.size()), const_cast<BYTE*>(marker.data())};
    SRestriction restriction{};
    restriction.rt = RES_PROPERTY;
    restriction.res.resProperty = {RELOP_EQ, PR_CONFLICT_SOURCE, &value};
    LPSRowSet rows = nullptr;
    // The row limit 0 means no limit, so the rows that pass the restriction arrive in one set.
    hr = HrQueryAllRows(raw, columns.AsTagArray(), &restriction, nullptr, 0, &rows);
    if (FAILED(hr)) {
        return hr;
    }
    // Stops at the first match; if several copies carry the same marker, the first row returned
    // wins.
    for (ULONG r = 0; rows != nullptr && r < rows->cRows && copyId->empty(); ++r) {
        const SPropValue* row = rows->aRow[r].lpProps;
        // Only an exact match counts, whatever the store's restriction compared.
        if (rows->aRow[r].cValues == 2 && row[0].ulPropTag == PR_ENTRYID &&
            row[1].ulPropTag == PR_CONFLICT_SOURCE && row[1].Value.bin.cb == marker.size() &&
            std::memcmp(row[1].Value.bin.lpb, marker.data(), marker.size()) == 0) {
            copyId->assign(row[0].Value.bin.lpb, row[0].Value.bin.lpb + row[0].Value.bin.cb);
        }
    }
    FreeProws(rows);
    // The ID was copied out before the rows were freed; an empty one means that no row matched.
    return copyId->empty() ? MAPI_E_NOT_FOUND : S_OK;
}

HRESULT MakeConflictCopy(LPMAPIFOLDER folder, LPMESSAGE server, const std::vector<BYTE>& marker,
                         ProfileContext* context, std::vector<BYTE>* copyId) {
    copyId->clear();
    if (folder == nullptr || server == nullptr || marker.empty()) {
        return MAPI_E_INVALID_PARAMETER;
    }
    LPMESSAGE raw = nullptr;
    // The new message exists just in memory until SaveChanges. From here on `hr` carries the first
    // failure past the remaining steps to the clean-up at the end, so a failure before the save
    // leaves the folder unchanged.
    HRESULT hr = folder->CreateMessage(nullptr, 0, &raw);
    if (FAILED(hr) || raw == nullptr) {
        return FAILED(hr) ? hr : MAPI_E_CALL_FAILED;
    }
    InterfacePtr held;
    held.Attach(raw, false);
    // Nothing is saved before the marker is on the copy: a pass killed before the one save
    // leaves nothing, one killed after it finds the copy by its marker.
    {
        VynToOfflineTransformer transformer(context, false);
        hr =
            SyncProps(server, raw, &transformer, MessageSyncExcludeTags().Array(), nullptr, true, true, true);
    }
    MapiMessagePtr source;
    MapiMessagePtr copy;
    if (SUCCEEDED(hr)) {
        hr = source.FromMessage(server, true, true, true);
    }
    if (SUCCEEDED(hr)) {
        hr = copy.FromMessage(raw, true, true, true);
    }
    if (SUCCEEDED(hr)) {
        hr = SyncRecipientTable(source, copy, context);
    }
    if (SUCCEEDED(hr)) {
        hr = conflicts::AddConflictCategory(raw);
    }
    if (SUCCEEDED(hr)) {
        // The copy is a message of its own: it goes up under a Message-ID of its own, never found
        // for the message it was taken from.
        SizedSPropTagArray<1> gone = {1, {PR_INTERNET_MESSAGE_ID_W}};
        // Has to follow SyncProps, which may have brought the server message's Message-ID over
        // with the other properties.
        hr = raw->DeleteProps(gone.AsTagArray(), nullptr);
    }
    if (SUCCEEDED(hr)) {
        (void)UpdateAttachmentNames(raw);
        SPropValue value{};
        value.ulPropTag = PR_CONFLICT_SOURCE;
        value.Value.bin = {static_cast<ULONG>(marker.size()), const_cast<BYTE*>(marker.data())};
        hr = HrSetOneProp(raw, &value);
    }
    if (SUCCEEDED(hr)) {
        hr = raw->SaveChanges(KEEP_OPEN_READWRITE);
    }
    if (SUCCEEDED(hr)) {
        // Between the save and the reading of the ID: a process ending here has a marked copy on
        // disk whose ID no caller received, the case FindConflictCopy recovers from.
        win32::CrashPoint("conflict-copy-saved");
        LPSPropValue id = nullptr;
        hr = HrGetOneProp(raw, PR_ENTRYID, &id);
        if (SUCCEEDED(hr) && id != nullptr && id->ulPropTag == PR_ENTRYID) {
            copyId->assign(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb);
        } else if (SUCCEEDED(hr)) {
            // A success without the expected tag is reported as a failure, so S_OK comes with an
            // ID read from the saved copy.
            hr = MAPI_E_NOT_FOUND;
        }
        MAPIFreeBuffer(id);
    }
    source.SetChanged(false);
    copy.SetChanged(false);
    (void)source.Reset();
    (void)copy.Reset();
    return hr;
}

}  // namespace sorvan
