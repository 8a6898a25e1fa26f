// The store's receive folders and the spooler's outgoing queue: where new mail of a message class
// goes (a table kept in the store's property PR_RECEIVE_FOLDER_DATA, rows shared with the
// mailbox's other stores through event 3), and the queue of submitted messages the spooler side
// serves (rows added by SubmitMessage and event 1, removed by FinishedMsg).
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "lib/base/core/log_hook.h"
#include "lib/base/text/ascii_case.h"
#include "mapi/common/table/table_data.h"
#include "mapi/common/transport/xp_logon_shared.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/server_message.h"
#include "mapi/msgstore/store_interfaces.h"
#include "mapi/msgstore/store_internal.h"
#include "mapi/msgstore/store_values.h"
#include "mapi/protocol/command/command_buffer.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/mapi_profiler.h"
#include "mapi/values/stored_rows.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

constexpr ULONG kTableReceiveFolders = 16;
constexpr ULONG kTableOutgoingQueue = 32;
// The four rows every receive-folder table has (instance keys 0 to 3).
constexpr ULONG kFixedReceiveRows = 4;
// A class of 255 characters still leaves one of the 256 units of ReceiveFolderBlock::messageClass
// for the terminating zero.
constexpr ULONG kMaxClassLength = 255;
constexpr ULONG kTagSpoolerStatus = 0x0E100003;  // PR_SPOOLER_STATUS
constexpr ULONG kMessageAccess = 0x7;  // modify, read, delete

// A receive-folder row's class as ASCII text; false when it has none or holds other characters.
bool RowClass(const SRow& row, std::string* out) {
    for (ULONG k = 0; k < row.cValues; ++k) {
        const SPropValue& value = row.lpProps[k];
        // Compared by property id, so the class is found whether the table was made with wide or
        // narrow strings. The first column with this id decides: if its type is neither, such as
        // an error value, the row has no class.
        if (PROP_ID(value.ulPropTag) != PROP_ID(PR_MESSAGE_CLASS_W)) {
            continue;
        }
        out->clear();
        if (PROP_TYPE(value.ulPropTag) == PT_UNICODE && value.Value.lpszW != nullptr) {
            for (const WCHAR* c = value.Value.lpszW; *c != 0; ++c) {
                // The size is tested before the character is added, so 256 characters get through
                // and the 257th ends the read. A damaged row therefore cannot make the string grow
                // without limit.
                if (*c > 0x7F || out->size() > kMaxClassLength) {
                    return false;
                }
                out->push_back(static_cast<char>(*c));
            }
            return true;
        }
        if (PROP_TYPE(value.ulPropTag) == PT_STRING8 && value.Value.lpszA != nullptr) {
            *out = value.Value.lpszA;
            return true;
        }
        return false;
    }
    return false;
}

// Compares the full tag, type included, so a column that holds an error value instead of the asked
// type counts as missing. The pointer points into the row and is good only as long as the caller
// holds that row.
const SPropValue* RowValue(const SRow& row, ULONG tag) {
    for (ULONG k = 0; k < row.cValues; ++k) {
        if (row.lpProps[k].ulPropTag == tag) {
            return &row.lpProps[k];
        }
    }
    return nullptr;
}

// A 4-byte instance key's number; false for another key.
bool RowKey(const SRow& row, ULONG* key) {
    const SPropValue* value = RowValue(row, PR_INSTANCE_KEY);
    if (value == nullptr || value->Value.bin.cb != sizeof(ULONG) || value->Value.bin.lpb == nullptr) {
        return false;
    }
    // Copied byte by byte because the binary value need not be aligned for a ULONG. The bytes are
    // in the machine's own order, the way AddReceiveFolderRow writes them.
    std::memcpy(key, value->Value.bin.lpb, sizeof *key);
    return true;
}

using HeldRow = std::unique_ptr<SRow, RowFree>;

// Whether a receive-folder row of `rowClass` serves `messageClass`: the same class, or (with
// `superclasses`) a prefix of it that ends before a dot; without regard to case, and the empty
// class serves every class.
bool ServesClass(std::string_view rowClass, std::string_view messageClass, bool superclasses) {
    // AddReceiveFolderRow asks this way, since it looks for the row to replace; GetReceiveFolder
    // asks with superclasses, since it looks for the best row there is.
    if (!superclasses) {
        return AsciiEqualIgnoreCase(rowClass, messageClass);
    }
    // The row class "IPM.Note" serves "IPM.Note.Secure", whose character 8 is a dot, but not
    // "IPM.Notebook", where it is a "b". The size test must stay ahead of the index: once the
    // prefix matches, the row class is at most as long as the message class, and with equal
    // lengths there is no character to look at.
    return AsciiStartsWithIgnoreCase(messageClass, rowClass) &&
           (rowClass.empty() || rowClass.size() == messageClass.size() ||
            messageClass[rowClass.size()] == '.');
}

// What the receive-folder rows say of `messageClass`: the row serving it (ServesClass) with the
// longest class, among rows of one class the first a SetReceiveFolder wrote (else the fixed row
// of the class); the row count and the greatest 4-byte instance key.
struct ReceiveLookup {
    // Counts the rows walked, those that do not serve the class included, because
    // AddReceiveFolderRow derives a new instance key from it.
    ULONG rows = 0;
    ULONG greatestKey = 0;
    bool found = false;
    bool foundFixed = false;
    // Stays 0 for a found row without a 4-byte instance key. AddReceiveFolderRow then sees a
    // number below kFixedReceiveRows and adds a row instead of replacing one.
    ULONG foundKey = 0;
    // Means something only when `found` is set; until then it is all zero.
    StoreEntryId folder{};
    std::string foundClass;
};

