// The writing half of a server message's recipients and attachments: ModifyRecipients and the
// display values built from the rows, CreateAttach, DeleteAttach, the numbering of new
// attachments, and the notes an attachment's SaveChanges gives its message.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "mapi/common/table/table_data.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/server_attach.h"
#include "mapi/msgstore/server_message.h"
#include "mapi/msgstore/store_interfaces.h"
#include "mapi/msgstore/store_internal.h"
#include "mapi/runtime/mapi_profiler.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"

namespace sorvan {
namespace {

// Comes to 126: the 128 values a row has room for, less the PR_ROWID and PR_INSTANCE_KEY that
// WriteRecipientRow appends to a new row. A modification appends neither but is held to the same
// limit.
constexpr ULONG kRecipientValuesLimit = kRecipientRowValues - 2;

// Goes by the property type alone. A table reports a column without a value as PT_ERROR, so rows
// read from a table and passed back in do not store those errors.
bool Skipped(const SPropValue& value) {
    const ULONG type = PROP_TYPE(value.ulPropTag);
    return type == PT_ERROR || type == PT_NULL;
}

// The values of `entry` a row takes: errors and nulls left out, the first of each identifier
// kept, and (when adding) the caller's row identifier and instance key left to the row.
std::vector<const SPropValue*> UsableValues(const ADRENTRY& entry, bool adding) {
    // The pointers lead into the entry's own array and are good only while the caller's list stays
    // unchanged. The order of the entry is kept.
    std::vector<const SPropValue*> usable;
    std::vector<ULONG> ids;
    for (ULONG k = 0; k < entry.cValues; ++k) {
        const SPropValue& value = entry.rgPropVals[k];
        if (Skipped(value)) {
            continue;
        }
        // Duplicates are judged by identifier, not by whole tag: PR_DISPLAY_NAME_A after
        // PR_DISPLAY_NAME_W is dropped, because the two differ only in type.
        const ULONG id = PROP_ID(value.ulPropTag);
        // WriteRecipientRow appends its own pair to a new row, so the caller's would be
        // duplicates. A modification lets them through, since there they say which row is meant.
        if (adding && (id == PROP_ID(PR_ROWID) || id == PROP_ID(PR_INSTANCE_KEY))) {
            continue;
        }
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
            continue;
        }
        ids.push_back(id);
        usable.push_back(&value);
        // Ends at 127 values, one past the limit, so the caller's size check sees the excess. A
        // result of that size is not the whole entry and must not be written as a row.
        if (usable.size() > kRecipientValuesLimit) {
            break;  // enough to refuse the entry; the rest need not be looked at
        }
    }
    return usable;
}

// Compares the whole tag, type included: a PR_ROWID identifier carrying an error type does not
// count as found. The result points into the entry.
const SPropValue* FindValue(const ADRENTRY& entry, ULONG tag) {
    for (ULONG k = 0; k < entry.cValues; ++k) {
        if (entry.rgPropVals[k].ulPropTag == tag) {
            return &entry.rgPropVals[k];
        }
    }
    return nullptr;
}

// 'Jane' becomes Jane: a name quoted whole loses its two quotes.
template <typename Char>
std::basic_string<Char> Unquoted(const Char* text) {
    // `text` must not be null; WriteRecipientRow checks that first. A single quote mark alone is
    // kept, since the length must be at least 2, while two quote marks with nothing between them
    // give an empty name.
    std::basic_string<Char> name(text);
    if (name.size() >= 2 && name.front() == Char('\'') && name.back() == Char('\'')) {
        name = name.substr(1, name.size() - 2);
    }
    return name;
}

// Adds one recipient to `list`, by name or, when the name is missing or empty, by address. A
// missing column arrives as PT_ERROR, matches neither string type and so falls through to the next
// value.
void AppendName(std::u16string& list, const SPropValue* name, const SPropValue* address) {
    std::u16string text;
    for (const SPropValue* value : {name, address}) {
        if (value == nullptr || !text.empty()) {
            continue;
        }
        if (PROP_TYPE(value->ulPropTag) == PT_UNICODE && value->Value.lpszW != nullptr) {
            text = reinterpret_cast<const char16_t*>(value->Value.lpszW);
        } else if (PROP_TYPE(value->ulPropTag) == PT_STRING8 && value->Value.lpszA != nullptr) {
            // Each byte becomes the code unit of the same value, with no code page applied. The
            // cast to unsigned char prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
            for (const char* c = value->Value.lpszA; *c != 0; ++c) {
                text.push_back(static_cast<unsigned char>(*c));
            }
        }
    }
    // Leaving before the separator is written keeps a recipient without name and address from
    // producing an empty place such as "Jane; ; Bob".
    if (text.empty()) {
        return;
    }
    if (!list.empty()) {
        list += u"; ";
    }
    list += text;
}

}  // namespace

