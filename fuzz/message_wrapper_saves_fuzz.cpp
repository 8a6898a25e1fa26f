// A message of the local store through the cached store's message wrapper, whose stored records
// and values have any shape (a damaged or hostile local store may hold any type and any bytes
// under any tag): the read-state records (the message's PR_LAST_READ_FLAGS, the folder's pending
// records), the offline-change record, PR_OFFLINE_SUBMIT, the flags, the class. The input then
// drives the client's calls: SetProps and DeleteProps of ordinary and private tags with values of
// any shape, SetReadFlag, SaveChanges, CreateAttach with a saved attachment, SubmitMessage
// (offline: no wait). The message is an existing one opened by entry ID or a new one made
// through the folder wrapper; the folder is held open by the client or not.
//
// Checked beyond "no crash":
// - a private offline property set through the wrapper never reaches the local message;
// - SetReadFlag that succeeds appends exactly one record where the wrapper keeps it (the folder's
//   pending records, through the open folder wrapper or the folder it opens; the message's own
//   list for a new message), the earlier records kept as they were when they could be read, the
//   new one read back by the one record reader with the message's entry ID and the flags without
//   MAPI_DEFERRED_ERRORS; no record anywhere when it fails or records nothing;
// - after SaveChanges succeeds, the committed message carries its offline-change record holding
//   every tag the client changed since the wrapper recorded it (also after the client deleted
//   the record's own properties) and the wrapped flags derived from the committed
//   PR_MESSAGE_FLAGS and PR_OFFLINE_SUBMIT;
// - after SubmitMessage succeeds, the committed message has PR_OFFLINE_SUBMIT 1 and the
//   submitted action.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/quiet_log.h"
#include "fuzz/scratch_folder.h"
#include "lib/base/thread/thread.h"
#include "mapi/offline/message_wrapper.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/offline/read_flag_records.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/value_codec.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace {

using sorvan::CMessageWrapper;
using sorvan::GenericWrapper;
using sorvan::fuzz::Check;
using sorvan::fuzz::Input;

constexpr ULONG kMessageFlagSubmit = 0x04;
constexpr ULONG kMessageFlagUnsent = 0x08;

std::vector<BYTE> Binary(LPMAPIPROP object, ULONG tag) {
    LPSPropValue value = nullptr;
    std::vector<BYTE> bytes;
    if (HrGetOneProp(object, tag, &value) == S_OK && value->ulPropTag == tag) {
        bytes.assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
    }
    MAPIFreeBuffer(value);
    return bytes;
}

struct Fixture {
    Fixture() {
        sorvan::InitThreadSystem();
        sorvan::InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        sorvan::fuzz::QuietWarningsAndErrors();
        sorvan::fuzz::QuietLog(sorvan::kLogInfo);
        sorvan::fuzz::QuietLog(sorvan::kLogDebug);
        const std::string folder = sorvan::fuzz::ScratchFolder("sorvan-message-wrapper-fuzz");
        Check(mapi::localstore::OpenLocalStore(folder + "/local.db", {}, &local) == S_OK);
        const std::vector<BYTE> subtreeId = Binary(local, PR_IPM_SUBTREE_ENTRYID);
        LPMAPIFOLDER subtree = OpenFolder(local, subtreeId);
        Check(subtree->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Inbox")),
                                    nullptr, nullptr, MAPI_UNICODE, &inbox) == S_OK);
        subtree->Release();
        inboxId = Binary(inbox, PR_ENTRYID);
        context.AttachStore(sorvan::ProfileContext::kOfflineStore, local);
        sorvan::ConnectionSettings settings;
        settings.context = &context;
        settings.host = u"imap.example";
        settings.user = u"ann";
        wrapper = sorvan::CMsgStoreWrapper::Create(nullptr, nullptr, local, settings, false);
        Check(wrapper != nullptr);
    }
    static LPMAPIFOLDER OpenFolder(IMsgStore* store, const std::vector<BYTE>& id) {
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        Check(store->OpenEntry(static_cast<ULONG>(id.size()),
                               reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), &IID_IMAPIFolder,
                               MAPI_MODIFY, &type, &object) == S_OK);
        return static_cast<LPMAPIFOLDER>(object);
    }
    static LPMESSAGE OpenMessage(IMsgStore* store, const std::vector<BYTE>& id) {
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        Check(store->OpenEntry(static_cast<ULONG>(id.size()),
                               reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr,
                               MAPI_MODIFY, &type, &object) == S_OK);
        return static_cast<LPMESSAGE>(object);
    }

    LPMDB local = nullptr;
    LPMAPIFOLDER inbox = nullptr;
    std::vector<BYTE> inboxId;
    sorvan::ProfileContext context;
    sorvan::CMsgStoreWrapper* wrapper = nullptr;
};