// Walks the table by position until HrEnumRow hands back no row or an empty one, keeping the best
// match so far in `lookup`. Both callers hold the back end's lock, so positions do not shift
// during the walk. On a failure `lookup` may be half filled and must not be used.
HRESULT LookUpReceiveClass(CTableData* table, std::string_view messageClass, bool superclasses,
                           ReceiveLookup* lookup) {
    for (ULONG position = 0;; ++position) {
        LPSRow raw = nullptr;
        const HRESULT result = table->HrEnumRow(position, &raw);
        // Takes the row over before the result is looked at, so it is freed on each way out of
        // this pass of the loop.
        HeldRow row(raw);
        if (FAILED(result)) {
            return result;
        }
        if (row == nullptr || row->cValues == 0) {
            return S_OK;
        }
        // Counted, like the greatest key below, before rows are filtered out: a row that does not
        // match still occupies its key, and a new row must not take it.
        ++lookup->rows;
        ULONG key = 0;
        const bool keyed = RowKey(*row, &key);
        if (keyed) {
            lookup->greatestKey = std::max(lookup->greatestKey, key);
        }
        std::string rowClass;
        if (!RowClass(*row, &rowClass) || !ServesClass(rowClass, messageClass, superclasses)) {
            continue;
        }
        const SPropValue* entry = RowValue(*row, PR_ENTRYID);
        if (entry == nullptr || entry->Value.bin.cb != kStoreEntryIdSize || entry->Value.bin.lpb == nullptr) {
            continue;
        }
        const bool fixed = keyed && key < kFixedReceiveRows;
        // For "IPM.Note.Secure" the rows "", "IPM" and "IPM.Note" each serve, and the lengths 0, 3
        // and 8 make the last one win wherever it stands in the table. Two serving rows of equal
        // length have the same class but for case, so comparing lengths is enough. With a tie, a
        // row with a key of 4 or more displaces a fixed one; otherwise the earlier row stays.
        const bool better = !lookup->found || rowClass.size() > lookup->foundClass.size() ||
                            (rowClass.size() == lookup->foundClass.size() && lookup->foundFixed && !fixed);
        if (!better) {
            continue;
        }
        lookup->found = true;
        lookup->foundFixed = fixed;
        lookup->foundKey = key;
        lookup->foundClass = std::move(rowClass);
        std::memcpy(&lookup->folder, entry->Value.bin.lpb, kStoreEntryIdSize);
    }
}

// The caller's class as ASCII (narrow, or wide with MAPI_UNICODE); false when it holds a
// character outside ASCII or is too long to be any row's class.
bool ReadClass(LPTSTR text, ULONG flags, std::u16string* out) {
    out->clear();
    // No text means the empty class, which SetReceiveFolder and GetReceiveFolder both take as the
    // default one.
    if (text == nullptr) {
        return true;
    }
    if ((flags & MAPI_UNICODE) != 0) {
        for (const auto* c = reinterpret_cast<const WCHAR*>(text); *c != 0; ++c) {
            if (out->size() > kMaxClassLength) {
                return false;
            }
            out->push_back(*c);
        }
    } else {
        for (const char* c = text; *c != 0; ++c) {
            if (out->size() > kMaxClassLength) {
                return false;
            }
            // Widened through unsigned char, so the byte 0xE9 becomes 0x00E9 and is refused by the
            // test at the end.
            out->push_back(static_cast<char16_t>(static_cast<unsigned char>(*c)));
        }
    }
    return std::all_of(out->begin(), out->end(), [](char16_t c) { return c < 0x80; });
}

// Drops the upper half of each unit, which loses nothing for ASCII only. Both callers have made
// sure of that before: AddReceiveFolderRow with IsValidReceiveClass, GetReceiveFolder with the
// result of ReadClass.
std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

// The message's PR_INTERNET_MESSAGE_ID in UTF-8; empty without one.
std::string MessageIdOf(PropValueList& props) {
    // The caller holds the message's lock while the list is read. An entry of another type counts
    // as no id, and FinishMessage takes the empty string to mean that the server cannot be asked
    // about this message.
    const SPropValue* held = props.GetEntry(PR_INTERNET_MESSAGE_ID_W, nullptr);
    if (held == nullptr || held->ulPropTag != PR_INTERNET_MESSAGE_ID_W || held->Value.lpszW == nullptr) {
        return {};
    }
    return win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(held->Value.lpszW));
}

}  // namespace

// Accepts the empty class, and otherwise 1 to 255 printable ASCII characters with no dot at either
// end and no two dots in a row, so that no part between dots is empty. ServesClass relies on dots
// as the borders between a class and its superclasses. Callers that cannot use the empty class
// must test for it themselves.
bool IsValidReceiveClass(std::u16string_view messageClass) {
    if (messageClass.empty()) {
        return true;
    }
    if (messageClass.size() > kMaxClassLength || messageClass.front() == u'.' || messageClass.back() == u'.') {
        return false;
    }
    for (std::size_t k = 0; k < messageClass.size(); ++k) {
        const char16_t c = messageClass[k];
        // In "IPM..Note" the loop stops at index 4, a dot whose neighbour at index 3 is a dot too.
        if (c < 32 || c > 126 || (c == u'.' && k > 0 && messageClass[k - 1] == u'.')) {
            return false;
        }
    }
    return true;
}