// ---- Recipients

HRESULT CMessage::ModifyRecipients(ULONG flags, LPADRLIST mods) {
    // Runs with MethodLock::kNone because the address book is called first; ModifyRecipientsLocked
    // takes the locks itself once that call is over.
    return RunMapiMethod(
        Generic(), "CMessage::ModifyRecipients", kProfileMsgModifyRecipients, MethodLock::kNone,
        [&]() -> HRESULT {
            // No check of the flags (bits it does not know are ignored), but the list is read.
            if (mods == nullptr) {
                return E_INVALIDARG;
            }
            for (ULONG k = 0; k < mods->cEntries; ++k) {
                // An entry of zero values may come with a null array. With a count above zero the
                // later steps read through the pointer, so null is refused here.
                if (mods->aEntries[k].cValues != 0 && mods->aEntries[k].rgPropVals == nullptr) {
                    return E_INVALIDARG;
                }
            }
            return S_OK;
        },
        [&]() -> HRESULT { return ModifyRecipientsLocked(flags, mods); });
}

// Works in three stages: the address book completes the entries, each entry is checked, and only
// then are the locks taken and rows touched. A refusal in the first two stages therefore leaves
// the recipients as they were.
HRESULT CMessage::ModifyRecipientsLocked(ULONG flags, const ADRLIST* mods) {
    if ((Access() & kAccessModify) == 0) {
        return E_ACCESSDENIED;
    }
    // Only a value of exactly 0 replaces the list. When add and modify come together (0x6),
    // `modifying` wins: entries need a PR_ROWID and are written without a new number. Flags
    // holding only unknown bits write and delete no row.
    const bool replace = flags == 0;
    const bool adding = replace || (flags & kModRecipAdd) != 0;
    const bool writing = adding || (flags & kModRecipModify) != 0;
    const bool modifying = (flags & kModRecipModify) != 0;
    if (writing && mods->cEntries != 0) {
        LPADRBOOK opened = nullptr;
        HRESULT result = store_->Support()->OpenAddressBook(nullptr, 0, &opened);
        if (FAILED(result)) {
            return result;
        }
        SizedSPropTagArray<1> searchKey = {1, {PR_SEARCH_KEY}};
        // PrepareRecips works on the caller's list in place, hence the const_cast, and may replace
        // an entry's value array. Pointers into the entries must therefore be taken after this
        // call, and an added search key counts toward the 126 values.
        result = opened->PrepareRecips(0, searchKey.AsTagArray(), const_cast<LPADRLIST>(mods));
        opened->Release();
        if (FAILED(result)) {
            return result;
        }
    }
    for (ULONG k = 0; k < mods->cEntries; ++k) {
        const ADRENTRY& entry = mods->aEntries[k];
        // Modify and remove name their row by PR_ROWID. Checking the whole list first means a bad
        // third entry does not leave the first two already applied. An entry without values fails
        // here too.
        if ((flags & (kModRecipModify | kModRecipRemove)) != 0 && FindValue(entry, PR_ROWID) == nullptr) {
            return E_INVALIDARG;
        }
        // Refused before any row changes: a row has room for kRecipientRowValues values.
        if (writing && UsableValues(entry, adding && !modifying).size() > kRecipientValuesLimit) {
            return MAPI_E_TOO_BIG;
        }
    }
    // The back end's mutex comes before the message's lock, as in the other methods. Taking them
    // the other way round could deadlock with a thread inside one of those.
    CBackEnd::ScopedLock backEnd(BackEnd());
    CGeneric::ScopedLock lock(Generic());
    // A replacement needs the table data as well, to have somewhere to put its rows. If it cannot
    // be built, nothing has changed yet.
    if (recipients_ == nullptr) {
        if (const HRESULT built = BuildRecipientTable(); FAILED(built)) {
            return built;
        }
    }
    HRESULT result = S_OK;
    if (replace) {
        ULONG deleted = 0;
        // TAD_ALL_ROWS needs no row set. With the table emptied no row holds a number, so
        // numbering starts at 0 again; replacing with an empty list simply clears the recipients.
        result = recipients_->HrDeleteRows(TAD_ALL_ROWS, nullptr, &deleted);
        nextRecipientRow_ = 0;
    }
    if (SUCCEEDED(result) && writing) {
        for (ULONG k = 0; k < mods->cEntries && SUCCEEDED(result); ++k) {
            // Empty entries are passed over when adding; for a modification they were refused
            // above. The loop ends at the first failure and keeps that result.
            if (mods->aEntries[k].cValues != 0) {
                result = WriteRecipientRow(mods->aEntries[k], !modifying);
            }
        }
    } else if (SUCCEEDED(result) && (flags & kModRecipRemove) != 0 && mods->cEntries != 0) {
        // Only the rows named: an empty list removes none.
        std::vector<SRow> rows(mods->cEntries);
        // Only the row headers are copied; the value arrays remain the caller's, so the list must
        // outlive the delete call.
        for (ULONG k = 0; k < mods->cEntries; ++k) {
            rows[k].cValues = mods->aEntries[k].cValues;
            rows[k].lpProps = mods->aEntries[k].rgPropVals;
        }
        // SRowSet ends in an array of variable length, so its size is computed for cEntries rows
        // and the set is laid out in a byte buffer.
        const std::size_t bytes = CbNewSRowSet(mods->cEntries);
        std::vector<std::byte> storage(bytes);
        auto* set = reinterpret_cast<SRowSet*>(storage.data());
        set->cRows = mods->cEntries;
        std::copy(rows.begin(), rows.end(), set->aRow);
        ULONG deleted = 0;
        result = recipients_->HrDeleteRows(0, set, &deleted);
    }
    // The rows written before a failure stay: the display values and the save follow them too.
    LPMAPITABLE view = nullptr;
    if (SUCCEEDED(recipients_->HrGetView(nullptr, nullptr, 0, &view))) {
        UpdateDisplayRecipients(view);
        view->Release();
    }
    recipientsChanged_ = true;
    return result;
}

