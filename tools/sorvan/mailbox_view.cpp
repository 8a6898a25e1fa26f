#include "tools/sorvan/mailbox_view.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/object_holder.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/utf.h"

namespace sorvan::cli {
namespace {

struct RowsRelease {
    void operator()(SRowSet* rows) const { FreeProws(rows); }
};
struct BufferRelease {
    void operator()(void* buffer) const { MAPIFreeBuffer(buffer); }
};

constexpr ULONG kRowsPerRead = 50;
// A hostile server's tree cannot send the path building round for ever.
constexpr int kDepthLimit = kFolderDepthLimit;
// Entry identifiers begin with 4 flag bytes, which never tell two objects apart.
constexpr std::size_t kEntryIdFlagBytes = 4;
// No store's identifier comes near this; a longer one in a row is left out.
constexpr ULONG kEntryIdLimit = 4096;

std::string Utf8Of(const SPropValue& value) {
    if (PROP_TYPE(value.ulPropTag) != PT_UNICODE || value.Value.lpszW == nullptr) {
        return {};
    }
    return win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(value.Value.lpszW));
}

bool EntryIdOf(const SPropValue& value, EntryIdBytes* id) {
    if (PROP_TYPE(value.ulPropTag) != PT_BINARY || value.Value.bin.cb <= kEntryIdFlagBytes ||
        value.Value.bin.cb > kEntryIdLimit || value.Value.bin.lpb == nullptr) {
        return false;
    }
    id->assign(value.Value.bin.lpb, value.Value.bin.lpb + value.Value.bin.cb);
    return true;
}

// The server's 36-byte identifier of `id`, when it is one.
bool ServerIdOf(const EntryIdBytes& id, StoreEntryId* server) {
    if (id.size() != kStoreEntryIdSize) {
        return false;
    }
    std::memcpy(server, id.data(), kStoreEntryIdSize);
    return true;
}

std::string Key(const EntryIdBytes& id) {
    // Of the server's identifiers, owner and folder number name a folder; the rest of the bytes
    // may differ between listings. Any other store's: its bytes after the flags.
    if (StoreEntryId server{}; ServerIdOf(id, &server)) {
        return std::to_string(server.owner) + ":" + std::to_string(server.objectNumber);
    }
    return id.size() > kEntryIdFlagBytes ? std::string(id.begin() + kEntryIdFlagBytes, id.end())
                                         : std::string();
}

bool SameNameIgnoringCase(const std::string& first, const std::string& second) {
    return first.size() == second.size() &&
           std::equal(first.begin(), first.end(), second.begin(), [](char a, char b) {
               const auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(a) == lower(b);
           });
}

// Reads every row of `view` to its end.
template <typename Each>
HRESULT ReadRows(LPMAPITABLE view, Each each) {
    for (;;) {
        SRowSet* rows = nullptr;
        const HRESULT result = view->QueryRows(kRowsPerRead, 0, &rows);
        std::unique_ptr<SRowSet, RowsRelease> held(rows);
        if (FAILED(result)) {
            return result;
        }
        if (rows == nullptr || rows->cRows == 0) {
            return S_OK;
        }
        for (ULONG r = 0; r < rows->cRows; ++r) {
            each(rows->aRow[r].lpProps, rows->aRow[r].cValues);
        }
    }
}

HRESULT OpenFolderToRead(IMsgStore* store, const EntryIdBytes& id, Holder<IUnknown>* folder) {
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    const HRESULT result = OpenById(store, id, &IID_IMAPIFolder, 0, &type, &object);
    if (FAILED(result)) {
        return result;
    }
    folder->reset(object);
    if (type != MAPI_FOLDER) {
        return MAPI_E_INVALID_ENTRYID;
    }
    return S_OK;
}

// One binary value of `object` (MAPI_E_NOT_FOUND when it has none of at least 5 bytes).
// The special folders a store may name on its Inbox rather than on itself.
constexpr ULONG kReceiveFolderTags[] = {PR_IPM_APPOINTMENT_ENTRYID, PR_IPM_CONTACT_ENTRYID,
                                        PR_IPM_JOURNAL_ENTRYID,     PR_IPM_NOTE_ENTRYID,
                                        PR_IPM_TASK_ENTRYID,        PR_IPM_DRAFTS_ENTRYID};

HRESULT ReadEntryIdProp(IMAPIProp* object, ULONG tag, EntryIdBytes* id) {
    SizedSPropTagArray<1> tags = {1, {tag}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    const HRESULT result = object->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values);
    std::unique_ptr<SPropValue, BufferRelease> held(values);
    if (FAILED(result)) {
        return result;
    }
    if (count != 1 || values == nullptr || values[0].ulPropTag != tag || !EntryIdOf(values[0], id)) {
        return MAPI_E_NOT_FOUND;
    }
    return S_OK;
}

// The keys of the store's hidden tree: its root folder (OpenEntry without an identifier) and the
// folder holding it. None when the root does not open: nothing is then left out.
std::vector<std::string> HiddenKeys(IMsgStore* store) {
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    if (FAILED(store->OpenEntry(0, nullptr, &IID_IMAPIFolder, 0, &type, &object)) || object == nullptr) {
        return {};
    }
    const Holder<IUnknown> root(object);
    auto* folder = static_cast<IMAPIFolder*>(object);
    std::vector<std::string> keys;
    for (const ULONG tag : {PR_ENTRYID, PR_PARENT_ENTRYID}) {
        if (EntryIdBytes id; SUCCEEDED(ReadEntryIdProp(folder, tag, &id))) {
            keys.push_back(Key(id));
        }
    }
    return keys;
}

}  // namespace