// GetOutgoingQueue reads its rows from this folder and FinishDeliveredLeftovers searches it, so
// both work on the same one. Without a profile context the owner and folder numbers are 0.
StoreEntryId CMsgStore::OutboxEntryId() const {
    const ULONG owner = context_ != nullptr ? context_->Identifier(ProfileId::kUser) : 0;
    const ULONG outbox = context_ != nullptr ? context_->SessionFolderId(kOutboxRow) : 0;
    return MakeFolderEntryId(owner, outbox);
}

// Called when a view opened by OpenQueueView goes away; `data` is the store that was passed there.
// It undoes the two things OpenQueueView did, the count and the reference. When the outgoing
// queue's count reaches 0, the next GetOutgoingQueue discards the table and reads it again.
void CMsgStore::OnQueueViewReleased(ULONG_PTR data, LPTABLEDATA table, LPMAPITABLE) {
    auto* store = reinterpret_cast<CMsgStore*>(data);
    {
        CBackEnd::ScopedLock lock(store->BackEnd());
        // The table may be named by the CTableData itself or by the table inside it, so both
        // pointers are compared.
        const auto belongs = [table](CTableData* data) {
            return data != nullptr && (table == static_cast<LPTABLEDATA>(data) || table == data->Inner());
        };
        // A table that is not the outgoing queue is taken to be the receive folders. The counts
        // are unsigned, and the tests for more than 0 keep them from wrapping round.
        if (belongs(store->outgoingQueue_) && store->outgoingQueueViews_ > 0) {
            --store->outgoingQueueViews_;
        } else if (store->receiveFolderViews_ > 0) {
            --store->receiveFolderViews_;
        }
    }
    // Comes after the lock's scope has ended: this may be the last reference, and the lock belongs
    // to the back end reached through the store.
    store->Release();
}

// The caller holds the back end's lock, which also guards `views`. Count and reference are taken
// only when the view exists, because only then will OnQueueViewReleased come to give them back.
HRESULT CMsgStore::OpenQueueView(CTableData* table, ULONG* views, LPMAPITABLE* view) {
    const HRESULT result =
        table->HrGetView(nullptr, &CMsgStore::OnQueueViewReleased, reinterpret_cast<ULONG_PTR>(this), view);
    if (SUCCEEDED(result)) {
        // The view holds the store until its release callback.
        AddRef();
        ++*views;
    }
    return result;
}

// Makes the table on first use and keeps it for later calls; the caller holds the back end's lock.
// The flags count for the call that makes the table only: a later caller with another MAPI_UNICODE
// setting gets the same table, which is why RowClass reads both string types.
HRESULT CMsgStore::MakeReceiveFolderTable(ULONG flags) {
    if (receiveFolders_ != nullptr) {
        return S_OK;
    }
    CTableData* made = nullptr;
    const HRESULT result = BackEnd()->GetTable(kTableReceiveFolders, flags & MAPI_UNICODE, EntryId(), nullptr,
                                               nullptr, Props(), NamedProps(), &made);
    if (FAILED(result)) {
        return result;
    }
    if (made == nullptr) {
        return E_FAIL;
    }
    receiveFolders_ = made;
    return S_OK;
}

HRESULT CMsgStore::GetReceiveFolderTable(ULONG ulFlags, LPMAPITABLE* lppTable) {
    return RunMapiMethod(
        Generic(), "CMsgStore::GetReceiveFolderTable", kProfileMsgStoreGetReceiveFolderTable, MethodLock::kNone,
        [&]() -> HRESULT { return lppTable == nullptr ? MAPI_E_INVALID_PARAMETER : S_OK; },
        [&]() -> HRESULT {
            *lppTable = nullptr;
            CBackEnd::ScopedLock lock(BackEnd());
            const HRESULT made = MakeReceiveFolderTable(ulFlags);
            if (FAILED(made)) {
                return made;
            }
            return OpenQueueView(receiveFolders_, &receiveFolderViews_, lppTable);
        });
}