// Builds the row from shallow copies, so the caller's values are not changed. The copies point
// into the entry and into this method's locals, which must live until ModifyRowConverted returns.
// One wide and one narrow buffer are enough, because UsableValues keeps one value for each
// identifier.
HRESULT CMessage::WriteRecipientRow(const ADRENTRY& entry, bool adding) {
    const std::vector<const SPropValue*> usable = UsableValues(entry, adding);
    std::vector<SPropValue> values;
    values.reserve(usable.size() + 2);
    std::u16string wideName;
    std::string narrowName;
    for (const SPropValue* value : usable) {
        SPropValue copy = *value;
        if (copy.ulPropTag == PR_DISPLAY_NAME_W && copy.Value.lpszW != nullptr) {
            wideName = Unquoted(reinterpret_cast<const char16_t*>(copy.Value.lpszW));
            copy.Value.lpszW = reinterpret_cast<LPWSTR>(wideName.data());
        } else if (copy.ulPropTag == PR_DISPLAY_NAME_A && copy.Value.lpszA != nullptr) {
            narrowName = Unquoted(copy.Value.lpszA);
            copy.Value.lpszA = narrowName.data();
        }
        values.push_back(copy);
    }
    // The instance key is the raw bytes of this local, so row number 2 gets PR_ROWID 2 and a
    // four-byte key holding 2. Pointing the key at nextRecipientRow_ instead would tie it to a
    // member that moves on.
    const ULONG rowId = nextRecipientRow_;
    if (adding) {
        SPropValue id{};
        id.ulPropTag = PR_ROWID;
        id.Value.l = static_cast<LONG>(rowId);
        values.push_back(id);
        SPropValue key{};
        key.ulPropTag = PR_INSTANCE_KEY;
        key.Value.bin.cb = sizeof rowId;
        key.Value.bin.lpb = reinterpret_cast<LPBYTE>(const_cast<ULONG*>(&rowId));
        values.push_back(key);
    }
    SRow row{};
    row.cValues = static_cast<ULONG>(values.size());
    row.lpProps = values.data();
    const HRESULT result = recipients_->ModifyRowConverted(row);
    // A number is used up only by a row that was written: if number 3 fails, the next added row
    // gets 3. Modifications leave the counter alone.
    if (SUCCEEDED(result) && adding) {
        ++nextRecipientRow_;
    }
    return result;
}