HRESULT OpenById(IMsgStore* store, const EntryIdBytes& id, LPCIID type, ULONG flags, ULONG* objectType,
                 LPUNKNOWN* object) {
    if (id.empty()) {
        return MAPI_E_INVALID_ENTRYID;
    }
    // OpenEntry takes the identifier as writable memory; the caller's stays as it is.
    EntryIdBytes copy = id;
    return store->OpenEntry(static_cast<ULONG>(copy.size()), reinterpret_cast<LPENTRYID>(copy.data()), type,
                            flags, objectType, object);
}

HRESULT ReadSpecialFolderId(IMsgStore* store, ULONG tag, EntryIdBytes* id) {
    HRESULT result = ReadEntryIdProp(store, tag, id);
    // A local store records the folders of the Inbox's kinds on its Inbox (the receive folder),
    // where mail programs and the synchroniser's pairing look for them.
    if (result == MAPI_E_NOT_FOUND && std::find(std::begin(kReceiveFolderTags), std::end(kReceiveFolderTags),
                                                tag) != std::end(kReceiveFolderTags)) {
        ULONG size = 0;
        LPENTRYID inbox = nullptr;
        if (SUCCEEDED(store->GetReceiveFolder(nullptr, 0, &size, &inbox, nullptr)) && inbox != nullptr) {
            ULONG type = 0;
            LPUNKNOWN object = nullptr;
            if (SUCCEEDED(store->OpenEntry(size, inbox, &IID_IMAPIFolder, 0, &type, &object)) &&
                object != nullptr) {
                const Holder<IUnknown> folder(object);
                result = ReadEntryIdProp(static_cast<IMAPIFolder*>(object), tag, id);
            }
        }
        MAPIFreeBuffer(inbox);
    }
    // The server store answers folder number 0 for a folder the server never named.
    if (StoreEntryId server{}; SUCCEEDED(result) && ServerIdOf(*id, &server) && server.objectNumber == 0) {
        id->clear();
        return MAPI_E_NOT_FOUND;
    }
    return result;
}

HRESULT ReadTopFolderId(IMsgStore* store, EntryIdBytes* id) {
    return ReadEntryIdProp(store, PR_IPM_SUBTREE_ENTRYID, id);
}

bool SameEntry(IMsgStore* store, const EntryIdBytes& first, const EntryIdBytes& second) {
    if (first.empty() || second.empty()) {
        return false;
    }
    EntryIdBytes a = first;
    EntryIdBytes b = second;
    ULONG same = 0;
    if (SUCCEEDED(store->CompareEntryIDs(static_cast<ULONG>(a.size()), reinterpret_cast<LPENTRYID>(a.data()),
                                         static_cast<ULONG>(b.size()), reinterpret_cast<LPENTRYID>(b.data()),
                                         0, &same))) {
        return same != 0;
    }
    return Key(first) == Key(second);
}