// Puts one setting into the table, be it another store's block or the one SetReceiveFolder has
// just built. It changes the table alone; writing PR_RECEIVE_FOLDER_DATA is left to
// SetReceiveFolder.
HRESULT CMsgStore::AddReceiveFolderRow(const ReceiveFolderBlock& block) {
    CBackEnd::ScopedLock lock(BackEnd());
    // A table nobody has asked for yet has no rows to keep up to date.
    if (receiveFolders_ == nullptr) {
        return S_OK;
    }
    // This store's own block, come back to it: the row is already in the table. The address needs
    // the process number beside it, since a store in another process can have the same address.
    if (block.store == reinterpret_cast<std::uintptr_t>(this) &&
        block.process == static_cast<std::uint32_t>(getpid())) {
        return S_OK;
    }
    // The block may come from any process: its class is read up to its own end at most.
    const std::u16string messageClass(block.messageClass,
                                      std::char_traits<char16_t>::find(block.messageClass, 256, u'\0') != nullptr
                                          ? std::char_traits<char16_t>::length(block.messageClass)
                                          : 256);
    // The empty class needs its own test because IsValidReceiveClass accepts it. A class field
    // without a terminating zero was read as 256 characters and fails here on its length.
    if (messageClass.empty() || !IsValidReceiveClass(messageClass) ||
        IsValidEntryId(kStoreEntryIdSize, &block.folder) == 0) {
        LogDebug("CMsgStore %p: a receive folder block without a valid class or folder",
                 static_cast<void*>(this));
        return E_INVALIDARG;
    }
    ReceiveLookup lookup;
    // Looked up without superclasses: otherwise setting "IPM.Note.Secure" would find the row of
    // "IPM.Note" and overwrite it.
    const HRESULT looked = LookUpReceiveClass(receiveFolders_, Narrow(messageClass), false, &lookup);
    if (FAILED(looked)) {
        return looked;
    }
    // The row set for this class before is replaced; a fixed row stays and loses to the new one.
    ULONG key = 0;
    if (lookup.found && lookup.foundKey >= kFixedReceiveRows) {
        key = lookup.foundKey;
    } else {
        // Beyond both the row count and the greatest key. With just the four fixed rows, keys 0 to
        // 3, this is max(5, 4) = 5; with five rows and a greatest key of 9 it is max(6, 10) = 10.
        // The result is therefore never mistaken for a fixed row's key.
        key = std::max(lookup.rows + 1, lookup.greatestKey + 1);
    }
    SPropValue values[4] = {};
    values[0].ulPropTag = PR_INSTANCE_KEY;
    values[0].Value.bin = {sizeof key, reinterpret_cast<BYTE*>(&key)};
    StoreEntryId folder = block.folder;
    values[1].ulPropTag = PR_ENTRYID;
    values[1].Value.bin = {kStoreEntryIdSize, reinterpret_cast<BYTE*>(&folder)};
    values[2].ulPropTag = PR_RECORD_KEY;
    values[2].Value.bin = {kStoreEntryIdSize, reinterpret_cast<BYTE*>(&folder)};
    // A copy that may be written to, since lpszW does not point to const and messageClass is
    // const.
    std::u16string text = messageClass;
    values[3].ulPropTag = PR_MESSAGE_CLASS_W;
    values[3].Value.lpszW = reinterpret_cast<LPWSTR>(text.data());
    const SRow row{0, 4, values};
    return receiveFolders_->ModifyRowConverted(row);
}

// Works in a fixed order: the row goes into the table, the whole table into the property, the
// property to the server, and only then are the other stores told. Each step that fails ends the
// call, except the last one.
HRESULT CMsgStore::SetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG cbEntryID,
                                    LPENTRYID lpEntryID) {
    std::u16string messageClass;
    return RunMapiMethod(
        Generic(), "CMsgStore::SetReceiveFolder", kProfileMsgStoreSetReceiveFolder, MethodLock::kNone,
        [&]() -> HRESULT {
            if (lpEntryID != nullptr && cbEntryID == 0) {
                return MAPI_E_INVALID_PARAMETER;
            }
            return S_OK;
        },
        [&]() -> HRESULT {
            if ((Access() & MAPI_ACCESS_MODIFY) == 0) {
                return E_ACCESSDENIED;
            }
            if (!ReadClass(lpszMessageClass, ulFlags, &messageClass) || !IsValidReceiveClass(messageClass)) {
                return E_INVALIDARG;
            }
            // Without a folder the call asks to drop the class's setting. For the empty class
            // there is nothing to drop, so it succeeds; for another class this is not supported.
            if (lpEntryID == nullptr) {
                return messageClass.empty() ? S_OK : MAPI_E_NO_SUPPORT;
            }
            // Tested before the empty class is let through, so a malformed entry id is refused for
            // the default class as well.
            if (cbEntryID != kStoreEntryIdSize || IsValidEntryId(cbEntryID, lpEntryID) == 0) {
                return E_INVALIDARG;
            }
            if (messageClass.empty()) {
                // The default receive folder is always the Inbox.
                return S_OK;
            }
            ReceiveFolderBlock block{};
            // The block starts out zeroed and the class has at most 255 characters, so at least
            // one zero follows it in the 256 units.
            std::copy(messageClass.begin(), messageClass.end(), block.messageClass);
            std::memcpy(&block.folder, lpEntryID, kStoreEntryIdSize);
            block.store = reinterpret_cast<std::uintptr_t>(this);
            block.process = static_cast<std::uint32_t>(getpid());
            HRESULT result = S_OK;
            {
                // Held over the row and the property together, so no other thread changes the
                // table between them. AddReceiveFolderRow takes the same lock again, which means
                // the lock must allow that within one thread. It is given up before the save and
                // the event.
                CBackEnd::ScopedLock lock(BackEnd());
                result = MakeReceiveFolderTable(ulFlags);
                if (FAILED(result)) {
                    return result;
                }
                // Written here as a block of another store would be: the published copy is the one
                // this store skips.
                ReceiveFolderBlock own = block;
                // No store has the address 0, so the test for the store's own block in
                // AddReceiveFolderRow does not match and the row is written.
                own.store = 0;
                result = AddReceiveFolderRow(own);
                if (FAILED(result)) {
                    return result;
                }
                PropValue rows(PR_RECEIVE_FOLDER_DATA);
                // Serializes all rows rather than the new one alone, and so has to come after
                // AddReceiveFolderRow.
                result = SerializeRecipientTable(receiveFolders_->Inner(), PR_RECEIVE_FOLDER_DATA, &rows);
                if (FAILED(result)) {
                    return result;
                }
                result = SetOneProp(rows, false);
                if (FAILED(result)) {
                    return result;
                }
            }
            // A save that failed leaves the setting in this store only: the caller must hear it.
            result = CGenericProp::SaveChanges(KEEP_OPEN_READWRITE);
            if (FAILED(result)) {
                return result;
            }
            NOTIFICATION notification{};
            notification.ulEventType = fnevExtended;
            notification.info.ext.ulEvent = kEventReceiveFolderSet;
            notification.info.ext.cb = sizeof block;
            notification.info.ext.pbEventParameters = reinterpret_cast<LPBYTE>(&block);
            // Sent only once the save has succeeded. A failure is logged and not returned, because
            // the setting itself is already stored.
            const HRESULT published = PublishOnIpcKey(1, &notification);
            if (FAILED(published)) {
                LogDebug("CMsgStore %p: the receive folder was not published: 0x%08X", static_cast<void*>(this),
                         static_cast<unsigned>(published));
            }
            return S_OK;
        });
}

