#include "platform/mapi/localstore/store_objects.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "platform/mapi/code_page.h"
#include "platform/mapi/host/mapi_functions.h"
#include "platform/mapi/host/snapshot_table.h"
#include "platform/mapi/localstore/prop_object.h"
#include "platform/mapi/localstore/restriction_codec.h"
#include "platform/mapi/localstore/store_changes.h"
#include "platform/mapi/localstore/table_rows.h"
#include "platform/mapi/localstore/value_codec.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/subject_prefix.h"
#include "platform/mapi/table/row_comparison.h"
#include "platform/win32/crash_point.h"

namespace mapi::localstore {
namespace {

// The store's own record of its receive folder (an entry identifier).
constexpr ULONG PR_LOCAL_RECEIVE_FOLDER = 0x67010102;

constexpr ULONG kFolderAccess = MAPI_ACCESS_MODIFY | MAPI_ACCESS_READ | MAPI_ACCESS_DELETE |
                                MAPI_ACCESS_CREATE_HIERARCHY | MAPI_ACCESS_CREATE_CONTENTS |
                                MAPI_ACCESS_CREATE_ASSOCIATED;
constexpr ULONG kMessageAccess = MAPI_ACCESS_MODIFY | MAPI_ACCESS_READ | MAPI_ACCESS_DELETE;

constexpr ULONG kSetReadClear = 0x00000004;  // CLEAR_READ_FLAG
constexpr ULONG kSetReadKnown = 0x00000001 | 0x00000004 | 0x00000008 | 0x00000010 | 0x00000020 | 0x00000040;

constexpr ULONG RECURSIVE_SORT = 0x00000002;

std::string ContentsSortKey(std::uint32_t node) {
    return "contents_sort:" + std::to_string(node);
}

constexpr ULONG kForegroundSearch = 0x00000010;  // FOREGROUND_SEARCH
constexpr ULONG kBackgroundSearch = 0x00000020;  // BACKGROUND_SEARCH
constexpr ULONG kSearchKnown =
    STOP_SEARCH | RESTART_SEARCH | RECURSIVE_SEARCH | SHALLOW_SEARCH | kForegroundSearch | kBackgroundSearch;

constexpr ULONG STORE_ENTRYID_UNIQUE = 0x00000001;
constexpr ULONG STORE_READONLY = 0x00000002;
constexpr ULONG STORE_SEARCH_OK = 0x00000004;
constexpr ULONG STORE_MODIFY_OK = 0x00000008;
constexpr ULONG STORE_CREATE_OK = 0x00000010;
constexpr ULONG STORE_ATTACH_OK = 0x00000020;
constexpr ULONG STORE_OLE_OK = 0x00000040;
constexpr ULONG STORE_NOTIFY_OK = 0x00000100;
constexpr ULONG STORE_MV_PROPS_OK = 0x00000200;
constexpr ULONG STORE_CATEGORIZE_OK = 0x00000400;
constexpr ULONG STORE_RTF_OK = 0x00000800;
constexpr ULONG STORE_RESTRICTION_OK = 0x00001000;
constexpr ULONG STORE_SORT_OK = 0x00002000;
constexpr ULONG STORE_HTML_OK = 0x00010000;
constexpr ULONG STORE_UNICODE_OK = 0x00040000;
constexpr ULONG kStoreSupportMask = STORE_ENTRYID_UNIQUE | STORE_SEARCH_OK | STORE_NOTIFY_OK | STORE_MODIFY_OK | STORE_CREATE_OK | STORE_ATTACH_OK |
                                    STORE_OLE_OK | STORE_MV_PROPS_OK | STORE_RTF_OK | STORE_RESTRICTION_OK |
                                    STORE_SORT_OK | STORE_HTML_OK | STORE_UNICODE_OK;

StoredValue EncodeOne(const SPropValue& value) {
    StoredValue stored;
    stored.type = PROP_TYPE(value.ulPropTag);
    static_cast<void>(EncodeValue(value, stored.bytes));
    return stored;
}

StoredValue EncodeUnicode(const std::u16string& text) {
    SPropValue value{};
    value.ulPropTag = PR_DISPLAY_NAME_W;
    value.Value.lpszW = const_cast<LPWSTR>(text.c_str());
    return EncodeOne(value);
}

StoredValue EncodeBinary(const std::vector<BYTE>& bytes) {
    SPropValue value{};
    value.ulPropTag = PR_ENTRYID;
    value.Value.bin.cb = static_cast<ULONG>(bytes.size());
    value.Value.bin.lpb = const_cast<LPBYTE>(bytes.data());
    return EncodeOne(value);
}

std::u16string Utf16Of(const char* text) {
    std::u16string out;
    while (text != nullptr && *text != 0) {
        out += static_cast<char16_t>(static_cast<unsigned char>(*text++));
    }
    return out;
}

// The text of a folder name given in either width.
std::u16string NameArgument(LPTSTR name, ULONG flags) {
    if (name == nullptr) {
        return {};
    }
    if ((flags & MAPI_UNICODE) != 0) {
        return std::u16string(reinterpret_cast<const char16_t*>(name));
    }
    const int needed = MultiByteToWideChar(CP_ACP, 0, name, -1, nullptr, 0);
    if (needed <= 1) {
        return {};
    }
    std::u16string out(static_cast<std::size_t>(needed), u'\0');
    MultiByteToWideChar(CP_ACP, 0, name, -1, out.data(), needed);
    out.resize(static_cast<std::size_t>(needed - 1));
    return out;
}

bool SameName(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i];
        char16_t y = b[i];
        x = (x >= u'A' && x <= u'Z') ? static_cast<char16_t>(x + 32) : x;
        y = (y >= u'A' && y <= u'Z') ? static_cast<char16_t>(y + 32) : y;
        if (x != y) {
            return false;
        }
    }
    return true;
}

std::u16string DecodeUnicode(const StoredValue& value) {
    if (value.type != PT_UNICODE || value.bytes.size() % 2 != 0) {
        return {};
    }
    std::u16string out(value.bytes.size() / 2, u'\0');
    std::memcpy(out.data(), value.bytes.data(), value.bytes.size());
    return out;
}


}  // namespace

StoreShared::~StoreShared() {
    if (changes != nullptr) {
        changes->Stop();
    }
}

std::vector<BYTE> MakeEntryId(const MAPIUID& uid, std::uint32_t node) {
    std::vector<BYTE> id(4, 0);
    const std::vector<BYTE> key = RecordKey(uid, node);
    id.insert(id.end(), key.begin(), key.end());
    return id;
}

bool ParseEntryId(const StoreShared& shared, ULONG size, const BYTE* bytes, std::uint32_t* node) {
    if (size != kEntryIdSize || bytes == nullptr || std::memcmp(bytes + 4, shared.db->Uid().ab, 16) != 0) {
        return false;
    }
    *node = static_cast<std::uint32_t>(bytes[20]) | (static_cast<std::uint32_t>(bytes[21]) << 8) |
            (static_cast<std::uint32_t>(bytes[22]) << 16) | (static_cast<std::uint32_t>(bytes[23]) << 24);
    return true;
}

namespace {

// The node an entry ID argument names: MAPI_E_INVALID_ENTRYID for one that is not of this store.
[[nodiscard]] HRESULT EntryIdNode(const StoreShared& shared, ULONG size, LPENTRYID entryId, std::uint32_t* node) {
    if (!ParseEntryId(shared, size, reinterpret_cast<const BYTE*>(entryId), node)) {
        return MAPI_E_INVALID_ENTRYID;
    }
    return S_OK;
}

// Begins `tx` and loads the row of `node` in it: the opening of an operation that changes one entry.
// The caller holds the database's mutex.
[[nodiscard]] HRESULT BeginAndLoad(StoreDb& db, StoreDb::Transaction& tx, std::uint32_t node, NodeRow* row) {
    if (HRESULT hr = tx.Begin(); FAILED(hr)) {
        return hr;
    }
    return db.Node(node, row);
}

// The property changes of `from` (values set, properties deleted) laid over those of `into`.
template <typename Save>
void MergePropChanges(Save& into, const Save& from) {
    for (const auto& [id, value] : from.set) {
        into.set[id] = value;
        into.deleted.erase(id);
    }
    for (ULONG id : from.deleted) {
        into.set.erase(id);
        into.deleted.insert(id);
    }
}

}  // namespace

void MergeAttachSave(AttachSave& into, const AttachSave& from) {
    into.isNew = into.isNew || from.isNew;
    MergePropChanges(into, from);
    if (from.embedded) {
        if (!into.embedded || from.embeddedReplaced) {
            into.embedded = std::make_shared<MessageSave>(*from.embedded);
            into.embeddedReplaced = into.embeddedReplaced || from.embeddedReplaced;
        } else {
            MergeMessageSave(*into.embedded, *from.embedded);
        }
    }
}

void MergeMessageSave(MessageSave& into, const MessageSave& from) {
    into.isNew = into.isNew || from.isNew;
    if (from.flags) {
        into.flags = from.flags;
    }
    MergePropChanges(into, from);
    if (from.recipients) {
        into.recipients = from.recipients;
    }
    for (ULONG num : from.deletedAttachments) {
        into.attachments.erase(num);
        into.deletedAttachments.insert(num);
    }
    for (const auto& [num, attach] : from.attachments) {
        auto& slot = into.attachments[num];
        if (!slot) {
            slot = std::make_shared<AttachSave>(*attach);
        } else {
            MergeAttachSave(*slot, *attach);
        }
    }
}

HRESULT WriteMessageSave(StoreDb& db, const MessageSave& save, std::uint32_t parent, bool embedded) {
    if (save.isNew) {
        NodeRow row;
        row.node = save.node;
        row.parent = parent;
        row.kind = kKindMessage;
        row.flags = save.flags.value_or(0) | (embedded ? kNodeEmbedded : 0);
        if (HRESULT hr = db.InsertNode(row); FAILED(hr)) {
            return hr;
        }
    } else if (save.flags) {
        if (HRESULT hr = db.SetNodeFlags(save.node, *save.flags | (embedded ? kNodeEmbedded : 0)); FAILED(hr)) {
            return hr;
        }
    }
    for (const auto& [id, value] : save.set) {
        if (HRESULT hr = db.PutValue(save.node, id, value); FAILED(hr)) {
            return hr;
        }
    }
    for (ULONG id : save.deleted) {
        if (HRESULT hr = db.DeleteValue(save.node, id); FAILED(hr)) {
            return hr;
        }
    }
    if (save.recipients) {
        if (HRESULT hr = db.ReplaceRecipients(save.node, *save.recipients); FAILED(hr)) {
            return hr;
        }
    }
    std::vector<NodeRow> existing;
    if (!save.deletedAttachments.empty()) {
        if (HRESULT hr = db.Children(save.node, kKindAttachment, &existing); FAILED(hr)) {
            return hr;
        }
        for (const NodeRow& row : existing) {
            if (save.deletedAttachments.count(row.num) != 0) {
                if (HRESULT hr = db.DeleteTree(row.node); FAILED(hr)) {
                    return hr;
                }
            }
        }
    }
    for (const auto& [num, attach] : save.attachments) {
        if (attach->isNew) {
            NodeRow row;
            row.node = attach->node;
            row.parent = save.node;
            row.kind = kKindAttachment;
            row.num = num;
            if (HRESULT hr = db.InsertNode(row); FAILED(hr)) {
                return hr;
            }
        }
        for (const auto& [id, value] : attach->set) {
            if (HRESULT hr = db.PutValue(attach->node, id, value); FAILED(hr)) {
                return hr;
            }
        }
        for (ULONG id : attach->deleted) {
            if (HRESULT hr = db.DeleteValue(attach->node, id); FAILED(hr)) {
                return hr;
            }
        }
        if (attach->embedded) {
            if (attach->embeddedReplaced) {
                std::vector<NodeRow> old;
                if (HRESULT hr = db.Children(attach->node, kKindMessage, &old); FAILED(hr)) {
                    return hr;
                }
                for (const NodeRow& row : old) {
                    if (row.node != attach->embedded->node) {
                        if (HRESULT hr = db.DeleteTree(row.node); FAILED(hr)) {
                            return hr;
                        }
                    }
                }
            }
            if (HRESULT hr = WriteMessageSave(db, *attach->embedded, attach->node, true); FAILED(hr)) {
                return hr;
            }
        }
    }
    return S_OK;
}