HRESULT ReadFolderTree(IMsgStore* store, std::vector<FolderRow>* rows, LPUNKNOWN* keptTop) {
    rows->clear();
    EntryIdBytes topId;
    HRESULT result = ReadTopFolderId(store, &topId);
    if (FAILED(result)) {
        return result;
    }
    Holder<IUnknown> top;
    result = OpenFolderToRead(store, topId, &top);
    if (FAILED(result)) {
        return result;
    }
    auto* folder = static_cast<IMAPIFolder*>(static_cast<IUnknown*>(top.get()));
    // The top as its own rows name it: the opened folder's identifier, which may be another form
    // of the one the store named.
    std::vector<std::string> topKeys{Key(topId)};
    if (EntryIdBytes own; SUCCEEDED(ReadEntryIdProp(folder, PR_ENTRYID, &own)) && Key(own) != topKeys[0]) {
        topKeys.push_back(Key(own));
    }
    const std::vector<std::string> hidden = HiddenKeys(store);
    LPMAPITABLE view = nullptr;
    result = folder->GetHierarchyTable(CONVENIENT_DEPTH | MAPI_UNICODE, &view);
    if (FAILED(result)) {
        return result;
    }
    Holder<IUnknown> heldView(view);
    SizedSPropTagArray<5> columns = {
        5, {PR_DISPLAY_NAME_W, PR_ENTRYID, PR_PARENT_ENTRYID, PR_CONTENT_COUNT, PR_CONTENT_UNREAD}};
    result = view->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0);
    if (FAILED(result)) {
        return result;
    }
    struct Listed {
        FolderRow row;
        std::string parent;
    };
    std::vector<Listed> listed;
    result = ReadRows(view, [&](const SPropValue* values, ULONG count) {
        Listed item;
        EntryIdBytes parent;
        if (count < 5 || !EntryIdOf(values[1], &item.row.entryId) || !EntryIdOf(values[2], &parent)) {
            return;
        }
        item.row.name = Utf8Of(values[0]);
        item.parent = Key(parent);
        if (PROP_TYPE(values[3].ulPropTag) == PT_LONG && PROP_TYPE(values[4].ulPropTag) == PT_LONG) {
            item.row.counted = true;
            item.row.count = static_cast<std::uint32_t>(values[3].Value.l);
            item.row.unread = static_cast<std::uint32_t>(values[4].Value.l);
        }
        listed.push_back(std::move(item));
    });
    if (FAILED(result)) {
        return result;
    }
    // The server's table names the first level's parent by the server's own number for the
    // mailbox's top, not by the identifier the store gives the top: when no row names the top,
    // its children are the rows of the parent that rows name and no row is, the most often
    // (a row under another parent never listed is still left out).
    const auto namesTop = [&](const Listed& item) {
        return std::find(topKeys.begin(), topKeys.end(), item.parent) != topKeys.end();
    };
    if (std::none_of(listed.begin(), listed.end(), namesTop)) {
        std::map<std::string, std::size_t> own;
        for (const Listed& item : listed) {
            own.emplace(Key(item.row.entryId), 0);
        }
        std::map<std::string, std::size_t> unlisted;
        std::string most;
        for (const Listed& item : listed) {
            if (own.count(item.parent) == 0 && ++unlisted[item.parent] > unlisted[most]) {
                most = item.parent;
            }
        }
        if (!most.empty()) {
            topKeys.push_back(most);
        }
    }
    // Parents before children: a depth-first walk from the top folder, each folder taken once
    // (a row naming itself or a descendant as parent is never reached) and bounded in depth.
    std::multimap<std::string, std::size_t> children;
    for (std::size_t k = 0; k < listed.size(); ++k) {
        children.emplace(listed[k].parent, k);
    }
    std::vector<bool> taken(listed.size(), false);
    struct Visit {
        std::size_t index;  // listed.size() for the top folder
        int depth;
    };
    std::vector<Visit> stack{{listed.size(), 0}};
    while (!stack.empty()) {
        const Visit at = stack.back();
        stack.pop_back();
        std::vector<std::string> keys = topKeys;
        std::string path;
        if (at.index != listed.size()) {
            FolderRow& row = listed[at.index].row;
            row.depth = at.depth;
            rows->push_back(row);
            keys = {Key(row.entryId)};
            path = row.path;
        }
        if (at.depth >= kDepthLimit) {
            continue;
        }
        std::vector<std::size_t> found;
        for (const std::string& key : keys) {
            auto [first, last] = children.equal_range(key);
            for (auto it = first; it != last; ++it) {
                // The store's own hidden tree is the provider's, not the user's.
                if (std::find(hidden.begin(), hidden.end(), Key(listed[it->second].row.entryId)) !=
                    hidden.end()) {
                    continue;
                }
                if (!taken[it->second]) {
                    taken[it->second] = true;
                    FolderRow& child = listed[it->second].row;
                    child.path = path.empty() ? child.name : path + "/" + child.name;
                    found.push_back(it->second);
                }
            }
        }
        // In the store's order whichever key named them; reversed onto the stack so that
        // siblings come out in that order.
        std::sort(found.begin(), found.end());
        for (auto it = found.rbegin(); it != found.rend(); ++it) {
            stack.push_back({*it, at.depth + 1});
        }
    }
    heldView.reset();
    if (keptTop != nullptr) {
        *keptTop = top.release();
    }
    return S_OK;
}