HRESULT CMsgStore::GetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG* lpcbEntryID,
                                    LPENTRYID* lppEntryID, LPTSTR* lppszExplicitClass) {
    return RunMapiMethod(
        Generic(), "CMsgStore::GetReceiveFolder", kProfileMsgStoreGetReceiveFolder, MethodLock::kNone,
        [&]() -> HRESULT {
            return lpcbEntryID == nullptr || lppEntryID == nullptr ? MAPI_E_INVALID_PARAMETER : S_OK;
        },
        [&]() -> HRESULT {
            *lpcbEntryID = 0;
            *lppEntryID = nullptr;
            if (lppszExplicitClass != nullptr) {
                *lppszExplicitClass = nullptr;
            }
            std::u16string messageClass;
            const bool ascii = ReadClass(lpszMessageClass, ulFlags, &messageClass);
            bool found = false;
            StoreEntryId folder{};
            // A class outside ASCII is not an error here: like the empty class it skips the table
            // and ends at the Inbox below.
            if (ascii && !messageClass.empty()) {
                CBackEnd::ScopedLock lock(BackEnd());
                const HRESULT made = MakeReceiveFolderTable(ulFlags);
                if (FAILED(made)) {
                    return made;
                }
                ReceiveLookup lookup;
                // A class without a row of its own goes where its longest superclass goes.
                const HRESULT looked =
                    LookUpReceiveClass(receiveFolders_, Narrow(messageClass), true, &lookup);
                if (FAILED(looked)) {
                    return looked;
                }
                found = lookup.found;
                folder = lookup.folder;
                // The explicit class names the class that row was set for.
                messageClass.assign(lookup.foundClass.begin(), lookup.foundClass.end());
            }
            // Reached for the empty class, for one that ReadClass refused and for one no row
            // serves. The explicit class is then the empty string.
            if (!found) {
                const ULONG owner = context_ != nullptr ? context_->Identifier(ProfileId::kUser) : 0;
                const ULONG inbox = context_ != nullptr ? context_->SessionFolderId(kInboxRow) : 0;
                folder = MakeFolderEntryId(owner, inbox);
                messageClass.clear();
            }
            void* entry = nullptr;
            HRESULT result = MAPIAllocateBuffer(kStoreEntryIdSize, &entry);
            if (FAILED(result)) {
                return result;
            }
            std::memcpy(entry, &folder, kStoreEntryIdSize);
            if (lppszExplicitClass != nullptr) {
                const bool wide = (ulFlags & MAPI_UNICODE) != 0;
                void* text = nullptr;
                // Sized for the characters and the terminating zero: "IPM.NOTE" takes 9 bytes
                // narrow and 18 wide. It is a buffer of its own, not chained to the entry id, so
                // the caller frees each one separately, and so does the failure path below.
                result = MAPIAllocateBuffer(
                    static_cast<ULONG>((messageClass.size() + 1) * (wide ? sizeof(WCHAR) : 1)), &text);
                if (FAILED(result)) {
                    MAPIFreeBuffer(entry);
                    return result;
                }
                // Runs one step past the last character to write the terminating zero. The class
                // is given back in capitals, "IPM.Note" as "IPM.NOTE", whatever case the row
                // holds.
                for (std::size_t k = 0; k <= messageClass.size(); ++k) {
                    char16_t c = k < messageClass.size() ? messageClass[k] : u'\0';
                    if (c >= u'a' && c <= u'z') {
                        c = static_cast<char16_t>(c - u'a' + u'A');
                    }
                    if (wide) {
                        static_cast<WCHAR*>(text)[k] = c;
                    } else {
                        static_cast<char*>(text)[k] = static_cast<char>(c);
                    }
                }
                *lppszExplicitClass = static_cast<LPTSTR>(text);
            }
            *lpcbEntryID = kStoreEntryIdSize;
            *lppEntryID = static_cast<LPENTRYID>(entry);
            return S_OK;
        });
}

HRESULT CMsgStore::GetOutgoingQueue(ULONG ulFlags, LPMAPITABLE* lppTable) {
    return RunMapiMethod(
        Generic(), "CMsgStore::GetOutgoingQueue", kProfileMsgStoreGetOutgoingQueue, MethodLock::kNone,
        [&]() -> HRESULT { return lppTable == nullptr ? MAPI_E_INVALID_PARAMETER : S_OK; },
        [&]() -> HRESULT {
            *lppTable = nullptr;
            if (!SpoolerSide()) {
                return MAPI_E_NO_SUPPORT;
            }
            bool readAnew = false;
            {
                CBackEnd::ScopedLock lock(BackEnd());
                // While a view is open the table is kept and shared, and AddToOutgoingQueue and
                // FinishMessage keep its rows current.
                if (outgoingQueue_ != nullptr && outgoingQueueViews_ == 0) {
                    // Nobody looks at the old rows: the queue is read from the server again.
                    outgoingQueue_->Release();
                    outgoingQueue_ = nullptr;
                }
                if (outgoingQueue_ == nullptr) {
                    CTableData* made = nullptr;
                    const HRESULT result =
                        BackEnd()->GetTable(kTableOutgoingQueue, ulFlags & MAPI_UNICODE, OutboxEntryId(),
                                            nullptr, nullptr, nullptr, NamedProps(), &made);
                    if (FAILED(result)) {
                        return result;
                    }
                    if (made == nullptr) {
                        return E_FAIL;
                    }
                    outgoingQueue_ = made;
                    readAnew = true;
                }
                // Opened before the leftovers are finished: the open view keeps a second
                // GetOutgoingQueue from discarding the table, and FinishMessage refuses to work
                // without one. If opening fails, the count stays 0 and the next call reads the
                // queue again, leftovers included.
                const HRESULT opened = OpenQueueView(outgoingQueue_, &outgoingQueueViews_, lppTable);
                if (FAILED(opened)) {
                    return opened;
                }
            }
            if (readAnew) {
                // Outside the lock: the sent-mail processing of each runs without it, as
                // FinishedMsg's does.
                FinishDeliveredLeftovers();
            }
            return S_OK;
        });
}