// Reads the rows through `view`, sorts the names into three lists and stores each list. When the
// rows cannot be read, the display values stay as they are.
void CMessage::UpdateDisplayRecipients(LPMAPITABLE view) {
    // The order matters: the loop below reads type, name and address by position 0, 1 and 2.
    SizedSPropTagArray<3> columns = {3, {PR_RECIPIENT_TYPE, PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W}};
    LPSRowSet rows = nullptr;
    if (FAILED(HrQueryAllRows(view, columns.AsTagArray(), nullptr, nullptr, 0, &rows)) || rows == nullptr) {
        return;
    }
    std::u16string lists[3];
    for (ULONG k = 0; k < rows->cRows; ++k) {
        const SRow& row = rows->aRow[k];
        if (row.cValues < 3 || PROP_TYPE(row.lpProps[0].ulPropTag) != PT_LONG) {
            continue;
        }
        const auto type = static_cast<ULONG>(row.lpProps[0].Value.l);
        // MAPI_TO, MAPI_CC and MAPI_BCC are 1, 2 and 3 and go to lists 0, 1 and 2. The originator
        // (0) is left out, and so is a type with its top bit set, which the cast to ULONG turns
        // into a large number.
        if (type < MAPI_TO || type > MAPI_BCC) {
            continue;
        }
        AppendName(lists[type - MAPI_TO], &row.lpProps[1], &row.lpProps[2]);
    }
    // The lists hold their own copies of the text, so the rows can go before the lock is taken.
    FreeProws(rows);
    // ModifyRecipientsLocked calls this while it already holds the same lock, so the lock has to
    // allow being taken twice by one thread.
    CGeneric::ScopedLock lock(Generic());
    const ULONG tags[3] = {PR_DISPLAY_TO_W, PR_DISPLAY_CC_W, PR_DISPLAY_BCC_W};
    for (int k = 0; k < 3; ++k) {
        SPropValue value{};
        value.ulPropTag = tags[k];
        // An empty list is stored as an empty string rather than skipped; otherwise removing the
        // last Cc recipient would leave the old name in PR_DISPLAY_CC_W.
        value.Value.lpszW = reinterpret_cast<LPWSTR>(lists[k].data());
        (void)Props()->Set(&value, 0);
    }
}

// ---- Attachments

ULONG CMessage::NextAttachNumber() {
    // An embedded message climbs through its attachment to the message that carries it, until one
    // has no parent attachment. All levels then draw from one counter and cannot hand out the same
    // number twice.
    CMessage* top = this;
    while (top->parentAttachment_ != nullptr) {
        CMessage* up = static_cast<CAttach*>(top->parentAttachment_)->Message();
        if (up == nullptr) {
            break;
        }
        top = up;
    }
    // Counted up before use, so the first call has n = 1. Without a body structure and with 2
    // attachments listed, successive calls give 3, 4 and 5.
    const ULONG n = ++top->attachNumbersGiven_;
    if (top->tree_ == nullptr) {
        // After those listed, one number a call: the attachments saved meanwhile are counted in
        // attachmentCount_ but already have their numbers (counted twice they would leave gaps
        // that the server's numbering of the stored parts does not have).
        return top->listedAttachments_ + n;
    }
    // The number found is stored back, so the next search starts past it. If 1 and 2 are taken, n
    // = 1 yields 3, and the next call asks with 4 instead of finding 3 again.
    const ULONG number = top->tree_->NextFreeAttachNumber(n);
    top->attachNumbersGiven_ = number;
    return number;
}