Fixture& Shared() {
    static Fixture& fixture = *new Fixture();
    return fixture;
}

// A value read from the input: a choice byte (0 none, 1 the tag's own type, else the next two
// bytes name the type), a length byte pair and that many bytes in the local store's encoding.
// Held in one MAPI block; none when the bytes are no value of the type.
class InputValue {
public:
    InputValue(Input& input, ULONG tag) {
        const std::uint8_t choice = input.Byte() % 3;
        if (choice == 0) {
            return;
        }
        ULONG type = PROP_TYPE(tag);
        if (choice == 2) {
            type = input.Byte() | (ULONG{input.Byte()} << 8);
        }
        const std::size_t length = input.Byte() | (static_cast<std::size_t>(input.Byte() & 0x03) << 8);
        const std::vector<BYTE> bytes = input.Take(length);
        if (FAILED(mapi::localstore::CheckEncoding(type, bytes)) ||
            FAILED(MAPIAllocateBuffer(sizeof(SPropValue), &block_))) {
            return;
        }
        value_ = static_cast<LPSPropValue>(block_);
        if (FAILED(mapi::localstore::DecodeValue(PROP_TAG(type, PROP_ID(tag)), bytes, block_, *value_))) {
            value_ = nullptr;
        }
    }
    InputValue(const InputValue&) = delete;
    InputValue& operator=(const InputValue&) = delete;
    ~InputValue() { MAPIFreeBuffer(block_); }
    LPSPropValue Get() const { return value_; }

private:
    void* block_ = nullptr;
    LPSPropValue value_ = nullptr;
};

// A PT_LONG value, if it can be read as one.
std::optional<ULONG> LongOf(LPMAPIPROP object, ULONG tag) {
    LPSPropValue value = nullptr;
    std::optional<ULONG> read;
    if (HrGetOneProp(object, tag, &value) == S_OK && value->ulPropTag == tag) {
        read = value->Value.ul;
    }
    MAPIFreeBuffer(value);
    return read;
}

// A multi-valued long, if it can be read as one.
std::optional<std::vector<LONG>> LongsOf(LPMAPIPROP object, ULONG tag) {
    LPSPropValue value = nullptr;
    std::optional<std::vector<LONG>> read;
    if (HrGetOneProp(object, tag, &value) == S_OK && value->ulPropTag == tag) {
        read.emplace(value->Value.MVl.lpl, value->Value.MVl.lpl + value->Value.MVl.cValues);
    }
    MAPIFreeBuffer(value);
    return read;
}

// A multi-valued binary, if it can be read as one.
std::optional<std::vector<std::vector<BYTE>>> BinariesOf(LPMAPIPROP object, ULONG tag) {
    LPSPropValue value = nullptr;
    std::optional<std::vector<std::vector<BYTE>>> read;
    if (HrGetOneProp(object, tag, &value) == S_OK && value->ulPropTag == tag) {
        read.emplace();
        for (ULONG i = 0; i < value->Value.MVbin.cValues; ++i) {
            const SBinary& one = value->Value.MVbin.lpbin[i];
            read->emplace_back(one.lpb, one.lpb + one.cb);
        }
    }
    MAPIFreeBuffer(value);
    return read;
}

// The raw bytes of a value as the local store would keep them (none when absent).
std::vector<BYTE> Encoded(LPMAPIPROP object, ULONG tag) {
    LPSPropValue value = nullptr;
    std::vector<BYTE> bytes;
    if (HrGetOneProp(object, tag, &value) == S_OK && value->ulPropTag == tag) {
        (void)mapi::localstore::EncodeValue(*value, bytes);
    }
    MAPIFreeBuffer(value);
    return bytes;
}