HRESULT CMsgStore::AddToOutgoingQueue(const SubmittedMessageBlock& block) {
    CBackEnd::ScopedLock lock(BackEnd());
    // No queue is open here, and the one that GetOutgoingQueue makes later is read from the
    // server.
    if (outgoingQueue_ == nullptr) {
        return S_OK;
    }
    // The message's number and then its folder's, 4 bytes each. FinishMessage builds the same 8
    // bytes to delete the row, so the two layouts must change together.
    BYTE instanceKey[8];
    std::memcpy(instanceKey, &block.message.objectNumber, 4);
    std::memcpy(instanceKey + 4, &block.message.folderNumber, 4);
    StoreEntryId message = block.message;
    StoreEntryId parent = block.parent;
    SPropValue values[9] = {};
    values[0].ulPropTag = PR_INSTANCE_KEY;
    values[0].Value.bin = {sizeof instanceKey, instanceKey};
    values[1].ulPropTag = PR_ENTRYID;
    values[1].Value.bin = {kStoreEntryIdSize, reinterpret_cast<BYTE*>(&message)};
    values[2].ulPropTag = PR_PARENT_ENTRYID;
    values[2].Value.bin = {kStoreEntryIdSize, reinterpret_cast<BYTE*>(&parent)};
    values[3].ulPropTag = PR_STORE_ENTRYID;
    values[3].Value.bin = {static_cast<ULONG>(wrappedStoreEntryId_.size()), wrappedStoreEntryId_.data()};
    values[4].ulPropTag = PR_MESSAGE_FLAGS;
    values[4].Value.l = static_cast<LONG>(block.messageFlags);
    values[5].ulPropTag = PR_SUBMIT_FLAGS;
    values[5].Value.l = static_cast<LONG>(block.submitFlags);
    values[6].ulPropTag = kTagSpoolerStatus;
    values[6].Value.l = 0;
    values[7].ulPropTag = PR_CLIENT_SUBMIT_TIME;
    values[7].Value.ft = block.clientSubmitTime;
    values[8].ulPropTag = PR_DEFERRED_DELIVERY_TIME;
    values[8].Value.ft = block.deferredDeliveryTime;
    SRow row{0, 9, values};
    // The row is found by its instance key, so a message announced twice replaces its row instead
    // of getting a second one.
    return outgoingQueue_->HrModifyRow(&row);
}

// Sets or clears the lock bit in the message's PR_SUBMIT_FLAGS and saves the message, but writes
// nothing when the bit already stands as wanted.
HRESULT CMsgStore::SetLockState(LPMESSAGE lpMessage, ULONG ulLockState) {
    if (lpMessage == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // Neither this nor FinishedMsg has a profiler bracket.
    return FinishMapiMethod(Generic(), CatchAndMap("CMsgStore::SetLockState", [&]() -> HRESULT {
            if (!SpoolerSide()) {
                return MAPI_E_NO_SUPPORT;
            }
            void* own = nullptr;
            // Accepts only a message that answers to this private interface. The query adds a
            // reference, which the Release at the end gives back.
            if (FAILED(lpMessage->QueryInterface(IID_SORVAN_IMessage, &own)) || own == nullptr) {
                return E_INVALIDARG;
            }
            auto* message = static_cast<IMessage*>(own);
            SizedSPropTagArray<1> tags = {1, {PR_SUBMIT_FLAGS}};
            ULONG count = 0;
            SPropValue* values = nullptr;
            HRESULT result = message->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values);
            ULONG flags = 0;
            // GetProps can succeed and still return an error value in place of a missing property,
            // hence the test of the tag. Missing flags count as 0.
            if (SUCCEEDED(result) && values != nullptr && count == 1 && values[0].ulPropTag == PR_SUBMIT_FLAGS) {
                flags = static_cast<ULONG>(values[0].Value.l);
            }
            MAPIFreeBuffer(values);
            const ULONG wanted = (ulLockState & MSG_LOCKED) != 0 ? (flags | kSubmitFlagLocked)
                                                                 : (flags & ~kSubmitFlagLocked);
            // Forgets the result of GetProps, so that a warning about a missing property is not
            // returned as the outcome of the call.
            result = S_OK;
            if (wanted != flags) {
                SPropValue value{};
                value.ulPropTag = PR_SUBMIT_FLAGS;
                value.Value.l = static_cast<LONG>(wanted);
                result = message->SetProps(1, &value, nullptr);
                if (SUCCEEDED(result)) {
                    result = message->SaveChanges(KEEP_OPEN_READWRITE);
                }
            }
            message->Release();
            return result;
        }));
}

