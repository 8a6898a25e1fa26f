#include "tools/sorvan/mailbox_view.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/remote_store.h"
#include "mapi/msgstore/server_folder.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/service_props.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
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

constexpr ULONG kRowsPerRead = 50;
// A hostile server's tree cannot send the path building round for ever.
constexpr int kDepthLimit = kFolderDepthLimit;

std::string Utf8Of(const SPropValue& value) {
    if (PROP_TYPE(value.ulPropTag) != PT_UNICODE || value.Value.lpszW == nullptr) {
        return {};
    }
    return win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(value.Value.lpszW));
}

bool EntryIdOf(const SPropValue& value, StoreEntryId* id) {
    if (PROP_TYPE(value.ulPropTag) != PT_BINARY || value.Value.bin.cb != kStoreEntryIdSize ||
        value.Value.bin.lpb == nullptr) {
        return false;
    }
    std::memcpy(id, value.Value.bin.lpb, kStoreEntryIdSize);
    return true;
}

std::string Key(const StoreEntryId& id) {
    // Owner and folder number name a folder; the rest of the bytes may differ between listings.
    return std::to_string(id.owner) + ":" + std::to_string(id.objectNumber);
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

HRESULT OpenFolderToRead(CMsgStore* store, StoreEntryId id, Holder<IUnknown>* folder) {
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    const HRESULT result = store->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&id),
                                            &IID_IMAPIFolder, 0, &type, &object);
    if (FAILED(result)) {
        return result;
    }
    folder->reset(object);
    return S_OK;
}

}  // namespace

StoreSession::StoreSession() {
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
}

StoreSession::~StoreSession() {
    if (store_ != nullptr) {
        ULONG flags = 0;
        (void)store_->StoreLogoff(&flags);
        store_->Release();
    }
    if (support_ != nullptr) {
        support_->Release();
    }
}

HRESULT StoreSession::Open(ProfileContext& context, const ConnectionSettings& settings,
                           const std::u16string& server, const std::u16string& user,
                           const std::u16string& displayName, const std::u16string& address) {
    if (support_ == nullptr) {
        support_ = host_.NewSupport(mapi::host::SupportKind::kStore, context.ProfileName(), kStoreProviderUid,
                                    MAPI_STORE_PROVIDER);
    }
    SPropValue values[kServicePropCount] = {};
    for (int k = 0; k < kServicePropCount; ++k) {
        values[k].ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(kServicePropTags[k]));
        values[k].Value.err = MAPI_E_NOT_FOUND;
    }
    std::u16string serverText = server;
    std::u16string userText = user;
    values[kServerName].ulPropTag = PR_SERVER_NAME;
    values[kServerName].Value.lpszW = reinterpret_cast<LPWSTR>(serverText.data());
    values[kUserAccountName].ulPropTag = PR_USER_ACCOUNT_NAME;
    values[kUserAccountName].Value.lpszW = reinterpret_cast<LPWSTR>(userText.data());
    // The profile's user is who writes what this store saves (a draft's From).
    std::u16string nameText = displayName;
    std::u16string addressText = address;
    if (!nameText.empty()) {
        values[kUserDisplayName].ulPropTag = PR_USER_DISPLAY_NAME;
        values[kUserDisplayName].Value.lpszW = reinterpret_cast<LPWSTR>(nameText.data());
    }
    if (!addressText.empty()) {
        values[kUserEmailAddress].ulPropTag = PR_USER_EMAIL_ADDRESS;
        values[kUserEmailAddress].Value.lpszW = reinterpret_cast<LPWSTR>(addressText.data());
    }
    IMsgStore* opened = nullptr;
    const HRESULT result = OpenRemoteStore(context, settings, support_, values, false, &opened);
    if (SUCCEEDED(result)) {
        store_ = static_cast<CMsgStore*>(opened);
    }
    return result;
}

HRESULT ReadFolderTree(CMsgStore* store, ProfileContext& context, std::vector<FolderRow>* rows,
                       LPUNKNOWN* keptTop) {
    rows->clear();
    const StoreEntryId topId = store->MakeFolderEntryId(context.Identifier(ProfileId::kUser),
                                                        context.Identifier(ProfileId::kContainer));
    Holder<IUnknown> top;
    HRESULT result = OpenFolderToRead(store, topId, &top);
    if (FAILED(result)) {
        return result;
    }
    auto* folder = static_cast<IMAPIFolder*>(static_cast<IUnknown*>(top.get()));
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
        StoreEntryId parent{};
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
    // Parents before children: a depth-first walk from the top folder, each folder taken once
    // (a row naming itself or a descendant as parent is never reached) and bounded in depth.
    std::multimap<std::string, std::size_t> children;
    for (std::size_t k = 0; k < listed.size(); ++k) {
        children.emplace(listed[k].parent, k);
    }
    std::vector<bool> taken(listed.size(), false);
    const std::uint32_t hiddenTree = context.SessionFolderId(0);
    struct Visit {
        std::size_t index;  // listed.size() for the top folder
        int depth;
    };
    std::vector<Visit> stack{{listed.size(), 0}};
    while (!stack.empty()) {
        const Visit at = stack.back();
        stack.pop_back();
        std::string key = Key(topId);
        std::string path;
        if (at.index != listed.size()) {
            FolderRow& row = listed[at.index].row;
            row.depth = at.depth;
            rows->push_back(row);
            key = Key(row.entryId);
            path = row.path;
        }
        if (at.depth >= kDepthLimit) {
            continue;
        }
        auto [first, last] = children.equal_range(key);
        std::vector<std::size_t> found;
        for (auto it = first; it != last; ++it) {
            // The store's own hidden tree is the provider's, not the user's.
            if (listed[it->second].row.entryId.objectNumber == hiddenTree) {
                continue;
            }
            if (!taken[it->second]) {
                taken[it->second] = true;
                FolderRow& child = listed[it->second].row;
                child.path = path.empty() ? child.name : path + "/" + child.name;
                found.push_back(it->second);
            }
        }
        // Reversed onto the stack so that siblings come out in the server's order.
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

HRESULT ReadMessages(CMsgStore* store, const FolderRow& folderRow, std::vector<MessageRow>* rows) {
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
        if (PROP_TYPE(values[4].ulPropTag) == PT_BINARY && values[4].Value.bin.cb == kStoreEntryIdSize) {
            std::memcpy(&row.entryId, values[4].Value.bin.lpb, kStoreEntryIdSize);
        }
        rows->push_back(std::move(row));
    });
    if (FAILED(result)) {
        return result;
    }
    // Newest first; of two that arrived in the same second the later, whose UID is the higher.
    std::sort(rows->begin(), rows->end(), [](const MessageRow& a, const MessageRow& b) {
        return a.delivered != b.delivered ? a.delivered > b.delivered
                                          : a.entryId.objectNumber > b.entryId.objectNumber;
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