// Makes the attachment object without listing it: the table row, the count and the attachment flag
// follow in NoteAttachmentChange when the attachment is saved. The requested interface is ignored.
HRESULT CMessage::CreateAttach(LPCIID, ULONG flags, ULONG* number, LPATTACH* attach) {
    return RunMapiMethodWithBackEnd(
        Generic(), BackEnd(), "CMessage::CreateAttach", kProfileMsgCreateAttach,
        [&] { return attach == nullptr ? E_INVALIDARG : S_OK; },
        [&]() -> HRESULT {
            *attach = nullptr;
            if ((Access() & kAccessModify) == 0) {
                return E_ACCESSDENIED;
            }
            // The number is drawn before the object exists. If CreateObject then fails, the number
            // is not given back, and later attachments go on after it.
            const ULONG next = NextAttachNumber();
            auto props = std::make_unique<PropValueList>();
            StoreEntryId created{};
            ULONG associated = (State() & kStateAssociated) != 0 ? 1 : 0;
            const HRESULT result = BackEnd()->CreateObject(flags, EntryId(), &created, props.get(),
                                                           MAPI_ATTACH, 0, &next, &associated);
            if (FAILED(result)) {
                return result;
            }
            auto* made = new CAttach(store_, EntryId(), created, std::move(props), kAllAccess, this,
                                     store_->NamedProps(), nullptr);
            // Only the associated and spooler-side bits pass from the message to its attachment;
            // bits such as unread describe the message itself.
            made->AddState((State() & (kStateAssociated | kStateSpoolerSide)) | kStateNew |
                           kStateCreatedHere);
            if (number != nullptr) {
                *number = created.attachmentNumber;
            }
            *attach = made;
            return S_OK;
        });
}

// Works locally: the row leaves the table data and a record waits for the message's save. Numbers
// above 0xFFFF are refused because the entry identifier has a 16-bit field, where 0x10001 would be
// cut to 1 and name another attachment.
HRESULT CMessage::DeleteAttach(ULONG number, ULONG_PTR, LPMAPIPROGRESS, ULONG flags) {
    return RunMapiMethodWithBackEnd(
        Generic(), BackEnd(), "CMessage::DeleteAttach", kProfileMsgDeleteAttach,
        [&] { return number > 0xFFFF ? E_INVALIDARG : S_OK; },
        [&]() -> HRESULT {
            if ((Access() & kAccessModify) == 0) {
                return E_ACCESSDENIED;
            }
            if ((State() & kStateHasAttachments) == 0) {
                return MAPI_E_NOT_FOUND;
            }
            if (attachments_ == nullptr) {
                if (const HRESULT built = BuildAttachmentTable(flags | MAPI_UNICODE); FAILED(built)) {
                    return built;
                }
            }
            // The table data finds its rows by instance key, here the bytes of the number as a
            // ULONG. The variable's type fixes the key at four bytes, so a WORD would not match.
            ULONG key = number;
            SPropValue index{};
            index.ulPropTag = PR_INSTANCE_KEY;
            index.Value.bin.cb = sizeof key;
            index.Value.bin.lpb = reinterpret_cast<LPBYTE>(&key);
            LPSRow row = nullptr;
            ULONG position = 0;
            // The query only proves that the attachment is listed; its copy of the row is freed at
            // once.
            if (const HRESULT found = attachments_->HrQueryRow(&index, &row, &position); FAILED(found)) {
                return found;
            }
            MAPIFreeBuffer(row);
            // The attachment's identifier is the message's own with type and number exchanged. The
            // associated bit is carried over into the new type.
            StoreEntryId deleted = EntryId();
            deleted.type = static_cast<BYTE>(MAPI_ATTACH | (deleted.type & kEntryIdAssociated));
            deleted.attachmentNumber = static_cast<WORD>(number);
            // The row first: a record of an attachment still listed would have the save drop it.
            if (const HRESULT removed = attachments_->HrDeleteRow(&index); FAILED(removed)) {
                return removed;
            }
            attachRecords_.AddDeleted(deleted);
            // Marks the content as changed, so that the next SaveChanges stores the message anew,
            // without the deleted attachment.
            AddState(kStateContentChanged);
            return S_OK;
        });
}