const FolderRow* FindFolder(const std::vector<FolderRow>& rows, const std::string& path) {
    for (const FolderRow& row : rows) {
        if (SameNameIgnoringCase(row.path, path)) {
            return &row;
        }
    }
    return nullptr;
}

namespace {

// The edit distance (insertions, deletions, substitutions) of `a` and `b`, ASCII case ignored.
std::size_t EditDistance(const std::string& a, const std::string& b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    std::vector<std::size_t> previous(b.size() + 1);
    std::vector<std::size_t> current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        previous[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t substitution = previous[j - 1] + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
        }
        std::swap(previous, current);
    }
    return previous[b.size()];
}

}  // namespace

std::vector<std::string> NearestFolders(const std::vector<FolderRow>& rows, const std::string& path,
                                        std::size_t most) {
    // Paths and names longer than this are not compared (the distance costs their product).
    constexpr std::size_t kLongest = 256;
    std::vector<std::pair<std::size_t, const FolderRow*>> near;
    if (path.size() > kLongest) {
        return {};
    }
    const std::string last = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    for (const FolderRow& row : rows) {
        if (row.path.size() > kLongest) {
            continue;
        }
        std::size_t distance = EditDistance(row.path, path);
        std::size_t limit = std::max<std::size_t>(2, std::max(row.path.size(), path.size()) / 3);
        // A name given without its parents ("Alpha" for "Projects/Alpha").
        if (const std::size_t byName = EditDistance(row.name, last); byName < distance) {
            distance = byName;
            limit = std::max<std::size_t>(2, std::max(row.name.size(), last.size()) / 3);
        }
        if (distance <= limit) {
            near.emplace_back(distance, &row);
        }
    }
    std::stable_sort(near.begin(), near.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> paths;
    for (std::size_t k = 0; k < near.size() && k < most; ++k) {
        paths.push_back(near[k].second->path);
    }
    return paths;
}

HRESULT ReadMessages(IMsgStore* store, const FolderRow& folderRow, std::vector<MessageRow>* rows) {
    rows->clear();
    Holder<IUnknown> opened;
    HRESULT result = OpenFolderToRead(store, folderRow.entryId, &opened);
    if (FAILED(result)) {
        return result;
    }
    auto* folder = static_cast<IMAPIFolder*>(static_cast<IUnknown*>(opened.get()));
    LPMAPITABLE view = nullptr;
    result = folder->GetContentsTable(MAPI_UNICODE, &view);
    if (FAILED(result)) {
        return result;
    }
    Holder<IUnknown> heldView(view);
    // The author (From), and who sent the message for the author (Sender) for a message without one.
    SizedSPropTagArray<6> columns = {6,
                                     {PR_SUBJECT_W, PR_SENT_REPRESENTING_NAME_W, PR_MESSAGE_DELIVERY_TIME,
                                      PR_MESSAGE_FLAGS, PR_ENTRYID, PR_SENDER_NAME_W}};
    result = view->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0);
    if (FAILED(result)) {
        return result;
    }
    result = ReadRows(view, [&](const SPropValue* values, ULONG count) {
        if (count < 6) {
            return;
        }
        MessageRow row;
        row.subject = Utf8Of(values[0]);
        row.from = PROP_TYPE(values[1].ulPropTag) == PT_UNICODE ? Utf8Of(values[1]) : Utf8Of(values[5]);
        if (PROP_TYPE(values[2].ulPropTag) == PT_SYSTIME) {
            row.delivered = static_cast<std::int64_t>(
                (static_cast<std::uint64_t>(values[2].Value.ft.dwHighDateTime) << 32) |
                values[2].Value.ft.dwLowDateTime);
        }
        row.unread = PROP_TYPE(values[3].ulPropTag) == PT_LONG && (values[3].Value.l & MSGFLAG_READ) == 0;
        row.submitted =
            PROP_TYPE(values[3].ulPropTag) == PT_LONG && (values[3].Value.l & MSGFLAG_SUBMIT) != 0;
        static_cast<void>(EntryIdOf(values[4], &row.entryId));
        rows->push_back(std::move(row));
    });
    if (FAILED(result)) {
        return result;
    }
    // Newest first; of two that arrived in the same second the later, whose UID is the higher
    // (the server's identifiers carry it; another store's keep the table's order).
    const auto uid = [](const MessageRow& row) -> std::uint32_t {
        StoreEntryId server{};
        return ServerIdOf(row.entryId, &server) ? server.objectNumber : 0;
    };
    std::stable_sort(rows->begin(), rows->end(), [&](const MessageRow& a, const MessageRow& b) {
        return a.delivered != b.delivered ? a.delivered > b.delivered : uid(a) > uid(b);
    });
    return S_OK;
}