HRESULT CMsgStore::FinishedMsg(ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) {
    return FinishMapiMethod(Generic(), CatchAndMap("CMsgStore::FinishedMsg", [&]() -> HRESULT {
            if (!SpoolerSide()) {
                return MAPI_E_NO_SUPPORT;
            }
            StoreEntryId entryId{};
            if (!ReadEntryId(cbEntryID, lpEntryID, MAPI_MESSAGE, &entryId)) {
                return MAPI_E_INVALID_ENTRYID;
            }
            return FinishMessage(ulFlags, entryId, false);
        }));
}

// Takes a submitted message out of the queue: under the back end's lock it opens the message,
// marks it sent, deletes its queue row and saves; without the lock it hands the message to the
// sent-mail processing and then tells the other stores. `leftover` is set by
// FinishDeliveredLeftovers, which only suspects that the message was delivered: S_FALSE then means
// that nothing confirmed it and the message was left unchanged.
HRESULT CMsgStore::FinishMessage(ULONG flags, const StoreEntryId& entryId, bool leftover) {
    IMessage* message = nullptr;
    // Set when an earlier finish already marked the message sent and its copy is where the
    // filing would put it.
    bool filed = false;
    {
        CBackEnd::ScopedLock lock(BackEnd());
        if (outgoingQueue_ == nullptr) {
            return MAPI_E_NOT_IN_QUEUE;
        }
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        HRESULT result = OpenEntryLocked(entryId, flags | MAPI_MODIFY, 0, kMessageAccess, &type, &object);
        if (FAILED(result)) {
            return result;
        }
        if (type != MAPI_MESSAGE || object == nullptr) {
            if (object != nullptr) {
                object->Release();
            }
            return MAPI_E_INVALID_ENTRYID;
        }
        // No reference is added: this is the one the open returned, so each return from here to
        // DoSentMail has to release it.
        message = static_cast<IMessage*>(static_cast<IMAPIProp*>(object));
        auto* own = static_cast<CMessage*>(message);
        {
            // The flags are the provider's to set: written into the message's list, not
            // through SetProps, which keeps them for the server.
            CGeneric::ScopedLock messageLock(own->Generic());
            PropValueList* props = own->Props();
            if (props == nullptr) {
                message->Release();
                return E_FAIL;
            }
            const SPropValue* held = props->GetEntry(PR_MESSAGE_FLAGS, nullptr);
            const ULONG messageFlags = held != nullptr && held->ulPropTag == PR_MESSAGE_FLAGS
                                           ? static_cast<ULONG>(held->Value.l)
                                           : 0;
            // No longer unsent: an earlier finish got this far and ended before the filing was
            // done, perhaps after its copy was made.
            const bool finishedBefore = (messageFlags & MSGFLAG_UNSENT) == 0;
            // Read only for a message finished before. In the usual first finish the id stays
            // empty, `filed` stays false and the server is not searched for a copy.
            const std::string messageId = finishedBefore ? MessageIdOf(*props) : std::string();
            // A leftover needs proof from the server that it was submitted. Without an id, or when
            // the server does not know it, the answer is S_FALSE; another error is passed on. This
            // stands before the first change to the message, so an unproven one keeps its flags
            // and its row.
            if (leftover) {
                const HRESULT known =
                    messageId.empty() ? MAPI_E_NOT_FOUND : BackEnd()->FindSubmission(messageId.c_str());
                if (known != S_OK) {
                    message->Release();
                    return known == MAPI_E_NOT_FOUND ? S_FALSE : known;
                }
            }
            filed = !messageId.empty() && FiledAlready(*props, entryId, messageId);
            // With flags of 0x1C (attachment, unsent, submitted) the result is 0x11: submitted and
            // unsent go, read is added and the attachment bit stays.
            SPropValue value{};
            value.ulPropTag = PR_MESSAGE_FLAGS;
            value.Value.l =
                static_cast<LONG>((messageFlags & ~(MSGFLAG_SUBMIT | MSGFLAG_UNSENT)) | MSGFLAG_READ);
            (void)props->Set(&value, kPropChanged);
            // The transport's mark of a submission whose outcome it had not read goes as
            // the message leaves the Outbox, not before: a process that ended between the
            // submission and here leaves the message marked, and the next submission asks
            // the server before it sends it again.
            for (const ULONG tag : {PR_SUBMIT_FLAGS, PR_SUBMIT_IN_DOUBT}) {
                if (props->Contains(tag, nullptr)) {
                    (void)props->Delete(tag, nullptr, kDeleteMark);
                }
            }
        }
        BYTE instanceKey[8];
        std::memcpy(instanceKey, &entryId.objectNumber, 4);
        std::memcpy(instanceKey + 4, &entryId.folderNumber, 4);
        SPropValue index{};
        index.ulPropTag = PR_INSTANCE_KEY;
        index.Value.bin = {sizeof instanceKey, instanceKey};
        // A missing row does not stop the finish. For a leftover it is not even logged, since the
        // spooler did not take that message from the queue.
        if (FAILED(outgoingQueue_->HrDeleteRow(&index)) && !leftover) {
            LogWarning("CMsgStore::FinishedMsg: message %u of folder %u had no row in the outgoing queue",
                       static_cast<unsigned>(entryId.objectNumber),
                       static_cast<unsigned>(entryId.folderNumber));
        }
        // Saved before the sent-mail processing starts. If the process ends after this, the stored
        // message is no longer unsent, and that is how a later finish recognizes it and looks for
        // an existing copy.
        result = message->SaveChanges(KEEP_OPEN_READWRITE);
        if (FAILED(result)) {
            message->Release();
            return result;
        }
        if (filed) {
            // Filed a second time it would be there twice: the sent-mail processing deletes it
            // instead. Set in the open message only, after the save, for that processing to read.
            CGeneric::ScopedLock messageLock(own->Generic());
            SPropValue value{};
            value.ulPropTag = PR_DELETE_AFTER_SUBMIT;
            value.Value.b = TRUE;
            (void)own->Props()->Set(&value, 0);
        }
    }
    if (support_ == nullptr) {
        message->Release();
        return MAPI_E_NO_SUPPORT;
    }
    // The sent-mail processing takes the message over (it moves or deletes it) and releases
    // it on every path, its failure included: releasing it here too would free it twice.
    if (const HRESULT sent = support_->DoSentMail(0, message); FAILED(sent)) {
        return sent;
    }
    // Sent only when the sent-mail processing has succeeded. Just the two entry ids are filled in,
    // the rest stays zero. The result is ignored because the message is finished either way.
    SubmittedMessageBlock block{};
    block.message = entryId;
    StoreEntryId parent = MakeFolderEntryId(entryId.owner, entryId.folderNumber);
    block.parent = parent;
    NOTIFICATION notification{};
    notification.ulEventType = fnevExtended;
    notification.info.ext.ulEvent = kEventMessageSent;
    notification.info.ext.cb = sizeof block;
    notification.info.ext.pbEventParameters = reinterpret_cast<LPBYTE>(&block);
    (void)PublishOnIpcKey(1, &notification);
    return S_OK;
}