CMessageWrapper* AsWrapper(IUnknown* object) {
    void* base = nullptr;
    if (object == nullptr || FAILED(object->QueryInterface(sorvan::IID_GenericWrapper, &base))) {
        return nullptr;
    }
    static_cast<GenericWrapper*>(base)->Release();
    return dynamic_cast<CMessageWrapper*>(static_cast<GenericWrapper*>(base));
}

// The tags stored with a message before the wrapper sees it, each of any shape.
constexpr ULONG kStoredTags[] = {
    sorvan::PR_LAST_READ_FLAGS,
    sorvan::PR_OFFLINE_MODIFIED_PROPERTIES,
    sorvan::PR_OFFLINE_ACTIONS,
    sorvan::PR_OFFLINE_SUBMIT,
    sorvan::PR_WRAPPED_MESSAGE_FLAGS,
    sorvan::PR_ATTACH_NAMES_W,
    PR_MESSAGE_CLASS_A,
    PR_MESSAGE_FLAGS,
};
// The tags the client changes: ordinary ones, the one a read-only message takes, private ones.
constexpr ULONG kClientTags[] = {
    PR_SUBJECT_W,
    PR_IMPORTANCE,
    PR_BODY_W,
    sorvan::PR_ITEM_TMPFLAGS,
    PROP_TAG(PT_BINARY, 0x8001),
    sorvan::PR_OFFLINE_SUBMIT,
    sorvan::PR_LAST_READ_FLAGS,
    sorvan::PR_OFFLINE_MODIFIED_PROPERTIES,
};

// The client's session with one wrapped message.
class Session {
public:
    Session(Fixture& fixture, LPMESSAGE message, CMessageWrapper* wrapper)
        : fixture_(fixture), message_(message), wrapper_(wrapper) {}

    void SetProps(Input& input) {
        const ULONG tag = kClientTags[input.Byte() % std::size(kClientTags)];
        InputValue value(input, tag);
        if (value.Get() == nullptr) {
            return;
        }
        const ULONG set = value.Get()->ulPropTag;
        const bool privateTag = sorvan::IsSyncProperty(set);
        const std::vector<BYTE> before = Encoded(Offline(), set);
        const bool recording = Recording();
        LPSPropProblemArray problems = nullptr;
        const HRESULT hr = message_->SetProps(1, value.Get(), &problems);
        const bool refused = problems != nullptr && problems->cProblem != 0;
        MAPIFreeBuffer(problems);
        if (privateTag) {
            Check(Encoded(Offline(), set) == before);
        } else if (hr == S_OK && !refused && recording) {
            changed_.push_back(set);
        }
    }

    void DeleteProps(Input& input) {
        const ULONG tag = kClientTags[input.Byte() % std::size(kClientTags)];
        SizedSPropTagArray<1> tags{1, {tag}};
        const bool recording = Recording();
        LPSPropProblemArray problems = nullptr;
        const HRESULT hr = message_->DeleteProps(tags.AsTagArray(), &problems);
        const bool refused = problems != nullptr && problems->cProblem != 0;
        MAPIFreeBuffer(problems);
        if (hr == S_OK && !refused && recording) {
            changed_.push_back(tag);
        }
    }