namespace {

class CLocalStore;
class CLocalFolder;
class CLocalMessage;
class CLocalAttach;

// Identity values every object computes: entry identifiers and keys, the store's identity.
HRESULT ComputeIdentity(const StoreShared& shared, ULONG tag, std::uint32_t node, ULONG objectType, ULONG access,
                        const std::vector<BYTE>& parentId, LPVOID parent, SPropValue* value) {
    const MAPIUID& uid = shared.db->Uid();
    switch (PROP_ID(tag)) {
        case PROP_ID(PR_ENTRYID):
            return SetBinary(MakeEntryId(uid, node), parent, tag, value);
        case PROP_ID(PR_PARENT_ENTRYID):
            if (parentId.empty()) {
                return MAPI_E_NOT_FOUND;
            }
            return SetBinary(parentId, parent, tag, value);
        case PROP_ID(PR_RECORD_KEY):
            return SetBinary(RecordKey(uid, node), parent, tag, value);
        case PROP_ID(PR_INSTANCE_KEY):
            return SetBinary(InstanceKey(node), parent, tag, value);
        case PROP_ID(PR_STORE_ENTRYID):
            return SetBinary(MakeEntryId(uid, StoreDb::kStoreNode), parent, tag, value);
        case PROP_ID(PR_STORE_RECORD_KEY):
            return SetBinary(std::vector<BYTE>(uid.ab, uid.ab + 16), parent, tag, value);
        case PROP_ID(PR_MDB_PROVIDER):
            return SetBinary(std::vector<BYTE>(kLocalStoreProviderUid.ab, kLocalStoreProviderUid.ab + 16), parent, tag,
                             value);
        case PROP_ID(PR_OBJECT_TYPE):
            SetLong(tag, static_cast<LONG>(objectType), value);
            return S_OK;
        case PROP_ID(PR_ACCESS):
            SetLong(tag, static_cast<LONG>(access), value);
            return S_OK;
        case PROP_ID(PR_ACCESS_LEVEL):
            SetLong(tag, (access & MAPI_ACCESS_MODIFY) != 0 ? 1 : 0, value);
            return S_OK;
        default:
            return MAPI_E_NOT_FOUND;
    }
}

bool IsIdentity(ULONG id) {
    switch (id) {
        case PROP_ID(PR_ENTRYID):
        case PROP_ID(PR_PARENT_ENTRYID):
        case PROP_ID(PR_RECORD_KEY):
        case PROP_ID(PR_INSTANCE_KEY):
        case PROP_ID(PR_STORE_ENTRYID):
        case PROP_ID(PR_STORE_RECORD_KEY):
        case PROP_ID(PR_MDB_PROVIDER):
        case PROP_ID(PR_OBJECT_TYPE):
        case PROP_ID(PR_ACCESS):
        case PROP_ID(PR_ACCESS_LEVEL):
            return true;
        default:
            return false;
    }
}

void IdentityTags(std::vector<ULONG>* tags, bool withParent, bool withAccess) {
    tags->insert(tags->end(), {PR_ENTRYID, PR_RECORD_KEY, PR_INSTANCE_KEY, PR_STORE_ENTRYID, PR_STORE_RECORD_KEY,
                               PR_MDB_PROVIDER, PR_OBJECT_TYPE});
    if (withParent) {
        tags->push_back(PR_PARENT_ENTRYID);
    }
    if (withAccess) {
        tags->push_back(PR_ACCESS);
        tags->push_back(PR_ACCESS_LEVEL);
    }
}

HRESULT OpenNode(const SharedPtr& shared, std::uint32_t node, ULONG flags, ULONG* type, LPUNKNOWN* object);

constexpr const char* kReceivePrefix = "receive:";

std::string LowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// A message class argument (null: ""), which must be printable ASCII without a blank.
bool ClassArgument(LPTSTR text, ULONG flags, std::string* out) {
    out->clear();
    if (text == nullptr) {
        return true;
    }
    const std::u16string wide = NameArgument(text, flags);
    for (char16_t c : wide) {
        if (c <= 0x20 || c >= 0x7F) {
            return false;
        }
        out->push_back(static_cast<char>(c));
    }
    return out->size() <= 255;
}

// ---- Messages and attachments

class CLocalAttach;

class CLocalMessage final : public PropObject<IMessage, IID_IMessage> {
public:
    // A message of a folder (`owner` null) or the message of an attachment.
    CLocalMessage(SharedPtr shared, std::uint32_t node, std::uint32_t parent, bool writable, CLocalAttach* owner);
    ~CLocalMessage() override;

    // Loads the committed state (not for a new message); `pending` is what the owner holds unsaved.
    HRESULT Load(bool isNew, std::int64_t flags, const MessageSave* pending);

    [[nodiscard]] HRESULT SaveChanges(ULONG flags) override;
    [[nodiscard]] HRESULT GetAttachmentTable(ULONG flags, LPMAPITABLE* table) override;
    [[nodiscard]] HRESULT OpenAttach(ULONG num, LPCIID iid, ULONG flags, LPATTACH* attach) override;
    [[nodiscard]] HRESULT CreateAttach(LPCIID iid, ULONG flags, ULONG* num, LPATTACH* attach) override;
    [[nodiscard]] HRESULT DeleteAttach(ULONG num, ULONG_PTR, LPMAPIPROGRESS, ULONG flags) override;
    [[nodiscard]] HRESULT GetRecipientTable(ULONG flags, LPMAPITABLE* table) override;
    [[nodiscard]] HRESULT ModifyRecipients(ULONG flags, LPADRLIST mods) override;
    [[nodiscard]] HRESULT SubmitMessage(ULONG flags) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT SetReadFlag(ULONG flags) override;

    // An attachment's SaveChanges.
    HRESULT AcceptAttach(ULONG num, const AttachSave& save);
    CLocalAttach* Owner() const { return owner_; }

protected:
    HRESULT Computed(ULONG tag, LPVOID parent, SPropValue* value) override;
    bool IsComputed(ULONG id) const override;
    void ComputedTags(std::vector<ULONG>* tags) override;
    HRESULT SetSpecial(const SPropValue& value) override;
    void FollowValues(const std::vector<ULONG>& ids, bool removed) override;
    HRESULT OpenSubObject(ULONG tag, REFIID iid, ULONG flags, LPUNKNOWN* object) override;

private:
    // Attachments as this instance sees them: number -> node, with whether the file has it.
    struct AttachEntry {
        std::uint32_t node = 0;
        bool inFile = false;
    };
    std::vector<BYTE> ParentId();
    HRESULT BuildSave(MessageSave* save);

    std::uint32_t parent_;
    CLocalAttach* owner_;
    bool isNew_ = false;
    std::int64_t flags_ = 0;
    bool flagsChanged_ = false;
    std::vector<PropMap> recipients_;
    bool recipientsChanged_ = false;
    std::map<ULONG, AttachEntry> attachments_;
    std::map<ULONG, std::shared_ptr<AttachSave>> pendingAttachments_;
    std::set<ULONG> deletedAttachments_;
    ULONG nextAttachNum_ = 0;
};

class CLocalAttach final : public PropObject<IAttach, IID_IAttachment> {
public:
    CLocalAttach(SharedPtr shared, std::uint32_t node, ULONG num, bool isNew, bool writable, CLocalMessage* message)
        : PropObject(std::move(shared), node, writable), num_(num), isNew_(isNew), message_(message) {
        message_->AddRef();
    }
    ~CLocalAttach() override { message_->Release(); }

    HRESULT Load(const AttachSave* pending) {
        std::lock_guard lock(mutex_);
        if (!isNew_) {
            DbLock db(*shared_->db);
            if (HRESULT hr = shared_->db->LoadProps(node_, &props_); FAILED(hr)) {
                return hr;
            }
        }
        if (pending != nullptr) {
            for (const auto& [id, value] : pending->set) {
                props_[id] = value;
            }
            for (ULONG id : pending->deleted) {
                props_.erase(id);
            }
            if (pending->embedded) {
                embedded_ = std::make_shared<MessageSave>(*pending->embedded);
                embeddedReplaced_ = pending->embeddedReplaced;
            }
        }
        return S_OK;
    }

    [[nodiscard]] HRESULT SaveChanges(ULONG flags) override {
        AttachSave save;
        {
            std::lock_guard lock(mutex_);
            if (!writable_) {
                return MAPI_E_NO_ACCESS;
            }
            save.node = node_;
            save.isNew = isNew_;
            for (ULONG id : changed_) {
                save.set[id] = props_[id];
            }
            save.deleted = deleted_;
            if (embeddedChanged_) {
                save.embedded = embedded_;
                save.embeddedReplaced = embeddedReplaced_;
            }
        }
        if (HRESULT hr = message_->AcceptAttach(num_, save); FAILED(hr)) {
            return hr;
        }
        std::lock_guard lock(mutex_);
        changed_.clear();
        deleted_.clear();
        embeddedChanged_ = false;
        return S_OK;
    }

    // The embedded message's SaveChanges.
    HRESULT AcceptEmbedded(const MessageSave& save, bool replaced) {
        std::lock_guard lock(mutex_);
        if (!embedded_ || replaced) {
            embedded_ = std::make_shared<MessageSave>(save);
            embeddedReplaced_ = embeddedReplaced_ || replaced;
        } else {
            MergeMessageSave(*embedded_, save);
        }
        embeddedChanged_ = true;
        return S_OK;
    }