HRESULT CMessage::NoteAttachmentChange(const PropValueList& props, const StoreEntryId& entryId, ULONG kind) {
    if (kind != kAttachmentAdded) {
        return S_OK;
    }
    // The caller already holds this mutex, so it is taken a second time here, and still before the
    // message's lock.
    CBackEnd::ScopedLock backEnd(BackEnd());
    CGeneric::ScopedLock lock(Generic());
    // The table data first: built later from the body structure alone it would leave the new
    // attachment out, and the message's conversion would store the message without it.
    if (attachments_ == nullptr) {
        if (const HRESULT built = BuildAttachmentTable(MAPI_UNICODE); FAILED(built)) {
            return built;
        }
    }
    SPropValue flags{};
    flags.ulPropTag = PR_MESSAGE_FLAGS;
    const SPropValue* held = Props()->GetEntry(PR_MESSAGE_FLAGS, nullptr);
    // A missing value, or one that is not PT_LONG, counts as 0. The other bits are kept: held
    // flags of 0x1 become 0x11.
    const ULONG bits =
        held != nullptr && PROP_TYPE(held->ulPropTag) == PT_LONG ? static_cast<ULONG>(held->Value.l) : 0;
    flags.Value.l = static_cast<LONG>(bits | MSGFLAG_HASATTACH);
    (void)Props()->Set(&flags, 0);
    // DeleteAttach answers MAPI_E_NOT_FOUND while this bit is missing, so it has to be set
    // together with the first attachment.
    AddState(kStateHasAttachments);
    ++attachmentCount_;
    return BackEnd()->UpdateTableRow(kTableAttachments, Access(), EntryId(), entryId, props, &attachmentRow_,
                                     &attachmentRowCapacity_, attachments_, 0);
}

void CMessage::AddPendingAttachment(const StoreEntryId& entryId, CAttach* attach) {
    CGeneric::ScopedLock lock(Generic());
    // Looked up before AddPending, since afterwards the record for this identifier leads to the
    // new attachment.
    IUnknown* replaced = attachRecords_.FindPending(entryId);
    attachRecords_.AddPending(entryId, static_cast<IAttach*>(attach));
    attach->EnterRecord();
    if (replaced == nullptr) {
        return;
    }
    auto* old = static_cast<CAttach*>(static_cast<IAttach*>(replaced));
    // An attachment saved twice replaces itself. It is still in the record then, so it must not be
    // told that it left; only the extra reference is released.
    if (old != attach) {
        old->LeaveRecord();
    }
    // Released last, because this may be the final reference and LeaveRecord above still needs the
    // object.
    replaced->Release();
}

// ---- Embedded messages and their attachment

void CMessage::EnterAttachmentRecord() {
    // The caller holds the attachment's lock, and the embedded message's own lock is taken inside
    // it. Code that takes both must keep this order.
    CGeneric::ScopedLock lock(Generic());
    attachmentHold_.EnterRecord();
}

// The counterpart of EnterAttachmentRecord, for when another object takes over the record: the
// usual hold on the attachment applies again. The lock order is the same.
void CMessage::LeaveAttachmentRecord() {
    CGeneric::ScopedLock lock(Generic());
    attachmentHold_.LeaveRecord();
}

}  // namespace sorvan