    void SetReadFlag(Input& input) {
        const ULONG flags = input.Word();
        const auto folderBefore = FolderRecords();
        const auto messageBefore = LongsOf(Offline(), sorvan::PR_LAST_READ_FLAGS);
        const bool quiet = wrapper_->IsSpecialMessage() || wrapper_->NoRemoteSync();
        const bool onMessage = wrapper_->IsNewMessage() || wrapper_->EntryId().empty();
        const bool inInbox = wrapper_->FolderEntryId() == fixture_.inboxId;
        const HRESULT hr = message_->SetReadFlag(flags);
        const auto folderAfter = FolderRecords();
        const auto messageAfter = LongsOf(Offline(), sorvan::PR_LAST_READ_FLAGS);
        const ULONG recorded = flags & ~static_cast<ULONG>(MAPI_DEFERRED_ERRORS);
        if (FAILED(hr) || quiet) {
            Check(folderAfter == folderBefore);
            Check(messageAfter == messageBefore);
            return;
        }
        if (onMessage || !inInbox) {
            if (inInbox) {
                Check(folderAfter == folderBefore);
            }
            Check(messageAfter.has_value() && !messageAfter->empty());
            Check(static_cast<ULONG>(messageAfter->back()) == recorded);
            const std::vector<LONG> kept(messageAfter->begin(), messageAfter->end() - 1);
            Check(kept == messageBefore.value_or(std::vector<LONG>{}));
            Check((LongOf(Offline(), sorvan::PR_OFFLINE_ACTIONS).value_or(0) &
                   GenericWrapper::MESSAGE_READ_FLAGS_SYNC) != 0);
            return;
        }
        Check(messageAfter == messageBefore);
        Check(folderAfter.has_value() && !folderAfter->empty());
        const std::vector<std::vector<BYTE>> kept(folderAfter->begin(), folderAfter->end() - 1);
        Check(kept == folderBefore.value_or(std::vector<std::vector<BYTE>>{}));
        const std::vector<BYTE>& bytes = folderAfter->back();
        sorvan::ReadFlagRecord record;
        Check(sorvan::ReadReadFlagRecord(static_cast<ULONG>(bytes.size()), bytes.data(), &record) ==
              sorvan::ReadFlagRecordFault::kNone);
        const std::vector<BYTE>& id = wrapper_->EntryId();
        Check(record.flags == recorded && record.count == 1 && record.idSize == id.size());
        Check(std::equal(id.begin(), id.end(), record.IdAt(0)));
    }

    void SaveChanges(Input& input) {
        const bool recording =
            Recording() && !wrapper_->IsReadOnlyStickyNote() && !wrapper_->IsAssociatedMessage();
        const HRESULT hr =
            message_->SaveChanges(input.Byte() % 4 == 0 ? KEEP_OPEN_READONLY : KEEP_OPEN_READWRITE);
        if (hr != S_OK || !recording) {
            return;
        }
        LPMESSAGE committed = Committed();
        const auto tags = LongsOf(committed, sorvan::PR_OFFLINE_MODIFIED_PROPERTIES);
        std::vector<ULONG> saved;
        if (tags.has_value()) {
            saved.assign(tags->begin(), tags->end());
        }
        for (const ULONG tag : changed_) {
            Check(std::find(saved.begin(), saved.end(), tag) != saved.end());
        }
        if (const auto flags = LongOf(committed, PR_MESSAGE_FLAGS); flags.has_value()) {
            ULONG expected = *flags;
            const std::optional<ULONG> submit = LongOf(committed, sorvan::PR_OFFLINE_SUBMIT);
            if (submit == 1U || submit == 2U) {
                expected |= kMessageFlagSubmit;
            } else if (submit == 3U) {
                expected &= ~(kMessageFlagSubmit | kMessageFlagUnsent);
            }
            Check(LongOf(committed, sorvan::PR_WRAPPED_MESSAGE_FLAGS) == expected);
        }
        committed->Release();
    }

    void CreateAttach(Input& input) {
        ULONG number = 0;
        LPATTACH attach = nullptr;
        if (FAILED(message_->CreateAttach(nullptr, 0, &number, &attach)) || attach == nullptr) {
            return;
        }
        InputValue name(input, PR_ATTACH_LONG_FILENAME_W);
        if (name.Get() != nullptr) {
            (void)attach->SetProps(1, name.Get(), nullptr);
        }
        (void)attach->SaveChanges(KEEP_OPEN_READWRITE);
        attach->Release();
    }

    void Submit() {
        const bool checked = !wrapper_->IsReadOnlyStickyNote();
        const bool wasNew = wrapper_->IsNewMessage();
        const HRESULT hr = message_->SubmitMessage(0);
        if (hr != S_OK || !checked) {
            return;
        }
        if (wasNew) {
            // A new message's private properties are replaced by the submission's own.
            changed_.clear();
        }
        LPMESSAGE committed = Committed();
        Check(LongOf(committed, sorvan::PR_OFFLINE_SUBMIT) == 1U);
        Check((LongOf(committed, sorvan::PR_OFFLINE_ACTIONS).value_or(0) &
               GenericWrapper::MESSAGE_SUBMITED) != 0);
        committed->Release();
    }

private:
    LPMESSAGE Offline() const { return wrapper_->Offline(); }
    // Whether a change the client makes now joins the offline-change record.
    bool Recording() const {
        return wrapper_->HasAccess(MAPI_ACCESS_MODIFY) && !wrapper_->NoRemoteSync() &&
               wrapper_->Root() == nullptr;
    }
    // The folder's pending records as the local store holds them now (a folder object keeps
    // what it read when it was opened).
    std::optional<std::vector<std::vector<BYTE>>> FolderRecords() const {
        LPMAPIFOLDER folder = Fixture::OpenFolder(fixture_.local, fixture_.inboxId);
        auto records = BinariesOf(folder, sorvan::PR_FOLDER_PENDING_LAST_READ_FLAGS);
        folder->Release();
        return records;
    }
    // The message as the local store committed it, opened apart from the wrapper's.
    LPMESSAGE Committed() const {
        const std::vector<BYTE> id = Binary(Offline(), PR_ENTRYID);
        Check(!id.empty());
        return Fixture::OpenMessage(fixture_.local, id);
    }