// Looks for a message with the same internet message id in the folder where the copy would go.
// FinishMessage calls it with the message's lock held, and only for a message that an earlier
// finish has marked.
bool CMsgStore::FiledAlready(PropValueList& props, const StoreEntryId& entryId,
                             const std::string& messageId) {
    const SPropValue* deleted = props.GetEntry(PR_DELETE_AFTER_SUBMIT, nullptr);
    if (deleted != nullptr && deleted->ulPropTag == PR_DELETE_AFTER_SUBMIT && deleted->Value.b != 0) {
        return false;  // no copy is kept anywhere
    }
    // Where the sent-mail processing files it: the folder the message names, else Sent Items.
    StoreEntryId folder{};
    const SPropValue* named = props.GetEntry(PR_SENTMAIL_ENTRYID, nullptr);
    // A missing, mistyped or unreadable entry id leads to Sent Items; it is not an error.
    if (named == nullptr || named->ulPropTag != PR_SENTMAIL_ENTRYID ||
        !ReadEntryId(named->Value.bin.cb, reinterpret_cast<const ENTRYID*>(named->Value.bin.lpb), MAPI_FOLDER,
                     &folder)) {
        const ULONG owner = context_ != nullptr ? context_->Identifier(ProfileId::kUser) : 0;
        const ULONG sentItems = context_ != nullptr ? context_->SessionFolderId(kSentItemsRow) : 0;
        folder = MakeFolderEntryId(owner, sentItems);
    }
    if (folder.owner == entryId.owner && folder.objectNumber == entryId.folderNumber) {
        return false;  // the message itself would be the copy found
    }
    ULONG uid = 0;
    // A search that fails counts as no copy found. The message is then filed as usual, rather than
    // deleted without a copy being known to exist.
    return BackEnd()->FindMessageById(folder, messageId.c_str(), &uid) == S_OK;
}

// Finishes messages that were delivered but still lie in the Outbox. GetOutgoingQueue runs it
// after reading the queue anew, without the lock and with a view open. It reports failures to the
// log only, so a leftover that cannot be finished does not keep the queue from opening.
void CMsgStore::FinishDeliveredLeftovers() {
    const StoreEntryId outbox = OutboxEntryId();
    CommandBuffer search;
    search.Init();
    // UNDRAFT is IMAP's search key for messages without the \Draft flag. The hits are mere
    // candidates: FinishMessage still tests the unsent flag and asks the server for the
    // submission. The text begins with the space that IMAP puts after a command's tag.
    search.Append(" UID SEARCH UNDRAFT\r\n");
    UidArray found;
    if (const HRESULT searched = BackEnd()->Search(outbox, search, &found); FAILED(searched)) {
        LogDebug("CMsgStore::FinishDeliveredLeftovers: the Outbox cannot be searched: 0x%08X",
                 static_cast<unsigned>(searched));
        return;
    }
    // The list of numbers is complete before the first message is moved or deleted, so finishing
    // one does not disturb the walk. One failure does not end it.
    for (const std::uint32_t uid : found.Stored()) {
        const StoreEntryId message =
            MakeStoreEntryId(storeUid_, MAPI_MESSAGE, outbox.owner, uid, outbox.objectNumber);
        const HRESULT finished = FinishMessage(0, message, true);
        // S_FALSE, a message without a confirmed submission, matches neither branch and passes
        // without a log line.
        if (finished == S_OK) {
            LogInfo(
                "CMsgStore::FinishDeliveredLeftovers: message %u of the Outbox, delivered before, is "
                "finished",
                static_cast<unsigned>(uid));
        } else if (FAILED(finished)) {
            LogWarning("CMsgStore::FinishDeliveredLeftovers: message %u of the Outbox stays: 0x%08X",
                       static_cast<unsigned>(uid), static_cast<unsigned>(finished));
        }
    }
}

}  // namespace sorvan