    std::uint32_t ParentMessageNode() const;
    std::vector<BYTE> TopMessageId();

protected:
    HRESULT Computed(ULONG tag, LPVOID parent, SPropValue* value) override {
        if (PROP_ID(tag) == PROP_ID(PR_ATTACH_NUM)) {
            SetLong(tag, static_cast<LONG>(num_), value);
            return S_OK;
        }
        if (PROP_ID(tag) == PROP_ID(PR_OBJECT_TYPE)) {
            SetLong(tag, MAPI_ATTACH, value);
            return S_OK;
        }
        if (PROP_ID(tag) == PROP_ID(PR_ATTACH_SIZE)) {
            std::uint64_t size = 0;
            for (const auto& [id, stored] : props_) {
                size += stored.Size();
            }
            SetLong(tag, static_cast<LONG>(std::min<std::uint64_t>(size, 0x7FFFFFFF)), value);
            return S_OK;
        }
        if (PROP_ID(tag) == PROP_ID(PR_RECORD_KEY) || PROP_ID(tag) == PROP_ID(PR_INSTANCE_KEY) ||
            PROP_ID(tag) == PROP_ID(PR_STORE_ENTRYID) || PROP_ID(tag) == PROP_ID(PR_STORE_RECORD_KEY) ||
            PROP_ID(tag) == PROP_ID(PR_MDB_PROVIDER) || PROP_ID(tag) == PROP_ID(PR_ACCESS) ||
            PROP_ID(tag) == PROP_ID(PR_ACCESS_LEVEL)) {
            return ComputeIdentity(*shared_, tag, node_, MAPI_ATTACH, kMessageAccess, {}, parent, value);
        }
        return MAPI_E_NOT_FOUND;
    }
    bool IsComputed(ULONG id) const override {
        return id == PROP_ID(PR_ATTACH_NUM) || id == PROP_ID(PR_OBJECT_TYPE) || id == PROP_ID(PR_ATTACH_SIZE) ||
               id == PROP_ID(PR_RECORD_KEY) || id == PROP_ID(PR_INSTANCE_KEY) || id == PROP_ID(PR_STORE_ENTRYID) ||
               id == PROP_ID(PR_STORE_RECORD_KEY) || id == PROP_ID(PR_MDB_PROVIDER) || id == PROP_ID(PR_ACCESS) ||
               id == PROP_ID(PR_ACCESS_LEVEL) || id == PROP_ID(PR_ENTRYID) || id == PROP_ID(PR_PARENT_ENTRYID);
    }
    void ComputedTags(std::vector<ULONG>* tags) override {
        tags->insert(tags->end(), {PR_ATTACH_NUM, PR_OBJECT_TYPE, PR_ATTACH_SIZE, PR_RECORD_KEY, PR_INSTANCE_KEY});
    }
    HRESULT OpenSubObject(ULONG tag, REFIID iid, ULONG flags, LPUNKNOWN* object) override;

private:
    const ULONG num_;
    const bool isNew_;
    CLocalMessage* message_;
    std::shared_ptr<MessageSave> embedded_;  // what the embedded message saved, not yet in the file
    bool embeddedChanged_ = false;
    bool embeddedReplaced_ = false;
    friend class CLocalMessage;
};

CLocalMessage::CLocalMessage(SharedPtr shared, std::uint32_t node, std::uint32_t parent, bool writable,
                             CLocalAttach* owner)
    : PropObject(std::move(shared), node, writable), parent_(parent), owner_(owner) {
    if (owner_ != nullptr) {
        owner_->AddRef();
    }
}

CLocalMessage::~CLocalMessage() {
    if (owner_ != nullptr) {
        owner_->Release();
    }
}

HRESULT CLocalMessage::Load(bool isNew, std::int64_t flags, const MessageSave* pending) {
    std::lock_guard lock(mutex_);
    isNew_ = isNew;
    flags_ = flags & 0xFFFFFFFF;
    StoreDb& db = *shared_->db;
    if (!isNew) {
        DbLock dbLock(db);
        if (HRESULT hr = db.LoadProps(node_, &props_); FAILED(hr)) {
            return hr;
        }
        if (HRESULT hr = db.LoadRecipients(node_, &recipients_); FAILED(hr)) {
            return hr;
        }
        std::vector<NodeRow> rows;
        if (HRESULT hr = db.Children(node_, kKindAttachment, &rows); FAILED(hr)) {
            return hr;
        }
        for (const NodeRow& row : rows) {
            attachments_[row.num] = AttachEntry{row.node, true};
            nextAttachNum_ = std::max<ULONG>(nextAttachNum_, row.num + 1);
        }
    }
    if (pending != nullptr) {
        if (pending->flags) {
            flags_ = *pending->flags & 0xFFFFFFFF;
        }
        for (const auto& [id, value] : pending->set) {
            props_[id] = value;
        }
        for (ULONG id : pending->deleted) {
            props_.erase(id);
        }
        if (pending->recipients) {
            recipients_ = *pending->recipients;
        }
        for (ULONG num : pending->deletedAttachments) {
            attachments_.erase(num);
        }
        for (const auto& [num, attach] : pending->attachments) {
            auto& entry = attachments_[num];
            entry.node = attach->node;
            pendingAttachments_[num] = std::make_shared<AttachSave>(*attach);
            nextAttachNum_ = std::max<ULONG>(nextAttachNum_, num + 1);
        }
    }
    return S_OK;
}

std::vector<BYTE> CLocalMessage::ParentId() {
    if (owner_ != nullptr) {
        return owner_->TopMessageId();
    }
    return MakeEntryId(shared_->db->Uid(), parent_);
}

bool CLocalMessage::IsComputed(ULONG id) const {
    return IsIdentity(id) || id == PROP_ID(PR_MESSAGE_FLAGS) || id == PROP_ID(PR_HASATTACH) ||
           id == PROP_ID(PR_MESSAGE_SIZE);
}

void CLocalMessage::ComputedTags(std::vector<ULONG>* tags) {
    IdentityTags(tags, true, true);
    if (owner_ != nullptr) {
        std::erase(*tags, PR_ENTRYID);
    }
    tags->insert(tags->end(), {PR_MESSAGE_FLAGS, PR_HASATTACH, PR_MESSAGE_SIZE});
}

HRESULT CLocalMessage::Computed(ULONG tag, LPVOID parent, SPropValue* value) {
    switch (PROP_ID(tag)) {
        case PROP_ID(PR_MESSAGE_FLAGS): {
            LONG flags = static_cast<LONG>(flags_);
            flags = attachments_.empty() ? (flags & ~static_cast<LONG>(MSGFLAG_HASATTACH))
                                         : (flags | static_cast<LONG>(MSGFLAG_HASATTACH));
            SetLong(tag, flags, value);
            return S_OK;
        }
        case PROP_ID(PR_HASATTACH):
            SetBool(tag, !attachments_.empty(), value);
            return S_OK;
        case PROP_ID(PR_MESSAGE_SIZE):
            SetLong(tag, MessageSize(props_), value);
            return S_OK;
        case PROP_ID(PR_ENTRYID):
            if (owner_ != nullptr) {
                return MAPI_E_NOT_FOUND;
            }
            break;
        default:
            break;
    }
    return ComputeIdentity(*shared_, tag, node_, MAPI_MESSAGE, writable_ ? kMessageAccess : MAPI_ACCESS_READ,
                           ParentId(), parent, value);
}

HRESULT CLocalMessage::SetSpecial(const SPropValue& value) {
    if (PROP_ID(value.ulPropTag) != PROP_ID(PR_MESSAGE_FLAGS)) {
        return S_FALSE;
    }
    if (PROP_TYPE(value.ulPropTag) != PT_LONG) {
        return MAPI_E_INVALID_TYPE;
    }
    // Settable until the first save; after it only SetReadFlag changes it (unless configured).
    if (!isNew_ && !shared_->options.messageFlagsWritable) {
        return MAPI_E_COMPUTED;
    }
    const std::int64_t associated = flags_ & MSGFLAG_ASSOCIATED;
    flags_ = (static_cast<std::int64_t>(value.Value.ul) & ~static_cast<std::int64_t>(MSGFLAG_ASSOCIATED)) | associated;
    flagsChanged_ = true;
    return S_OK;
}

// The subject's prefix and the normalised subject follow the subject: derived when it is set
// (a prefix the same call sets is kept, as is a normalised subject it sets), dropped with it.
void CLocalMessage::FollowValues(const std::vector<ULONG>& ids, bool removed) {
    const auto has = [&](ULONG tag) { return std::find(ids.begin(), ids.end(), PROP_ID(tag)) != ids.end(); };
    const bool subjectSet = has(PR_SUBJECT_W);
    const bool prefixSet = has(PR_SUBJECT_PREFIX_W);
    if (removed) {
        if (subjectSet) {
            DropValue(PROP_ID(PR_SUBJECT_PREFIX_W));
            DropValue(PROP_ID(PR_NORMALIZED_SUBJECT_W));
        }
        return;
    }
    std::u16string subject;
    if ((!subjectSet && !prefixSet) || !KeptText(PROP_ID(PR_SUBJECT_W), &subject)) {
        return;
    }
    std::u16string prefix;
    if (!prefixSet) {
        prefix = subject.substr(0, SubjectPrefixLength(subject));
        KeepText(PROP_ID(PR_SUBJECT_PREFIX_W), prefix);
    } else if (!KeptText(PROP_ID(PR_SUBJECT_PREFIX_W), &prefix)) {
        prefix.clear();
    }
    if (!has(PR_NORMALIZED_SUBJECT_W)) {
        KeepText(PROP_ID(PR_NORMALIZED_SUBJECT_W),
                 std::u16string_view(subject).substr(subject.starts_with(prefix) ? prefix.size() : 0));
    }
}

HRESULT CLocalMessage::BuildSave(MessageSave* save) {
    save->node = node_;
    save->isNew = isNew_;
    if (flagsChanged_ || isNew_) {
        save->flags = flags_;
    }
    const FILETIME now = NowFileTime();
    if (changed_.count(PROP_ID(PR_LAST_MODIFICATION_TIME)) == 0) {
        props_[PROP_ID(PR_LAST_MODIFICATION_TIME)] = EncodeFileTime(now);
        changed_.insert(PROP_ID(PR_LAST_MODIFICATION_TIME));
        deleted_.erase(PROP_ID(PR_LAST_MODIFICATION_TIME));
    }
    if (isNew_) {
        if (props_.count(PROP_ID(PR_CREATION_TIME)) == 0) {
            props_[PROP_ID(PR_CREATION_TIME)] = EncodeFileTime(now);
            changed_.insert(PROP_ID(PR_CREATION_TIME));
        }
        if (props_.count(PROP_ID(PR_SEARCH_KEY)) == 0) {
            props_[PROP_ID(PR_SEARCH_KEY)] = EncodeBinary(RecordKey(shared_->db->Uid(), node_));
            changed_.insert(PROP_ID(PR_SEARCH_KEY));
        }
    }
    for (ULONG id : changed_) {
        save->set[id] = props_[id];
    }
    save->deleted = deleted_;
    if (recipientsChanged_) {
        save->recipients = recipients_;
    }
    save->attachments = pendingAttachments_;
    save->deletedAttachments = deletedAttachments_;
    return S_OK;
}

HRESULT CLocalMessage::SaveChanges(ULONG flags) {
    std::unique_lock lock(mutex_);
    if (!writable_) {
        return MAPI_E_NO_ACCESS;
    }
    MessageSave save;
    if (HRESULT hr = BuildSave(&save); FAILED(hr)) {
        return hr;
    }
    if (owner_ != nullptr) {
        const bool replaced = isNew_;
        lock.unlock();
        if (HRESULT hr = owner_->AcceptEmbedded(save, replaced); FAILED(hr)) {
            return hr;
        }
        lock.lock();
    } else {
        StoreDb& db = *shared_->db;
        DbLock dbLock(db);
        StoreDb::Transaction tx(db);
        if (HRESULT hr = tx.Begin(); FAILED(hr)) {
            return hr;
        }
        if (!isNew_) {
            // A message deleted since it was opened stays deleted: its save has nowhere to go.
            NodeRow row;
            if (HRESULT hr = db.Node(node_, &row); FAILED(hr)) {
                return hr == MAPI_E_NOT_FOUND ? MAPI_E_OBJECT_DELETED : hr;
            }
        }
        if (HRESULT hr = WriteMessageSave(db, save, parent_, false); FAILED(hr)) {
            return hr;
        }
        win32::CrashPoint("localstore.save.written");
        if (HRESULT hr = tx.Commit(); FAILED(hr)) {
            return hr;
        }
        for (const auto& [num, attach] : pendingAttachments_) {
            attachments_[num].inFile = true;
        }
    }
    isNew_ = false;
    flagsChanged_ = false;
    recipientsChanged_ = false;
    changed_.clear();
    deleted_.clear();
    if (owner_ == nullptr) {
        pendingAttachments_.clear();
        deletedAttachments_.clear();
    }
    return S_OK;
}

HRESULT CLocalMessage::SetReadFlag(ULONG flags) {
    if ((flags & ~kSetReadKnown) != 0) {
        return MAPI_E_UNKNOWN_FLAGS;
    }
    std::lock_guard lock(mutex_);
    const bool read = (flags & kSetReadClear) == 0;
    const std::int64_t updated = read ? (flags_ | MSGFLAG_READ) : (flags_ & ~static_cast<std::int64_t>(MSGFLAG_READ));
    if (isNew_ || owner_ != nullptr) {
        flags_ = updated;
        flagsChanged_ = true;
        return S_OK;
    }
    // Committed at once, whatever else this instance holds unsaved.
    StoreDb& db = *shared_->db;
    DbLock dbLock(db);
    StoreDb::Transaction tx(db);
    if (HRESULT hr = tx.Begin(); FAILED(hr)) {
        return hr;
    }
    NodeRow row;
    if (HRESULT hr = db.Node(node_, &row); FAILED(hr)) {
        return hr == MAPI_E_NOT_FOUND ? MAPI_E_OBJECT_DELETED : hr;
    }
    const std::int64_t stored =
        read ? (row.flags | MSGFLAG_READ) : (row.flags & ~static_cast<std::int64_t>(MSGFLAG_READ));
    if (HRESULT hr = db.SetNodeFlags(node_, stored); FAILED(hr)) {
        return hr;
    }
    if (HRESULT hr = tx.Commit(); FAILED(hr)) {
        return hr;
    }
    flags_ = updated;
    return S_OK;
}

HRESULT CLocalMessage::GetRecipientTable(ULONG flags, LPMAPITABLE* table) {
    if (table == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    std::lock_guard lock(mutex_);
    RowBuilder rows;
    for (const PropMap& recipient : recipients_) {
        void* block = rows.Block();
        if (block == nullptr) {
            return MAPI_E_NOT_ENOUGH_MEMORY;
        }
        rows.rows.emplace_back();
        rows.AddStored(rows.rows.back(), recipient, block);
    }
    return rows.Make(PR_ROWID, {PR_ROWID}, table);
}

HRESULT CLocalMessage::ModifyRecipients(ULONG flags, LPADRLIST mods) {
    if ((flags & ~(MODRECIP_ADD | MODRECIP_MODIFY | MODRECIP_REMOVE)) != 0) {
        return MAPI_E_UNKNOWN_FLAGS;
    }
    std::lock_guard lock(mutex_);
    if (!writable_) {
        return MAPI_E_NO_ACCESS;
    }
    auto encodeRow = [](const ADRENTRY& entry, PropMap* row) -> HRESULT {
        for (ULONG i = 0; i < entry.cValues; ++i) {
            const SPropValue& value = entry.rgPropVals[i];
            const ULONG type = PROP_TYPE(value.ulPropTag);
            if (type == PT_ERROR || type == PT_NULL || type == PT_OBJECT) {
                continue;
            }
            StoredValue stored;
            stored.type = type;
            if (HRESULT hr = EncodeValue(value, stored.bytes); FAILED(hr)) {
                return hr;
            }
            (*row)[PROP_ID(value.ulPropTag)] = std::move(stored);
        }
        return S_OK;
    };
    auto rowIdOf = [](const PropMap& row) -> LONG {
        const auto found = row.find(PROP_ID(PR_ROWID));
        if (found == row.end() || found->second.bytes.size() != 4) {
            return -1;
        }
        LONG id = 0;
        std::memcpy(&id, found->second.bytes.data(), 4);
        return id;
    };
    LONG next = 0;
    for (const PropMap& row : recipients_) {
        next = std::max(next, rowIdOf(row) + 1);
    }
    std::vector<PropMap> result = flags == 0 ? std::vector<PropMap>() : recipients_;
    if (flags == 0) {
        next = 0;
    }
    const ULONG count = mods == nullptr ? 0 : mods->cEntries;
    for (ULONG i = 0; i < count; ++i) {
        const ADRENTRY& entry = mods->aEntries[i];
        PropMap row;
        if (HRESULT hr = encodeRow(entry, &row); FAILED(hr)) {
            return hr;
        }
        const LONG given = rowIdOf(row);
        if ((flags & (MODRECIP_MODIFY | MODRECIP_REMOVE)) != 0) {
            auto at = std::find_if(result.begin(), result.end(), [&](const PropMap& r) { return rowIdOf(r) == given; });
            if (at == result.end()) {
                return MAPI_E_NOT_FOUND;
            }
            if ((flags & MODRECIP_REMOVE) != 0) {
                result.erase(at);
            } else {
                *at = std::move(row);
            }
            continue;
        }
        // Added rows (and every row of a replacement) get their row identifiers here.
        SPropValue id{};
        id.ulPropTag = PR_ROWID;
        id.Value.l = next++;
        row[PROP_ID(PR_ROWID)] = EncodeOne(id);
        result.push_back(std::move(row));
    }
    recipients_ = std::move(result);
    recipientsChanged_ = true;
    return S_OK;
}

HRESULT CLocalMessage::AcceptAttach(ULONG num, const AttachSave& save) {
    std::lock_guard lock(mutex_);
    if (deletedAttachments_.count(num) != 0) {
        return MAPI_E_OBJECT_DELETED;
    }
    auto& slot = pendingAttachments_[num];
    if (!slot) {
        slot = std::make_shared<AttachSave>(save);
    } else {
        MergeAttachSave(*slot, save);
    }
    auto& entry = attachments_[num];
    entry.node = save.node;
    return S_OK;
}

HRESULT CLocalMessage::GetAttachmentTable(ULONG flags, LPMAPITABLE* table) {
    if (table == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    std::lock_guard lock(mutex_);
    RowBuilder rows;
    for (const auto& [num, entry] : attachments_) {
        PropMap props;
        if (entry.inFile) {
            DbLock dbLock(*shared_->db);
            if (HRESULT hr = shared_->db->LoadProps(entry.node, &props); FAILED(hr)) {
                return hr;
            }
        }
        if (const auto pending = pendingAttachments_.find(num); pending != pendingAttachments_.end()) {
            for (const auto& [id, value] : pending->second->set) {
                props[id] = value;
            }
            for (ULONG id : pending->second->deleted) {
                props.erase(id);
            }
        }
        void* block = rows.Block();
        if (block == nullptr) {
            return MAPI_E_NOT_ENOUGH_MEMORY;
        }
        rows.rows.emplace_back();
        auto& row = rows.rows.back();
        rows.AddStored(row, props, block);
        rows.AddLong(row, PR_ATTACH_NUM, static_cast<LONG>(num));
        rows.AddBinary(row, PR_INSTANCE_KEY, InstanceKey(entry.node), block);
        rows.AddBinary(row, PR_RECORD_KEY, RecordKey(shared_->db->Uid(), entry.node), block);
        rows.AddLong(row, PR_OBJECT_TYPE, MAPI_ATTACH);
    }
    return rows.Make(PR_ATTACH_NUM, {PR_ATTACH_NUM, PR_INSTANCE_KEY, PR_RECORD_KEY, PR_RENDERING_POSITION}, table);
}

HRESULT CLocalMessage::OpenAttach(ULONG num, LPCIID iid, ULONG flags, LPATTACH* attach) {
    if (attach == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *attach = nullptr;
    if (iid != nullptr && *iid != IID_IAttachment && *iid != IID_IMAPIProp) {
        return MAPI_E_INTERFACE_NOT_SUPPORTED;
    }
    std::shared_ptr<AttachSave> pending;
    AttachEntry entry;
    bool writable = false;
    {
        std::lock_guard lock(mutex_);
        const auto found = attachments_.find(num);
        if (found == attachments_.end()) {
            return MAPI_E_NOT_FOUND;
        }
        entry = found->second;
        if (const auto p = pendingAttachments_.find(num); p != pendingAttachments_.end()) {
            pending = p->second;
        }
        writable = writable_ && (flags & (MAPI_MODIFY | MAPI_BEST_ACCESS)) != 0;
    }
    auto* made = new CLocalAttach(shared_, entry.node, num, !entry.inFile, writable, this);
    if (HRESULT hr = made->Load(pending.get()); FAILED(hr)) {
        made->Release();
        return hr;
    }
    *attach = made;
    return S_OK;
}

HRESULT CLocalMessage::CreateAttach(LPCIID iid, ULONG flags, ULONG* num, LPATTACH* attach) {
    if (attach == nullptr || num == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *attach = nullptr;
    if (iid != nullptr && *iid != IID_IAttachment && *iid != IID_IMAPIProp) {
        return MAPI_E_INTERFACE_NOT_SUPPORTED;
    }
    std::uint32_t node = 0;
    ULONG made = 0;
    {
        std::lock_guard lock(mutex_);
        if (!writable_) {
            return MAPI_E_NO_ACCESS;
        }
        DbLock dbLock(*shared_->db);
        if (HRESULT hr = shared_->db->AllocateNode(&node); FAILED(hr)) {
            return hr;
        }
        made = nextAttachNum_++;
    }
    auto* object = new CLocalAttach(shared_, node, made, true, true, this);
    *num = made;
    *attach = object;
    return S_OK;
}

HRESULT CLocalMessage::DeleteAttach(ULONG num, ULONG_PTR, LPMAPIPROGRESS, ULONG) {
    std::lock_guard lock(mutex_);
    if (!writable_) {
        return MAPI_E_NO_ACCESS;
    }
    const auto found = attachments_.find(num);
    if (found == attachments_.end()) {
        return MAPI_E_NOT_FOUND;
    }
    if (found->second.inFile) {
        deletedAttachments_.insert(num);
    }
    pendingAttachments_.erase(num);
    attachments_.erase(found);
    return S_OK;
}

HRESULT CLocalMessage::OpenSubObject(ULONG tag, REFIID iid, ULONG flags, LPUNKNOWN* object) {
    if (tag == PR_MESSAGE_RECIPIENTS && iid == IID_IMAPITable) {
        return GetRecipientTable(0, reinterpret_cast<LPMAPITABLE*>(object));
    }
    if (tag == PR_MESSAGE_ATTACHMENTS && iid == IID_IMAPITable) {
        return GetAttachmentTable(0, reinterpret_cast<LPMAPITABLE*>(object));
    }
    return MAPI_E_NO_SUPPORT;
}

std::vector<BYTE> CLocalAttach::TopMessageId() {
    return message_->Owner() != nullptr ? message_->Owner()->TopMessageId()
                                       : MakeEntryId(shared_->db->Uid(), message_->NodeNumber());
}

HRESULT CLocalAttach::OpenSubObject(ULONG tag, REFIID iid, ULONG flags, LPUNKNOWN* object) {
    if (PROP_ID(tag) != PROP_ID(PR_ATTACH_DATA_OBJ) || iid != IID_IMessage) {
        return MAPI_E_NO_SUPPORT;
    }
    const bool create = (flags & MAPI_CREATE) != 0;
    const bool write = create || (flags & MAPI_MODIFY) != 0;
    std::shared_ptr<MessageSave> pending;
    std::uint32_t node = 0;
    bool inFile = false;
    std::int64_t nodeFlags = 0;
    {
        std::lock_guard lock(mutex_);
        if (write && !writable_) {
            return MAPI_E_NO_ACCESS;
        }
        if (!create) {
            if (embedded_) {
                pending = embedded_;
                node = embedded_->node;
                inFile = !embedded_->isNew;
            } else if (!isNew_) {
                DbLock dbLock(*shared_->db);
                std::vector<NodeRow> rows;
                if (HRESULT hr = shared_->db->Children(node_, kKindMessage, &rows); FAILED(hr)) {
                    return hr;
                }
                if (!rows.empty()) {
                    node = rows.front().node;
                    nodeFlags = rows.front().flags;
                    inFile = true;
                }
            }
            if (node == 0) {
                return MAPI_E_NOT_FOUND;
            }
        }
    }
    if (create) {
        DbLock dbLock(*shared_->db);
        if (HRESULT hr = shared_->db->AllocateNode(&node); FAILED(hr)) {
            return hr;
        }
    }
    auto* made = new CLocalMessage(shared_, node, node_, write, this);
    if (HRESULT hr = made->Load(!inFile, nodeFlags, pending.get()); FAILED(hr)) {
        made->Release();
        return hr;
    }
    *object = static_cast<IMessage*>(made);
    return S_OK;
}

// ---- Folders

class CLocalFolder final : public PropObject<IMAPIFolder, IID_IMAPIFolder> {
public:
    CLocalFolder(SharedPtr shared, const NodeRow& row, bool writable)
        : PropObject(std::move(shared), row.node, writable), parent_(row.parent), folderType_(row.num) {}

    HRESULT Load() {
        std::lock_guard lock(mutex_);
        DbLock dbLock(*shared_->db);
        return shared_->db->LoadProps(node_, &props_);
    }

    [[nodiscard]] HRESULT SaveChanges(ULONG) override { return S_OK; }

    // Views of live tables: kept current at every commit, this process's and another's.
    [[nodiscard]] HRESULT GetContentsTable(ULONG flags, LPMAPITABLE* table) override {
        if (table == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        TableKind kind = (flags & MAPI_ASSOCIATED) != 0 ? TableKind::Associated : TableKind::Contents;
        if (folderType_ == FOLDER_SEARCH) {
            kind = TableKind::Search;
        }
        if (HRESULT hr = shared_->changes->OpenTable(kind, node_, table); FAILED(hr)) {
            return hr;
        }
        if (kind != TableKind::Contents) {
            return S_OK;
        }
        // The order SaveContentsSort kept (a value that does not read is left aside).
        std::vector<std::pair<std::string, std::vector<BYTE>>> saved;
        {
            DbLock dbLock(*shared_->db);
            if (HRESULT hr = shared_->db->InfoEntries(ContentsSortKey(node_), &saved); FAILED(hr)) {
                (*table)->Release();
                *table = nullptr;
                return hr;
            }
        }
        const auto own = std::find_if(saved.begin(), saved.end(),
                                      [&](const auto& entry) { return entry.first == ContentsSortKey(node_); });
        LPSSortOrderSet order = nullptr;
        if (own != saved.end() && SUCCEEDED(DecodeSortOrder(own->second, nullptr, &order))) {
            if (HRESULT hr = (*table)->SortTable(order, 0); FAILED(hr)) {
                MAPIFreeBuffer(order);
                (*table)->Release();
                *table = nullptr;
                return hr;
            }
            MAPIFreeBuffer(order);
        }
        return S_OK;
    }

    [[nodiscard]] HRESULT GetHierarchyTable(ULONG flags, LPMAPITABLE* table) override {
        if (table == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        const bool deep = (flags & CONVENIENT_DEPTH) != 0;
        return shared_->changes->OpenTable(deep ? TableKind::DeepHierarchy : TableKind::Hierarchy, node_, table);
    }

    [[nodiscard]] HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID entryId, LPCIID, ULONG flags, ULONG* type,
                                    LPUNKNOWN* object) override;

    // A search folder's criteria are kept in the file; its contents table lists the messages of
    // the folders searched that match, kept current (README.md, "Search folders").
    [[nodiscard]] HRESULT SetSearchCriteria(LPSRestriction restriction, LPENTRYLIST containers,
                                            ULONG flags) override {
        if ((flags & ~kSearchKnown) != 0) {
            return MAPI_E_UNKNOWN_FLAGS;
        }
        if ((flags & RECURSIVE_SEARCH) != 0 && (flags & SHALLOW_SEARCH) != 0) {
            return MAPI_E_INVALID_PARAMETER;
        }
        if (folderType_ != FOLDER_SEARCH) {
            return MAPI_E_NO_SUPPORT;
        }
        if (!writable_) {
            return MAPI_E_NO_ACCESS;
        }
        std::vector<BYTE> encoded;
        if (restriction != nullptr) {
            if (HRESULT hr = mapi::table::CheckRestriction(restriction); FAILED(hr)) {
                return hr;
            }
            if (HRESULT hr = EncodeRestriction(restriction, encoded); FAILED(hr)) {
                return hr;
            }
        }
        std::vector<std::uint32_t> folders;
        if (containers != nullptr) {
            if (containers->cValues != 0 && containers->lpbin == nullptr) {
                return MAPI_E_INVALID_PARAMETER;
            }
            for (ULONG i = 0; i < containers->cValues; ++i) {
                std::uint32_t node = 0;
                if (!ParseEntryId(*shared_, containers->lpbin[i].cb, containers->lpbin[i].lpb, &node)) {
                    return MAPI_E_INVALID_ENTRYID;
                }
                folders.push_back(node);
            }
        }
        StoreDb& db = *shared_->db;
        DbLock dbLock(db);
        StoreDb::Transaction tx(db);
        NodeRow self;
        if (HRESULT hr = BeginAndLoad(db, tx, node_, &self); FAILED(hr)) {
            return hr;
        }
        for (std::uint32_t folder : folders) {
            NodeRow row;
            if (HRESULT hr = db.Node(folder, &row); FAILED(hr) || row.kind != kKindFolder) {
                return hr == MAPI_E_NOT_FOUND || SUCCEEDED(hr) ? MAPI_E_INVALID_ENTRYID : hr;
            }
        }
        SearchRecord record;
        const HRESULT had = db.Search(node_, &record);
        if (FAILED(had) && had != MAPI_E_NOT_FOUND) {
            return had;
        }
        const bool first = had == MAPI_E_NOT_FOUND;
        const bool wasRunning = !first && (record.state & SEARCH_RUNNING) != 0;
        // What is not given stays as it was; a first call gives both.
        if (first && (restriction == nullptr || containers == nullptr) && (flags & STOP_SEARCH) == 0) {
            return MAPI_E_INVALID_PARAMETER;
        }
        record.folder = node_;
        if (restriction != nullptr) {
            record.restriction = std::move(encoded);
        }
        if (containers != nullptr) {
            record.containers = std::move(folders);
        }
        if ((flags & RECURSIVE_SEARCH) != 0) {
            record.flags |= RECURSIVE_SEARCH;
        } else if ((flags & SHALLOW_SEARCH) != 0) {
            record.flags &= ~RECURSIVE_SEARCH;
        }
        record.state = (record.flags & RECURSIVE_SEARCH) != 0 ? SEARCH_RECURSIVE : 0;
        if ((flags & STOP_SEARCH) == 0) {
            record.state |= SEARCH_RUNNING;
            record.found.clear();
        } else if (first || wasRunning) {
            // Stopping: what it finds now is all its contents table lists until it runs again (a
            // search stopped already keeps what it had).
            if (HRESULT hr = FindNow(db, &record); FAILED(hr)) {
                return hr;
            }
        }
        if ((flags & kForegroundSearch) != 0) {
            record.state |= SEARCH_FOREGROUND;
        }
        if (HRESULT hr = db.PutSearch(record); FAILED(hr)) {
            return hr;
        }
        // The search is evaluated when its table is made and kept current after; it is complete
        // with this commit.
        db.NoteEvent(ObjectChange(fnevSearchComplete, node_, self.parent, kKindFolder));
        return tx.Commit();
    }

    // The messages the search finds in the file now, as its `found`. db locked.
    static HRESULT FindNow(StoreDb& db, SearchRecord* record) {
        LPSRestriction restriction = nullptr;
        std::set<std::uint32_t> scope;
        RowBuilder rows;
        const HRESULT hr = SearchMatches(db, *record, &restriction, &scope, &rows);
        MAPIFreeBuffer(restriction);
        if (FAILED(hr)) {
            return hr;
        }
        record->found.clear();
        for (const auto& row : rows.rows) {
            if (const SPropValue* key =
                    mapi::table::FindValue(row.data(), static_cast<ULONG>(row.size()), PR_INSTANCE_KEY)) {
                record->found.push_back(InstanceKeyNode(*key));
            }
        }
        return S_OK;
    }

    [[nodiscard]] HRESULT GetSearchCriteria(ULONG flags, LPSRestriction* restriction, LPENTRYLIST* containers,
                                            ULONG* state) override {
        if ((flags & ~MAPI_UNICODE) != 0) {
            return MAPI_E_UNKNOWN_FLAGS;
        }
        if (restriction != nullptr) {
            *restriction = nullptr;
        }
        if (containers != nullptr) {
            *containers = nullptr;
        }
        if (folderType_ != FOLDER_SEARCH) {
            return MAPI_E_NO_SUPPORT;
        }
        SearchRecord record;
        {
            StoreDb& db = *shared_->db;
            DbLock dbLock(db);
            if (HRESULT hr = db.Search(node_, &record); FAILED(hr)) {
                return hr == MAPI_E_NOT_FOUND ? MAPI_E_NOT_INITIALIZED : hr;
            }
        }
        LPSRestriction decoded = nullptr;
        if (restriction != nullptr) {
            if (HRESULT hr = DecodeRestriction(record.restriction, nullptr, &decoded); FAILED(hr)) {
                return hr;
            }
        }
        if (containers != nullptr) {
            LPENTRYLIST list = nullptr;
            if (FAILED(MAPIAllocateBuffer(sizeof(ENTRYLIST), reinterpret_cast<void**>(&list)))) {
                MAPIFreeBuffer(decoded);
                return MAPI_E_NOT_ENOUGH_MEMORY;
            }
            list->cValues = static_cast<ULONG>(record.containers.size());
            list->lpbin = nullptr;
            HRESULT hr = S_OK;
            if (!record.containers.empty()) {
                hr = MAPIAllocateMore(static_cast<ULONG>(sizeof(SBinary) * record.containers.size()), list,
                                      reinterpret_cast<void**>(&list->lpbin));
            }
            for (std::size_t i = 0; SUCCEEDED(hr) && i < record.containers.size(); ++i) {
                const std::vector<BYTE> id = MakeEntryId(shared_->db->Uid(), record.containers[i]);
                list->lpbin[i].cb = static_cast<ULONG>(id.size());
                hr = MAPIAllocateMore(static_cast<ULONG>(id.size()), list, reinterpret_cast<void**>(&list->lpbin[i].lpb));
                if (SUCCEEDED(hr)) {
                    std::memcpy(list->lpbin[i].lpb, id.data(), id.size());
                }
            }
            if (FAILED(hr)) {
                MAPIFreeBuffer(list);
                MAPIFreeBuffer(decoded);
                return MAPI_E_NOT_ENOUGH_MEMORY;
            }
            *containers = list;
        }
        if (restriction != nullptr) {
            *restriction = decoded;
        }
        if (state != nullptr) {
            *state = record.state;
        }
        return S_OK;
    }

    [[nodiscard]] HRESULT CreateMessage(LPCIID iid, ULONG flags, LPMESSAGE* message) override {
        if (message == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        *message = nullptr;
        if ((flags & ~(MAPI_ASSOCIATED | MAPI_DEFERRED_ERRORS)) != 0) {
            return MAPI_E_UNKNOWN_FLAGS;
        }
        if (!writable_) {
            return MAPI_E_NO_ACCESS;
        }
        std::uint32_t node = 0;
        {
            DbLock dbLock(*shared_->db);
            if (HRESULT hr = shared_->db->AllocateNode(&node); FAILED(hr)) {
                return hr;
            }
        }
        // The unsaved message lives only in this object: released unsaved, it leaves no trace.
        auto* made = new CLocalMessage(shared_, node, node_, true, nullptr);
        const std::int64_t initial = MSGFLAG_UNSENT | MSGFLAG_READ | ((flags & MAPI_ASSOCIATED) != 0 ? MSGFLAG_ASSOCIATED : 0);
        if (HRESULT hr = made->Load(true, initial, nullptr); FAILED(hr)) {
            made->Release();
            return hr;
        }
        *message = made;
        return S_OK;
    }

    [[nodiscard]] HRESULT CopyMessages(LPENTRYLIST list, LPCIID, LPVOID destFolder, ULONG_PTR, LPMAPIPROGRESS,
                                       ULONG flags) override;

    [[nodiscard]] HRESULT DeleteMessages(LPENTRYLIST list, ULONG_PTR, LPMAPIPROGRESS, ULONG) override {
        if (list == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        if (!writable_) {
            return MAPI_E_NO_ACCESS;
        }
        StoreDb& db = *shared_->db;
        DbLock dbLock(db);
        StoreDb::Transaction tx(db);
        if (HRESULT hr = tx.Begin(); FAILED(hr)) {
            return hr;
        }
        bool missing = false;
        for (ULONG i = 0; i < list->cValues; ++i) {
            std::uint32_t node = 0;
            NodeRow row;
            if (!ParseEntryId(*shared_, list->lpbin[i].cb, list->lpbin[i].lpb, &node) || FAILED(db.Node(node, &row)) ||
                row.parent != node_ || row.kind != kKindMessage) {
                missing = true;
                continue;
            }
            if (HRESULT hr = db.DeleteTree(node); FAILED(hr)) {
                return hr;
            }
        }
        if (HRESULT hr = tx.Commit(); FAILED(hr)) {
            return hr;
        }
        return missing ? MAPI_W_PARTIAL_COMPLETION : S_OK;
    }

    [[nodiscard]] HRESULT CreateFolder(ULONG folderType, LPTSTR name, LPTSTR comment, LPCIID, ULONG flags,
                                       IMAPIFolder** folder) override {
        if (folder == nullptr || name == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        *folder = nullptr;
        if ((flags & ~(MAPI_UNICODE | OPEN_IF_EXISTS | MAPI_DEFERRED_ERRORS)) != 0) {
            return MAPI_E_UNKNOWN_FLAGS;
        }
        if (folderType != FOLDER_GENERIC && folderType != FOLDER_SEARCH) {
            return MAPI_E_INVALID_PARAMETER;
        }
        if (!writable_) {
            return MAPI_E_NO_ACCESS;
        }
        const std::u16string wanted = NameArgument(name, flags);
        if (wanted.empty()) {
            return MAPI_E_INVALID_PARAMETER;
        }
        StoreDb& db = *shared_->db;
        NodeRow row;
        {
            DbLock dbLock(db);
            // The number is taken first, in its own transaction: unused when the name exists.
            std::uint32_t node = 0;
            if (HRESULT hr = db.AllocateNode(&node); FAILED(hr)) {
                return hr;
            }
            StoreDb::Transaction tx(db);
            if (HRESULT hr = tx.Begin(); FAILED(hr)) {
                return hr;
            }
            std::vector<NodeRow> siblings;
            if (HRESULT hr = db.Children(node_, kKindFolder, &siblings); FAILED(hr)) {
                return hr;
            }
            for (const NodeRow& sibling : siblings) {
                StoredValue stored;
                stored.type = PT_UNICODE;
                if (FAILED(db.ReadValue(sibling.node, PROP_ID(PR_DISPLAY_NAME_W), &stored.bytes))) {
                    continue;
                }
                if (SameName(DecodeUnicode(stored), wanted)) {
                    if ((flags & OPEN_IF_EXISTS) == 0) {
                        return MAPI_E_COLLISION;
                    }
                    row = sibling;
                    break;
                }
            }
            if (row.node == 0) {
                row.node = node;
                row.parent = node_;
                row.kind = kKindFolder;
                row.num = folderType;
                if (HRESULT hr = db.InsertNode(row); FAILED(hr)) {
                    return hr;
                }
                if (HRESULT hr = db.PutValue(node, PROP_ID(PR_DISPLAY_NAME_W), EncodeUnicode(wanted)); FAILED(hr)) {
                    return hr;
                }
                if (comment != nullptr) {
                    const std::u16string text = NameArgument(comment, flags);
                    if (!text.empty()) {
                        if (HRESULT hr = db.PutValue(node, PROP_ID(PR_COMMENT_W), EncodeUnicode(text)); FAILED(hr)) {
                            return hr;
                        }
                    }
                }
                if (HRESULT hr = tx.Commit(); FAILED(hr)) {
                    return hr;
                }
            }
        }
        auto* made = new CLocalFolder(shared_, row, true);
        if (HRESULT hr = made->Load(); FAILED(hr)) {
            made->Release();
            return hr;
        }
        *folder = made;
        return S_OK;
    }

    [[nodiscard]] HRESULT CopyFolder(ULONG cbEntryID, LPENTRYID entryId, LPCIID, LPVOID destFolder, LPTSTR newName,
                                     ULONG_PTR, LPMAPIPROGRESS, ULONG flags) override;

    [[nodiscard]] HRESULT DeleteFolder(ULONG cbEntryID, LPENTRYID entryId, ULONG_PTR, LPMAPIPROGRESS,
                                       ULONG flags) override {
        std::uint32_t node = 0;
        if (HRESULT hr = EntryIdNode(*shared_, cbEntryID, entryId, &node); FAILED(hr)) {
            return hr;
        }
        if (!writable_) {
            return MAPI_E_NO_ACCESS;
        }
        StoreDb& db = *shared_->db;
        DbLock dbLock(db);
        StoreDb::Transaction tx(db);
        NodeRow row;
        if (HRESULT hr = BeginAndLoad(db, tx, node, &row); FAILED(hr)) {
            return hr;
        }
        if (row.kind != kKindFolder || row.parent != node_ || node == kRootNode) {
            return MAPI_E_NOT_FOUND;
        }
        ULONG folders = 0;
        ULONG messages = 0;
        if (HRESULT hr = db.CountChildren(node, kKindFolder, 0, 0, &folders); FAILED(hr)) {
            return hr;
        }
        if (HRESULT hr = db.CountChildren(node, kKindMessage, 0, 0, &messages); FAILED(hr)) {
            return hr;
        }
        if (folders != 0 && (flags & DEL_FOLDERS) == 0) {
            return MAPI_E_HAS_FOLDERS;
        }
        if (messages != 0 && (flags & DEL_MESSAGES) == 0) {
            return MAPI_E_HAS_MESSAGES;
        }
        if (HRESULT hr = db.DeleteTree(node); FAILED(hr)) {
            return hr;
        }
        return tx.Commit();
    }

    [[nodiscard]] HRESULT SetReadFlags(LPENTRYLIST list, ULONG_PTR, LPMAPIPROGRESS, ULONG flags) override {
        if ((flags & ~kSetReadKnown) != 0) {
            return MAPI_E_UNKNOWN_FLAGS;
        }
        const bool read = (flags & kSetReadClear) == 0;
        StoreDb& db = *shared_->db;
        DbLock dbLock(db);
        std::vector<NodeRow> targets;
        if (list == nullptr) {
            if (HRESULT hr = db.Children(node_, kKindMessage, &targets); FAILED(hr)) {
                return hr;
            }
        } else {
            for (ULONG i = 0; i < list->cValues; ++i) {
                std::uint32_t node = 0;
                NodeRow row;
                if (ParseEntryId(*shared_, list->lpbin[i].cb, list->lpbin[i].lpb, &node) &&
                    SUCCEEDED(db.Node(node, &row)) && row.parent == node_ && row.kind == kKindMessage) {
                    targets.push_back(row);
                }
            }
        }
        StoreDb::Transaction tx(db);
        if (HRESULT hr = tx.Begin(); FAILED(hr)) {
            return hr;
        }
        for (const NodeRow& row : targets) {
            NodeRow now;
            if (FAILED(db.Node(row.node, &now))) {
                continue;
            }
            const std::int64_t flagsNow =
                read ? (now.flags | MSGFLAG_READ) : (now.flags & ~static_cast<std::int64_t>(MSGFLAG_READ));
            if (HRESULT hr = db.SetNodeFlags(row.node, flagsNow); FAILED(hr)) {
                return hr;
            }
        }
        return tx.Commit();
    }

    [[nodiscard]] HRESULT GetMessageStatus(ULONG cbEntryID, LPENTRYID entryId, ULONG, ULONG* status) override {
        if (status == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        std::uint32_t node = 0;
        if (HRESULT hr = EntryIdNode(*shared_, cbEntryID, entryId, &node); FAILED(hr)) {
            return hr;
        }
        DbLock dbLock(*shared_->db);
        NodeRow row;
        if (HRESULT hr = shared_->db->Node(node, &row); FAILED(hr)) {
            return hr;
        }
        std::vector<BYTE> bytes;
        *status = 0;
        if (SUCCEEDED(shared_->db->ReadValue(node, PROP_ID(PR_MSG_STATUS), &bytes)) && bytes.size() == 4) {
            std::memcpy(status, bytes.data(), 4);
        }
        return S_OK;
    }

    [[nodiscard]] HRESULT SetMessageStatus(ULONG cbEntryID, LPENTRYID entryId, ULONG newStatus, ULONG mask,
                                           ULONG* oldStatus) override {
        std::uint32_t node = 0;
        if (HRESULT hr = EntryIdNode(*shared_, cbEntryID, entryId, &node); FAILED(hr)) {
            return hr;
        }
        StoreDb& db = *shared_->db;
        DbLock dbLock(db);
        StoreDb::Transaction tx(db);
        NodeRow row;
        if (HRESULT hr = BeginAndLoad(db, tx, node, &row); FAILED(hr)) {
            return hr;
        }
        ULONG status = 0;
        std::vector<BYTE> bytes;
        if (SUCCEEDED(db.ReadValue(node, PROP_ID(PR_MSG_STATUS), &bytes)) && bytes.size() == 4) {
            std::memcpy(&status, bytes.data(), 4);
        }
        if (oldStatus != nullptr) {
            *oldStatus = status;
        }
        status = (status & ~mask) | (newStatus & mask);
        SPropValue value{};
        value.ulPropTag = PR_MSG_STATUS;
        value.Value.ul = status;
        if (HRESULT hr = db.PutValue(node, PROP_ID(PR_MSG_STATUS), EncodeOne(value)); FAILED(hr)) {
            return hr;
        }
        return tx.Commit();
    }

    // The contents table's order from now on: kept in store_info ("contents_sort:<node>"), the
    // order a new view of the folder's contents starts in.
    [[nodiscard]] HRESULT SaveContentsSort(LPSSortOrderSet order, ULONG flags) override {
        if (order == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        if ((flags & ~RECURSIVE_SORT) != 0) {
            return MAPI_E_UNKNOWN_FLAGS;
        }
        if (HRESULT hr = mapi::table::CheckSortOrder(order); FAILED(hr)) {
            return hr;
        }
        std::vector<BYTE> encoded;
        if (HRESULT hr = EncodeSortOrder(order, encoded); FAILED(hr)) {
            return hr;
        }
        StoreDb& db = *shared_->db;
        DbLock dbLock(db);
        StoreDb::Transaction tx(db);
        NodeRow row;
        if (HRESULT hr = BeginAndLoad(db, tx, node_, &row); FAILED(hr)) {
            return hr;
        }
        if (HRESULT hr = db.PutInfo(ContentsSortKey(node_), encoded); FAILED(hr)) {
            return hr;
        }
        return tx.Commit();
    }

    [[nodiscard]] HRESULT EmptyFolder(ULONG_PTR, LPMAPIPROGRESS, ULONG flags) override {
        if (!writable_) {
            return MAPI_E_NO_ACCESS;
        }
        StoreDb& db = *shared_->db;
        DbLock dbLock(db);
        StoreDb::Transaction tx(db);
        if (HRESULT hr = tx.Begin(); FAILED(hr)) {
            return hr;
        }
        for (int kind : {kKindMessage, kKindFolder}) {
            std::vector<NodeRow> rows;
            if (HRESULT hr = db.Children(node_, kind, &rows); FAILED(hr)) {
                return hr;
            }
            for (const NodeRow& row : rows) {
                if (kind == kKindMessage && (row.flags & MSGFLAG_ASSOCIATED) != 0 && (flags & DEL_ASSOCIATED) == 0) {
                    continue;
                }
                if (HRESULT hr = db.DeleteTree(row.node); FAILED(hr)) {
                    return hr;
                }
            }
        }
        return tx.Commit();
    }

protected:
    bool ExtraInterface(REFIID iid) const override { return iid == IID_IMAPIContainer; }
    HRESULT AfterChange() override { return PersistChanges(); }
    bool IsComputed(ULONG id) const override {
        return IsIdentity(id) || id == PROP_ID(PR_FOLDER_TYPE) || id == PROP_ID(PR_CONTENT_COUNT) ||
               id == PROP_ID(PR_CONTENT_UNREAD) || id == PROP_ID(PR_ASSOC_CONTENT_COUNT) ||
               id == PROP_ID(PR_SUBFOLDERS);
    }
    void ComputedTags(std::vector<ULONG>* tags) override {
        IdentityTags(tags, true, true);
        tags->insert(tags->end(),
                     {PR_FOLDER_TYPE, PR_CONTENT_COUNT, PR_CONTENT_UNREAD, PR_ASSOC_CONTENT_COUNT, PR_SUBFOLDERS});
    }
    HRESULT Computed(ULONG tag, LPVOID parent, SPropValue* value) override {
        StoreDb& db = *shared_->db;
        ULONG count = 0;
        switch (PROP_ID(tag)) {
            case PROP_ID(PR_FOLDER_TYPE):
                SetLong(tag, static_cast<LONG>(folderType_), value);
                return S_OK;
            case PROP_ID(PR_CONTENT_COUNT):
            case PROP_ID(PR_CONTENT_UNREAD):
            case PROP_ID(PR_ASSOC_CONTENT_COUNT):
            case PROP_ID(PR_SUBFOLDERS): {
                DbLock dbLock(db);
                HRESULT hr = S_OK;
                if (PROP_ID(tag) == PROP_ID(PR_CONTENT_COUNT)) {
                    hr = db.CountChildren(node_, kKindMessage, MSGFLAG_ASSOCIATED, 0, &count);
                } else if (PROP_ID(tag) == PROP_ID(PR_CONTENT_UNREAD)) {
                    hr = db.CountChildren(node_, kKindMessage, MSGFLAG_ASSOCIATED | MSGFLAG_READ, 0, &count);
                } else if (PROP_ID(tag) == PROP_ID(PR_ASSOC_CONTENT_COUNT)) {
                    hr = db.CountChildren(node_, kKindMessage, MSGFLAG_ASSOCIATED, MSGFLAG_ASSOCIATED, &count);
                } else {
                    hr = db.CountChildren(node_, kKindFolder, 0, 0, &count);
                }
                if (FAILED(hr)) {
                    return hr;
                }
                if (PROP_ID(tag) == PROP_ID(PR_SUBFOLDERS)) {
                    SetBool(tag, count != 0, value);
                } else {
                    SetLong(tag, static_cast<LONG>(count), value);
                }
                return S_OK;
            }
            default:
                return ComputeIdentity(*shared_, tag, node_, MAPI_FOLDER, writable_ ? kFolderAccess : MAPI_ACCESS_READ,
                                       MakeEntryId(db.Uid(), parent_), parent, value);
        }
    }
    HRESULT OpenSubObject(ULONG tag, REFIID iid, ULONG flags, LPUNKNOWN* object) override {
        if (iid != IID_IMAPITable) {
            return MAPI_E_NO_SUPPORT;
        }
        auto* table = reinterpret_cast<LPMAPITABLE*>(object);
        if (tag == PR_CONTAINER_CONTENTS) {
            return GetContentsTable(0, table);
        }
        if (tag == PR_FOLDER_ASSOCIATED_CONTENTS) {
            return GetContentsTable(MAPI_ASSOCIATED, table);
        }
        if (tag == PR_CONTAINER_HIERARCHY) {
            return GetHierarchyTable(0, table);
        }
        return MAPI_E_NO_SUPPORT;
    }

private:
    // Copies to a folder of another store: each message through its own CopyTo and SaveChanges.
    HRESULT CopyMessagesElsewhere(LPENTRYLIST list, IMAPIFolder* dest, bool move);

    const std::uint32_t parent_;
    const ULONG folderType_;
};

// ---- The store

class CLocalStore final : public PropObject<IMsgStore, IID_IMsgStore> {
public:
    explicit CLocalStore(SharedPtr shared) : PropObject(std::move(shared), StoreDb::kStoreNode, true) {}

    HRESULT Load() {
        std::lock_guard lock(mutex_);
        DbLock dbLock(*shared_->db);
        return shared_->db->LoadProps(node_, &props_);
    }

    [[nodiscard]] HRESULT SaveChanges(ULONG) override { return S_OK; }
    // Object events of one object (a folder: also of the messages and folders in it), or of
    // every object without an entry identifier.
    [[nodiscard]] HRESULT Advise(ULONG cbEntryID, LPENTRYID entryId, ULONG mask, LPMAPIADVISESINK sink,
                                 ULONG_PTR* connection) override {
        if (sink == nullptr || connection == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        std::uint32_t node = StoreDb::kStoreNode;
        if (entryId != nullptr && cbEntryID != 0 &&
            !ParseEntryId(*shared_, cbEntryID, reinterpret_cast<const BYTE*>(entryId), &node)) {
            return MAPI_E_INVALID_ENTRYID;
        }
        return shared_->changes->Advise(node, mask, sink, connection);
    }
    [[nodiscard]] HRESULT Unadvise(ULONG_PTR connection) override { return shared_->changes->Unadvise(connection); }
    [[nodiscard]] HRESULT CompareEntryIDs(ULONG cb1, LPENTRYID id1, ULONG cb2, LPENTRYID id2, ULONG,
                                          ULONG* result) override {
        if (result == nullptr || id1 == nullptr || id2 == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        std::uint32_t a = 0;
        std::uint32_t b = 0;
        if (!ParseEntryId(*shared_, cb1, reinterpret_cast<const BYTE*>(id1), &a) ||
            !ParseEntryId(*shared_, cb2, reinterpret_cast<const BYTE*>(id2), &b)) {
            return MAPI_E_UNKNOWN_ENTRYID;
        }
        *result = a == b ? TRUE : FALSE;
        return S_OK;
    }
    [[nodiscard]] HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID entryId, LPCIID, ULONG flags, ULONG* type,
                                    LPUNKNOWN* object) override {
        if (object == nullptr || type == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        *object = nullptr;
        std::uint32_t node = kRootNode;
        if (entryId != nullptr && cbEntryID != 0 &&
            !ParseEntryId(*shared_, cbEntryID, reinterpret_cast<const BYTE*>(entryId), &node)) {
            return MAPI_E_INVALID_ENTRYID;
        }
        if (node == StoreDb::kStoreNode) {
            AddRef();
            *type = MAPI_STORE;
            *object = static_cast<IMsgStore*>(this);
            return S_OK;
        }
        return OpenNode(shared_, node, flags, type, object);
    }
    // Receive folders are store_info entries "receive:<class in lower case>": the folder's node
    // (4 bytes, little-endian) and then the class as it was given (UTF-8).
    [[nodiscard]] HRESULT SetReceiveFolder(LPTSTR messageClass, ULONG flags, ULONG cbEntryID,
                                           LPENTRYID entryId) override {
        if ((flags & ~MAPI_UNICODE) != 0) {
            return MAPI_E_UNKNOWN_FLAGS;
        }
        std::string given;
        if (!ClassArgument(messageClass, flags, &given)) {
            return MAPI_E_INVALID_PARAMETER;
        }
        StoreDb& db = *shared_->db;
        DbLock dbLock(db);
        const std::string key = kReceivePrefix + LowerAscii(given);
        if (entryId == nullptr || cbEntryID == 0) {
            return db.DeleteInfo(key);
        }
        std::uint32_t node = 0;
        if (HRESULT hr = EntryIdNode(*shared_, cbEntryID, entryId, &node); FAILED(hr)) {
            return hr;
        }
        NodeRow row;
        if (HRESULT hr = db.Node(node, &row); FAILED(hr)) {
            return hr;
        }
        if (row.kind != kKindFolder) {
            return MAPI_E_INVALID_ENTRYID;
        }
        std::vector<BYTE> value(4 + given.size());
        for (int i = 0; i < 4; ++i) {
            value[static_cast<std::size_t>(i)] = static_cast<BYTE>(node >> (8 * i));
        }
        std::copy(given.begin(), given.end(), value.begin() + 4);
        return db.PutInfo(key, value);
    }
    [[nodiscard]] HRESULT GetReceiveFolder(LPTSTR messageClass, ULONG flags, ULONG* cb, LPENTRYID* entryId,
                                           LPTSTR* explicitClass) override {
        if (cb == nullptr || entryId == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        *cb = 0;
        *entryId = nullptr;
        if (explicitClass != nullptr) {
            *explicitClass = nullptr;
        }
        if ((flags & ~MAPI_UNICODE) != 0) {
            return MAPI_E_UNKNOWN_FLAGS;
        }
        std::string wanted;
        if (!ClassArgument(messageClass, flags, &wanted)) {
            return MAPI_E_INVALID_PARAMETER;
        }
        wanted = LowerAscii(wanted);
        std::uint32_t node = 0;
        std::string matched;
        {
            StoreDb& db = *shared_->db;
            DbLock dbLock(db);
            std::vector<std::pair<std::string, std::vector<BYTE>>> entries;
            if (HRESULT hr = db.InfoEntries(kReceivePrefix, &entries); FAILED(hr)) {
                return hr;
            }
            // The longest class that is the asked class or a prefix of it ending before a dot.
            std::size_t best = 0;
            bool found = false;
            for (const auto& [key, value] : entries) {
                const std::string cls = key.substr(std::strlen(kReceivePrefix));
                const bool prefix = cls.empty() || wanted == cls ||
                                    (wanted.size() > cls.size() && wanted.compare(0, cls.size(), cls) == 0 &&
                                     wanted[cls.size()] == '.');
                if (!prefix || value.size() < 4 || (found && cls.size() < best)) {
                    continue;
                }
                found = true;
                best = cls.size();
                node = static_cast<std::uint32_t>(value[0]) | (static_cast<std::uint32_t>(value[1]) << 8) |
                       (static_cast<std::uint32_t>(value[2]) << 16) | (static_cast<std::uint32_t>(value[3]) << 24);
                matched.assign(value.begin() + 4, value.end());
            }
        }
        std::vector<BYTE> id;
        if (node != 0) {
            id = MakeEntryId(shared_->db->Uid(), node);
        } else {
            // A file written before receive folders had classes: its one folder for every class.
            LPSPropValue value = nullptr;
            HRESULT hr = HrGetOneProp(this, PR_LOCAL_RECEIVE_FOLDER, &value);
            if (SUCCEEDED(hr)) {
                id.assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
                MAPIFreeBuffer(value);
            } else if (hr != MAPI_E_NOT_FOUND) {
                return hr;
            } else if (hr = DefaultReceiveFolder(&id); FAILED(hr)) {
                // No receive folder set: the Inbox.
                return hr;
            }
            matched.clear();
        }
        void* copy = nullptr;
        if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(std::max<std::size_t>(1, id.size())), &copy))) {
            return MAPI_E_NOT_ENOUGH_MEMORY;
        }
        std::copy(id.begin(), id.end(), static_cast<BYTE*>(copy));
        if (explicitClass != nullptr) {
            const bool wide = (flags & MAPI_UNICODE) != 0;
            void* text = nullptr;
            const std::size_t bytes = (matched.size() + 1) * (wide ? 2 : 1);
            // A buffer of its own: the caller frees the class and the entry ID each with
            // MAPIFreeBuffer, as of every store (one chained to the other was freed twice).
            if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(bytes), &text))) {
                MAPIFreeBuffer(copy);
                return MAPI_E_NOT_ENOUGH_MEMORY;
            }
            if (wide) {
                auto* out = static_cast<char16_t*>(text);
                for (std::size_t i = 0; i < matched.size(); ++i) {
                    out[i] = static_cast<unsigned char>(matched[i]);
                }
                out[matched.size()] = u'\0';
            } else {
                std::memcpy(text, matched.c_str(), matched.size() + 1);
            }
            *explicitClass = static_cast<LPTSTR>(text);
        }
        *cb = static_cast<ULONG>(id.size());
        *entryId = static_cast<LPENTRYID>(copy);
        return S_OK;
    }
    [[nodiscard]] HRESULT GetReceiveFolderTable(ULONG flags, LPMAPITABLE* table) override {
        if (table == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        *table = nullptr;
        if ((flags & ~(MAPI_UNICODE | MAPI_DEFERRED_ERRORS)) != 0) {
            return MAPI_E_UNKNOWN_FLAGS;
        }
        StoreDb& db = *shared_->db;
        RowBuilder rows;
        DbLock dbLock(db);
        std::vector<std::pair<std::string, std::vector<BYTE>>> entries;
        if (HRESULT hr = db.InfoEntries(kReceivePrefix, &entries); FAILED(hr)) {
            return hr;
        }
        LONG index = 0;
        for (const auto& [key, value] : entries) {
            if (value.size() < 4) {
                continue;
            }
            void* block = rows.Block();
            if (block == nullptr) {
                return MAPI_E_NOT_ENOUGH_MEMORY;
            }
            const std::uint32_t node = static_cast<std::uint32_t>(value[0]) | (static_cast<std::uint32_t>(value[1]) << 8) |
                                       (static_cast<std::uint32_t>(value[2]) << 16) |
                                       (static_cast<std::uint32_t>(value[3]) << 24);
            rows.rows.emplace_back();
            auto& row = rows.rows.back();
            const std::u16string cls = Utf16Of(std::string(value.begin() + 4, value.end()).c_str());
            std::vector<BYTE> text;
            for (char16_t c : cls) {
                text.push_back(static_cast<BYTE>(c));
                text.push_back(static_cast<BYTE>(c >> 8));
            }
            SPropValue decoded{};
            if (SUCCEEDED(DecodeValue(PR_MESSAGE_CLASS_W, text, block, decoded))) {
                row.push_back(decoded);
                rows.columns.insert(PR_MESSAGE_CLASS_W);
            }
            rows.AddBinary(row, PR_ENTRYID, MakeEntryId(db.Uid(), node), block);
            rows.AddBinary(row, PR_RECORD_KEY, RecordKey(db.Uid(), node), block);
            // Each row its own key: the entries' order (by class) numbers them.
            rows.AddBinary(row, PR_INSTANCE_KEY, InstanceKey(static_cast<std::uint32_t>(index++)), block);
        }
        return rows.Make(PR_INSTANCE_KEY, {PR_INSTANCE_KEY, PR_ENTRYID, PR_RECORD_KEY, PR_MESSAGE_CLASS_W}, table);
    }
    [[nodiscard]] HRESULT StoreLogoff(ULONG*) override { return S_OK; }
    [[nodiscard]] HRESULT AbortSubmit(ULONG, LPENTRYID, ULONG) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT GetOutgoingQueue(ULONG, LPMAPITABLE*) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT SetLockState(LPMESSAGE, ULONG) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT FinishedMsg(ULONG, ULONG, LPENTRYID) override { return MAPI_E_NO_SUPPORT; }
    // Tells every advised sink, in this process and others, of a message that came in.
    [[nodiscard]] HRESULT NotifyNewMail(LPNOTIFICATION notification) override {
        if (notification == nullptr || notification->ulEventType != fnevNewMail) {
            return MAPI_E_INVALID_PARAMETER;
        }
        const NEWMAIL_NOTIFICATION& mail = notification->info.newmail;
        std::uint32_t node = 0;
        if (!ParseEntryId(*shared_, mail.cbEntryID, reinterpret_cast<const BYTE*>(mail.lpEntryID), &node)) {
            return MAPI_E_INVALID_ENTRYID;
        }
        StoreDb& db = *shared_->db;
        DbLock dbLock(db);
        StoreDb::Transaction tx(db);
        NodeRow row;
        if (HRESULT hr = BeginAndLoad(db, tx, node, &row); FAILED(hr)) {
            return hr;
        }
        if (row.kind != kKindMessage) {
            return MAPI_E_INVALID_ENTRYID;
        }
        db.NoteEvent(ObjectChange(fnevNewMail, node, row.parent, kKindMessage));
        return tx.Commit();
    }

    // Where mail goes while no receive folder is set: the IPM subtree's folder named "Inbox";
    // MAPI_E_NOT_FOUND without one (HrValidateIPMSubtree then makes it).
    HRESULT DefaultReceiveFolder(std::vector<BYTE>* id) {
        StoreDb& db = *shared_->db;
        DbLock dbLock(db);
        std::uint32_t subtree = kRootNode;
        std::vector<BYTE> bytes;
        if (HRESULT hr = db.ReadValue(StoreDb::kStoreNode, PROP_ID(PR_IPM_SUBTREE_ENTRYID), &bytes); SUCCEEDED(hr)) {
            std::uint32_t node = 0;
            if (ParseEntryId(*shared_, static_cast<ULONG>(bytes.size()), bytes.data(), &node)) {
                subtree = node;
            }
        } else if (hr != MAPI_E_NOT_FOUND) {
            return hr;
        }
        std::uint32_t found = 0;
        std::vector<NodeRow> children;
        if (HRESULT hr = db.Children(subtree, kKindFolder, &children); FAILED(hr)) {
            return hr;
        }
        for (const NodeRow& child : children) {
            StoredValue name;
            name.type = PT_UNICODE;
            if (SUCCEEDED(db.ReadValue(child.node, PROP_ID(PR_DISPLAY_NAME_W), &name.bytes)) &&
                SameName(DecodeUnicode(name), u"Inbox")) {
                found = child.node;
                break;
            }
        }
        if (found == 0) {
            return MAPI_E_NOT_FOUND;
        }
        *id = MakeEntryId(db.Uid(), found);
        return S_OK;
    }
protected:
    HRESULT AfterChange() override { return PersistChanges(); }
    bool IsComputed(ULONG id) const override {
        return IsIdentity(id) || id == PROP_ID(PR_STORE_SUPPORT_MASK) || id == PROP_ID(PR_VALID_FOLDER_MASK) ||
               id == PROP_ID(PR_DISPLAY_NAME_W);
    }
    void ComputedTags(std::vector<ULONG>* tags) override {
        tags->insert(tags->end(), {PR_ENTRYID, PR_RECORD_KEY, PR_STORE_ENTRYID, PR_STORE_RECORD_KEY, PR_MDB_PROVIDER,
                                   PR_OBJECT_TYPE, PR_STORE_SUPPORT_MASK, PR_VALID_FOLDER_MASK, PR_DISPLAY_NAME_W});
    }
    HRESULT Computed(ULONG tag, LPVOID parent, SPropValue* value) override {
        switch (PROP_ID(tag)) {
            case PROP_ID(PR_STORE_SUPPORT_MASK):
                SetLong(tag, static_cast<LONG>(kStoreSupportMask), value);
                return S_OK;
            case PROP_ID(PR_VALID_FOLDER_MASK): {
                // The special folders the store records (the Inbox: a receive folder for "").
                static constexpr std::pair<ULONG, ULONG> kRecorded[] = {
                    {PR_IPM_SUBTREE_ENTRYID, FOLDER_IPM_SUBTREE_VALID},
                    {PR_IPM_OUTBOX_ENTRYID, FOLDER_IPM_OUTBOX_VALID},
                    {PR_IPM_WASTEBASKET_ENTRYID, FOLDER_IPM_WASTEBASKET_VALID},
                    {PR_IPM_SENTMAIL_ENTRYID, FOLDER_IPM_SENTMAIL_VALID},
                    {PR_VIEWS_ENTRYID, FOLDER_VIEWS_VALID},
                    {PR_COMMON_VIEWS_ENTRYID, FOLDER_COMMON_VIEWS_VALID},
                    {PR_FINDER_ENTRYID, FOLDER_FINDER_VALID}};
                ULONG mask = 0;
                for (const auto& [recorded, bit] : kRecorded) {
                    if (props_.count(PROP_ID(recorded)) != 0) {
                        mask |= bit;
                    }
                }
                std::vector<std::pair<std::string, std::vector<BYTE>>> entries;
                {
                    DbLock dbLock(*shared_->db);
                    if (HRESULT hr = shared_->db->InfoEntries(kReceivePrefix, &entries); FAILED(hr)) {
                        return hr;
                    }
                }
                if (std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.first == kReceivePrefix; })) {
                    mask |= FOLDER_IPM_INBOX_VALID;
                }
                SetLong(tag, static_cast<LONG>(mask), value);
                return S_OK;
            }
            case PROP_ID(PR_DISPLAY_NAME_W): {
                // The profile's name for the store.
                std::vector<BYTE> bytes;
                const ULONG type = PROP_TYPE(tag) == PT_STRING8 ? PT_STRING8 : PT_UNICODE;
                if (type == PT_STRING8) {
                    bytes.assign(shared_->options.displayName.begin(), shared_->options.displayName.end());
                } else {
                    const std::u16string wide = NameArgument(const_cast<LPSTR>(shared_->options.displayName.c_str()), 0);
                    bytes.resize(wide.size() * 2);
                    std::memcpy(bytes.data(), wide.data(), bytes.size());
                }
                return DecodeValue(PROP_TAG(type, PROP_ID(tag)), bytes, parent, *value);
            }
            case PROP_ID(PR_RECORD_KEY):
                return SetBinary(std::vector<BYTE>(shared_->db->Uid().ab, shared_->db->Uid().ab + 16), parent, tag,
                                 value);
            default:
                return ComputeIdentity(*shared_, tag, node_, MAPI_STORE, kFolderAccess, {}, parent, value);
        }
    }
};

HRESULT OpenNode(const SharedPtr& shared, std::uint32_t node, ULONG flags, ULONG* type, LPUNKNOWN* object) {
    NodeRow row;
    {
        DbLock dbLock(*shared->db);
        if (HRESULT hr = shared->db->Node(node, &row); FAILED(hr)) {
            return hr;
        }
    }
    const bool writable = (flags & (MAPI_MODIFY | MAPI_BEST_ACCESS)) != 0;
    if (row.kind == kKindFolder) {
        auto* folder = new CLocalFolder(shared, row, writable);
        if (HRESULT hr = folder->Load(); FAILED(hr)) {
            folder->Release();
            return hr;
        }
        *type = MAPI_FOLDER;
        *object = static_cast<IMAPIFolder*>(folder);
        return S_OK;
    }
    if (row.kind == kKindMessage && (row.flags & kNodeEmbedded) == 0) {
        auto* message = new CLocalMessage(shared, node, row.parent, writable, nullptr);
        if (HRESULT hr = message->Load(false, row.flags, nullptr); FAILED(hr)) {
            message->Release();
            return hr;
        }
        *type = MAPI_MESSAGE;
        *object = static_cast<IMessage*>(message);
        return S_OK;
    }
    return MAPI_E_NOT_FOUND;
}

HRESULT CLocalFolder::OpenEntry(ULONG cbEntryID, LPENTRYID entryId, LPCIID, ULONG flags, ULONG* type,
                                LPUNKNOWN* object) {
    if (object == nullptr || type == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *object = nullptr;
    std::uint32_t node = node_;
    if (entryId != nullptr && cbEntryID != 0 &&
        !ParseEntryId(*shared_, cbEntryID, reinterpret_cast<const BYTE*>(entryId), &node)) {
        return MAPI_E_INVALID_ENTRYID;
    }
    return OpenNode(shared_, node, flags, type, object);
}

// The node of a folder object when it is a folder of this store's file.
bool OwnFolderNode(const StoreShared& shared, LPMAPIPROP folder, std::uint32_t* node) {
    LPSPropValue id = nullptr;
    if (FAILED(HrGetOneProp(folder, PR_ENTRYID, &id))) {
        return false;
    }
    const bool ours = ParseEntryId(shared, id->Value.bin.cb, id->Value.bin.lpb, node);
    MAPIFreeBuffer(id);
    return ours;
}

HRESULT CLocalFolder::CopyMessages(LPENTRYLIST list, LPCIID, LPVOID destFolder, ULONG_PTR, LPMAPIPROGRESS,
                                   ULONG flags) {
    if (list == nullptr || destFolder == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    auto* dest = static_cast<IMAPIFolder*>(destFolder);
    const bool move = (flags & MESSAGE_MOVE) != 0;
    if (move && !writable_) {
        return MAPI_E_NO_ACCESS;
    }
    std::uint32_t destNode = 0;
    if (!OwnFolderNode(*shared_, dest, &destNode)) {
        return CopyMessagesElsewhere(list, dest, move);
    }
    // Within the file: every row of each message (private properties too) copied under new node
    // numbers, the sources deleted when moving; all of it one transaction.
    StoreDb& db = *shared_->db;
    DbLock dbLock(db);
    StoreDb::Transaction tx(db);
    if (HRESULT hr = tx.Begin(); FAILED(hr)) {
        return hr;
    }
    NodeRow destRow;
    if (HRESULT hr = db.Node(destNode, &destRow); FAILED(hr)) {
        return hr;
    }
    if (destRow.kind != kKindFolder) {
        return MAPI_E_NOT_FOUND;
    }
    bool missing = false;
    for (ULONG i = 0; i < list->cValues; ++i) {
        std::uint32_t node = 0;
        NodeRow row;
        if (!ParseEntryId(*shared_, list->lpbin[i].cb, list->lpbin[i].lpb, &node) || FAILED(db.Node(node, &row)) ||
            row.parent != node_ || row.kind != kKindMessage || (row.flags & kNodeEmbedded) != 0) {
            missing = true;
            continue;
        }
        std::uint32_t copy = 0;
        if (HRESULT hr = db.CopyTree(node, destNode, true, &copy); FAILED(hr)) {
            return hr;
        }
        if (move) {
            if (HRESULT hr = db.DeleteTree(node); FAILED(hr)) {
                return hr;
            }
        }
    }
    if (HRESULT hr = tx.Commit(); FAILED(hr)) {
        return hr;
    }
    return missing ? MAPI_W_PARTIAL_COMPLETION : S_OK;
}

HRESULT CLocalFolder::CopyMessagesElsewhere(LPENTRYLIST list, IMAPIFolder* dest, bool move) {
    // Only messages of this folder go: anything else is refused before a copy is made.
    for (ULONG i = 0; i < list->cValues; ++i) {
        std::uint32_t node = 0;
        if (!ParseEntryId(*shared_, list->lpbin[i].cb, list->lpbin[i].lpb, &node)) {
            return MAPI_E_INVALID_ENTRYID;
        }
    }
    const ULONG flags = move ? MESSAGE_MOVE : 0;
    if (LPMAPISUP support = shared_->options.support) {
        return support->CopyMessages(&IID_IMAPIFolder, static_cast<IMAPIFolder*>(this), list, &IID_IMAPIFolder, dest,
                                     0, nullptr, flags);
    }
    return mapi::host::CopyMessagesBetween(this, list, dest, flags);
}

HRESULT CLocalFolder::CopyFolder(ULONG cbEntryID, LPENTRYID entryId, LPCIID, LPVOID destFolder, LPTSTR newName,
                                 ULONG_PTR, LPMAPIPROGRESS, ULONG flags) {
    if (destFolder == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    std::uint32_t node = 0;
    if (HRESULT hr = EntryIdNode(*shared_, cbEntryID, entryId, &node); FAILED(hr)) {
        return hr;
    }
    std::uint32_t destNode = 0;
    if (!OwnFolderNode(*shared_, static_cast<IMAPIFolder*>(destFolder), &destNode)) {
        // Another store's folder: MAPI's generic copy, through the support object when there is one.
        if ((flags & FOLDER_MOVE) != 0 && !writable_) {
            return MAPI_E_NO_ACCESS;
        }
        if (LPMAPISUP support = shared_->options.support) {
            return support->CopyFolder(&IID_IMAPIFolder, static_cast<IMAPIFolder*>(this), cbEntryID, entryId,
                                       &IID_IMAPIFolder, destFolder, newName, 0, nullptr, flags);
        }
        return mapi::host::CopyFolderBetween(this, cbEntryID, entryId, static_cast<IMAPIFolder*>(destFolder), newName,
                                             flags);
    }
    const bool move = (flags & FOLDER_MOVE) != 0;
    if (move && !writable_) {
        return MAPI_E_NO_ACCESS;
    }
    const std::u16string rename = NameArgument(newName, flags);
    StoreDb& db = *shared_->db;
    DbLock dbLock(db);
    StoreDb::Transaction tx(db);
    NodeRow row;
    if (HRESULT hr = BeginAndLoad(db, tx, node, &row); FAILED(hr)) {
        return hr;
    }
    NodeRow destRow;
    if (HRESULT hr = db.Node(destNode, &destRow); FAILED(hr)) {
        return hr;
    }
    if (row.kind != kKindFolder || row.parent != node_ || node == kRootNode || destRow.kind != kKindFolder) {
        return MAPI_E_NOT_FOUND;
    }
    // A folder may not go below itself (moved or copied). A parent link edited into a loop above
    // the destination would never reach the root: a folder met twice ends the climb too.
    std::unordered_set<std::uint32_t> climbed;
    for (std::uint32_t at = destNode;;) {
        if (at == node || !climbed.insert(at).second) {
            return MAPI_E_FOLDER_CYCLE;
        }
        NodeRow up;
        if (HRESULT hr = db.Node(at, &up); FAILED(hr)) {
            return hr;
        }
        if (up.parent == at) {
            break;
        }
        at = up.parent;
    }
    std::u16string name = rename;
    if (name.empty()) {
        StoredValue stored;
        stored.type = PT_UNICODE;
        if (SUCCEEDED(db.ReadValue(node, PROP_ID(PR_DISPLAY_NAME_W), &stored.bytes))) {
            name = DecodeUnicode(stored);
        }
    }
    std::vector<NodeRow> siblings;
    if (HRESULT hr = db.Children(destNode, kKindFolder, &siblings); FAILED(hr)) {
        return hr;
    }
    for (const NodeRow& sibling : siblings) {
        StoredValue stored;
        stored.type = PT_UNICODE;
        if (sibling.node != node && SUCCEEDED(db.ReadValue(sibling.node, PROP_ID(PR_DISPLAY_NAME_W), &stored.bytes)) &&
            SameName(DecodeUnicode(stored), name)) {
            return MAPI_E_COLLISION;
        }
    }
    std::uint32_t target = node;
    if (move) {
        if (HRESULT hr = db.MoveNode(node, destNode); FAILED(hr)) {
            return hr;
        }
    } else if (HRESULT hr = db.CopyTree(node, destNode, (flags & COPY_SUBFOLDERS) != 0, &target); FAILED(hr)) {
        return hr;
    }
    if (!rename.empty()) {
        if (HRESULT hr = db.PutValue(target, PROP_ID(PR_DISPLAY_NAME_W), EncodeUnicode(rename)); FAILED(hr)) {
            return hr;
        }
    }
    return tx.Commit();
}

// The folders a new store holds, as MAPI's check of the IPM subtree makes them.
HRESULT EnsureFolderTree(StoreDb& db) {
    DbLock dbLock(db);
    {
        std::vector<BYTE> bytes;
        const HRESULT hr = db.ReadValue(StoreDb::kStoreNode, PROP_ID(PR_IPM_SUBTREE_ENTRYID), &bytes);
        if (SUCCEEDED(hr)) {
            return S_OK;
        }
        if (hr != MAPI_E_NOT_FOUND) {
            return hr;
        }
    }
    struct Made {
        const char* name;
        std::uint32_t parentIndex;  // index in this list, or ~0 for the root
        ULONG storeTag;
        ULONG type;
    };
    static constexpr std::uint32_t kRoot = ~0U;
    const Made folders[] = {
        {"Top of Local Folders", kRoot, PR_IPM_SUBTREE_ENTRYID, FOLDER_GENERIC},
        {"Deleted Items", 0, PR_IPM_WASTEBASKET_ENTRYID, FOLDER_GENERIC},
        {"Outbox", 0, PR_IPM_OUTBOX_ENTRYID, FOLDER_GENERIC},
        {"Sent Items", 0, PR_IPM_SENTMAIL_ENTRYID, FOLDER_GENERIC},
        {"Views", kRoot, PR_VIEWS_ENTRYID, FOLDER_GENERIC},
        {"Common Views", kRoot, PR_COMMON_VIEWS_ENTRYID, FOLDER_GENERIC},
        {"Finder", kRoot, PR_FINDER_ENTRYID, FOLDER_GENERIC},
    };
    std::vector<std::uint32_t> nodes;
    for (std::size_t i = 0; i < std::size(folders); ++i) {
        std::uint32_t node = 0;
        if (HRESULT hr = db.AllocateNode(&node); FAILED(hr)) {
            return hr;
        }
        nodes.push_back(node);
    }
    StoreDb::Transaction tx(db);
    if (HRESULT hr = tx.Begin(); FAILED(hr)) {
        return hr;
    }
    {
        // Another process may have made them while we took the numbers.
        std::vector<BYTE> bytes;
        if (SUCCEEDED(db.ReadValue(StoreDb::kStoreNode, PROP_ID(PR_IPM_SUBTREE_ENTRYID), &bytes))) {
            return S_OK;
        }
    }
    for (std::size_t i = 0; i < std::size(folders); ++i) {
        NodeRow row;
        row.node = nodes[i];
        row.parent = folders[i].parentIndex == kRoot ? kRootNode : nodes[folders[i].parentIndex];
        row.kind = kKindFolder;
        row.num = folders[i].type;
        if (HRESULT hr = db.InsertNode(row); FAILED(hr)) {
            return hr;
        }
        if (HRESULT hr = db.PutValue(row.node, PROP_ID(PR_DISPLAY_NAME_W), EncodeUnicode(Utf16Of(folders[i].name)));
            FAILED(hr)) {
            return hr;
        }
        if (HRESULT hr = db.PutValue(StoreDb::kStoreNode, PROP_ID(folders[i].storeTag),
                                     EncodeBinary(MakeEntryId(db.Uid(), row.node)));
            FAILED(hr)) {
            return hr;
        }
    }
    return tx.Commit();
}

}  // namespace

HRESULT OpenLocalStore(const std::string& path, const LocalStoreOptions& options, LPMDB* store) {
    if (store == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *store = nullptr;
    auto shared = std::make_shared<StoreShared>();
    shared->options = options;
    if (HRESULT hr = StoreDb::Open(path, options.busyMilliseconds, &shared->db); FAILED(hr)) {
        return hr;
    }
    shared->db->SetJournalKeep(options.journalRows);
    if (HRESULT hr = EnsureFolderTree(*shared->db); FAILED(hr)) {
        return hr;
    }
    if (HRESULT hr = ChangeNotifier::Create(shared->db, options.support, &shared->changes); FAILED(hr)) {
        return hr;
    }
    auto* made = new CLocalStore(shared);
    if (HRESULT hr = made->Load(); FAILED(hr)) {
        made->Release();
        return hr;
    }
    *store = made;
    return S_OK;
}

bool LocalStoreUid(LPMDB store, MAPIUID* uid) {
    auto* ours = dynamic_cast<CLocalStore*>(store);
    if (ours == nullptr) {
        return false;
    }
    *uid = ours->Shared()->db->Uid();
    return true;
}

HRESULT ProbeLocalStore(const std::string& path) {
    return StoreDb::Probe(path);
}

}  // namespace mapi::localstore