std::string Printable(const std::string& text, TextLayout layout, char mark) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        if (lead < 0x80) {
            const bool kept = (lead >= 0x20 && lead != 0x7F) ||
                              (layout == TextLayout::kLines && (lead == '\n' || lead == '\t'));
            out += kept ? static_cast<char>(lead) : mark;
            ++at;
            continue;
        }
        // One UTF-8 sequence: its length, and its code point for the checks below.
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
        char32_t code = length == 4 ? lead & 0x07u : length == 3 ? lead & 0x0Fu : lead & 0x1Fu;
        bool whole = length != 0 && lead <= 0xF4 && at + length <= text.size();
        for (std::size_t k = 1; whole && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[at + k]);
            whole = (next & 0xC0) == 0x80;
            code = code << 6 | (next & 0x3Fu);
        }
        const char32_t smallest = length == 4 ? 0x10000 : length == 3 ? 0x800 : 0x80;
        if (!whole || code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            out += mark;
            ++at;
            continue;
        }
        const bool hidden = (code >= 0x80 && code <= 0x9F) || (code >= 0x202A && code <= 0x202E) ||
                            (code >= 0x2066 && code <= 0x2069);
        if (hidden) {
            out += mark;
        } else {
            out.append(text, at, length);
        }
        at += length;
    }
    return out;
}

std::string FormatDelivery(std::int64_t ticks) {
    constexpr std::int64_t kTicksPerSecond = 10000000;
    constexpr std::int64_t kUnixEpochSeconds = 11644473600;
    if (ticks <= 0) {
        return {};
    }
    const std::time_t seconds = static_cast<std::time_t>(ticks / kTicksPerSecond - kUnixEpochSeconds);
    std::tm parts{};
    if (::gmtime_r(&seconds, &parts) == nullptr) {
        return {};
    }
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts) == 0) {
        return {};
    }
    return text;
}

}  // namespace sorvan::cli