    Fixture& fixture_;
    LPMESSAGE message_;
    CMessageWrapper* wrapper_;
    std::vector<ULONG> changed_;
};

void StoreValues(Input& input, LPMESSAGE message) {
    for (const ULONG tag : kStoredTags) {
        InputValue value(input, tag);
        if (value.Get() != nullptr) {
            (void)message->SetProps(1, value.Get(), nullptr);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 2048) {
        return 0;
    }
    Fixture& fixture = Shared();
    Input input(data, size);
    const std::uint8_t shape = input.Byte();
    const bool isNew = (shape & 1) != 0;
    const bool folderOpen = (shape & 2) != 0;
    const ULONG createFlags = (shape & 4) != 0 ? MAPI_ASSOCIATED : 0;

    // The folder's pending records, of any shape.
    SizedSPropTagArray<1> pending{1, {sorvan::PR_FOLDER_PENDING_LAST_READ_FLAGS}};
    (void)fixture.inbox->DeleteProps(pending.AsTagArray(), nullptr);
    {
        InputValue records(input, sorvan::PR_FOLDER_PENDING_LAST_READ_FLAGS);
        if (records.Get() != nullptr) {
            (void)fixture.inbox->SetProps(1, records.Get(), nullptr);
        }
    }

    LPMAPIFOLDER wrappedFolder = nullptr;
    if (folderOpen || isNew) {
        ULONG type = 0;
        Check(fixture.wrapper->OpenEntry(static_cast<ULONG>(fixture.inboxId.size()),
                                         reinterpret_cast<LPENTRYID>(fixture.inboxId.data()), nullptr,
                                         MAPI_MODIFY, &type,
                                         reinterpret_cast<LPUNKNOWN*>(&wrappedFolder)) == S_OK);
    }
    LPMESSAGE message = nullptr;
    if (isNew) {
        Check(wrappedFolder->CreateMessage(nullptr, createFlags, &message) == S_OK);
        CMessageWrapper* wrapper = AsWrapper(message);
        Check(wrapper != nullptr);
        StoreValues(input, wrapper->Offline());
    } else {
        LPMESSAGE stored = nullptr;
        Check(fixture.inbox->CreateMessage(nullptr, createFlags, &stored) == S_OK);
        StoreValues(input, stored);
        Check(stored->SaveChanges(KEEP_OPEN_READWRITE) == S_OK);
        const std::vector<BYTE> id = Binary(stored, PR_ENTRYID);
        stored->Release();
        message = Fixture::OpenMessage(fixture.wrapper, id);
    }
    CMessageWrapper* wrapper = AsWrapper(message);
    Check(wrapper != nullptr);
    if (!folderOpen && wrappedFolder != nullptr) {
        wrappedFolder->Release();
        wrappedFolder = nullptr;
    }

    Session session(fixture, message, wrapper);
    for (int step = 0; step < 12 && !input.Empty(); ++step) {
        switch (input.Byte() % 6) {
            case 0:
                session.SetProps(input);
                break;
            case 1:
                session.DeleteProps(input);
                break;
            case 2:
                session.SetReadFlag(input);
                break;
            case 3:
                session.SaveChanges(input);
                break;
            case 4:
                session.CreateAttach(input);
                break;
            default:
                session.Submit();
                break;
        }
    }
    message->Release();
    if (wrappedFolder != nullptr) {
        wrappedFolder->Release();
    }
    return 0;
}
