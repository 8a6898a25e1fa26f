// The wrapper store's two advise-sink wrappers (COffAdviseSinkWrapper, CVynAdviseSinkWrapper)
// over batches of notifications of any event type: entry IDs absent, empty or of any size (36
// bytes with the server's UID among them), table rows and status values with message classes,
// identity and flag values, tag arrays of any length. Each block sits in an allocation of exactly
// its size. A batch reaches the client's sink once or not at all, and no MAPI block outlives the
// input.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/thread/thread.h"
#include "mapi/offline/advise_sink_wrapper.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// It lives on the stack of one run, so Release only counts and never deletes. The count starts at
// 1 for the run itself, which is the value it must return to once the wrapper is gone.
class CountingSink final : public IMAPIAdviseSink {
public:
    // The output is nulled before failing, as COM requires, so a caller that ignores the result
    // finds no stale pointer.
    HRESULT QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++references; }
    ULONG Release() override { return --references; }
    // Counts calls, not notifications: a batch of five delivered in one call adds 1. The contents
    // are not looked at.
    ULONG OnNotify(ULONG, LPNOTIFICATION) override {
        ++calls;
        return 0;
    }
    ULONG references = 1;
    int calls = 0;
};

void Quiet(int, const char*, va_list) {}

// Blocks of the input that the notifications point into; each its own allocation.
struct Blocks {
    // The notifications hold raw pointers into these blocks, so nothing may be removed while a
    // batch is in use. Growing the outer vectors moves only the unique_ptrs, not what they point
    // to.
    std::vector<std::unique_ptr<Bytes>> owned;
    std::vector<std::unique_ptr<std::vector<SPropValue>>> values;
    std::vector<std::unique_ptr<std::vector<ULONG>>> tags;
    // The indirection matters here: a short string keeps its characters inside the string object,
    // so moving the string itself would leave lpszW dangling.
    std::vector<std::unique_ptr<std::u16string>> texts;

    // An entry ID: none, a size without a block, a 36-byte server ID, or bytes of any size.
    void EntryId(sorvan::fuzz::Input& input, ULONG* size, LPENTRYID* id) {
        // Of the four picks, 0 gives none, 1 a server ID, and 2 and 3 share the default. The first
        // returns without writing, so the caller's size and pointer must already be zero.
        switch (input.Byte() % 4) {
            case 0:
                return;
            case 1: {
                auto block = std::make_unique<Bytes>(36, 0);
                // Take may give fewer bytes near the end of the input; the block is zero-filled
                // beforehand, so the rest stays zero and the size is still 36.
                const Bytes bytes = input.Take(36);
                std::copy(bytes.begin(), bytes.end(), block->begin());
                // The UID follows the four flag bytes and is written after the copy, so the input
                // cannot overwrite it. The other bytes stay as the input chose them.
                std::memcpy(block->data() + 4, sorvan::kStoreProviderUid.ab, 16);
                *size = 36;
                *id = reinterpret_cast<LPENTRYID>(block->data());
                owned.push_back(std::move(block));
                return;
            }
            default: {
                // 0 to 47 bytes, fewer when the input runs short. The size is taken from the block
                // really made, so it never claims more than is there; an empty block gives size 0
                // and a null pointer.
                const std::size_t n = input.Byte() % 48;
                auto block = std::make_unique<Bytes>(input.Take(n));
                *size = static_cast<ULONG>(block->size());
                *id = block->empty() ? nullptr : reinterpret_cast<LPENTRYID>(block->data());
                owned.push_back(std::move(block));
                return;
            }
        }
    }
    // Values of the tags the rewrites look at, and others.
    void Values(sorvan::fuzz::Input& input, ULONG* count, LPSPropValue* out) {
        static constexpr ULONG kTags[] = {PR_MESSAGE_CLASS_A,
                                          PR_MESSAGE_CLASS_W,
                                          PR_STORE_RECORD_KEY,
                                          PR_MDB_PROVIDER,
                                          PR_STORE_ENTRYID,
                                          PR_ENTRYID,
                                          sorvan::PR_WRAPPED_MESSAGE_FLAGS,
                                          PR_INSTANCE_KEY,
                                          0x80010102};
        const std::size_t n = input.Byte() % 6;
        // The array gets its full length at once, since its address is handed out, and its values
        // start zeroed, which EntryId relies on.
        auto array = std::make_unique<std::vector<SPropValue>>(n);
        for (SPropValue& value : *array) {
            const std::uint8_t pick = input.Byte();
            // Picks below 200 choose from the nine tags, so 13 gives index 4, PR_STORE_ENTRYID;
            // 200 to 255 take a whole tag from the input.
            value.ulPropTag = pick < 200 ? kTags[pick % std::size(kTags)] : input.Word();
            switch (PROP_TYPE(value.ulPropTag)) {
                case PT_STRING8: {
                    const Bytes bytes = input.Take(input.Byte() % 24);
                    auto text = std::make_unique<Bytes>(bytes);
                    // The input's bytes need not hold a zero, so one is added to end the string; a
                    // zero among them just makes it shorter.
                    text->push_back(0);
                    value.Value.lpszA = reinterpret_cast<char*>(text->data());
                    owned.push_back(std::move(text));
                    break;
                }
                case PT_UNICODE: {
                    const Bytes bytes = input.Take(input.Byte() % 24);
                    auto text = std::make_unique<std::u16string>(
                        sorvan::fuzz::Utf16Pairs(bytes.data(), bytes.size()));
                    value.Value.lpszW = reinterpret_cast<LPWSTR>(text->data());
                    texts.push_back(std::move(text));
                    break;
                }
                case PT_BINARY:
                    // A binary value has the same shape as an entry ID, a size and a pointer, so
                    // the same generator fills it.
                    EntryId(input, &value.Value.bin.cb, reinterpret_cast<LPENTRYID*>(&value.Value.bin.lpb));
                    if (value.Value.bin.lpb == nullptr) {
                        value.Value.bin.cb = 0;
                    }
                    break;
                default:
                    // Any other type becomes PT_LONG with its property ID kept, so the tag matches
                    // the union member that is set. A PT_SYSTIME tag 0x00390040 becomes
                    // 0x00390003; a pointer type left as it was would have the wrapper follow a
                    // made-up address.
                    value.ulPropTag = PROP_TAG(PT_LONG, PROP_ID(value.ulPropTag));
                    value.Value.l = static_cast<LONG>(input.Word());
                    break;
            }
        }
        *count = static_cast<ULONG>(n);
        *out = n == 0 ? nullptr : array->data();
        values.push_back(std::move(array));
    }
    LPSPropTagArray TagArray(sorvan::fuzz::Input& input) {
        if (input.Byte() % 3 == 0) {
            return nullptr;
        }
        const std::size_t n = input.Byte() % 6;
        // A tag array is its count followed by the tags, so three tags take four ULONGs. With n at
        // 0 the block holds the count alone.
        auto array = std::make_unique<std::vector<ULONG>>(n + 1);
        (*array)[0] = static_cast<ULONG>(n);
        for (std::size_t i = 1; i <= n; ++i) {
            (*array)[i] = input.Byte() % 2 == 0 ? sorvan::PR_WRAPPED_MESSAGE_FLAGS : input.Word();
        }
        // Taken before the move below, which leaves the local pointer null.
        auto* tags = reinterpret_cast<LPSPropTagArray>(array->data());
        this->tags.push_back(std::move(array));
        return tags;
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sorvan::InitThreadSystem();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sorvan;
    static const bool quiet = (SetLogHook(Quiet), true);
    (void)quiet;
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    // The host, support object, context and store are made on the first input and kept for the
    // whole process, so they are in place before the blocks are counted.
    static auto* host = new mapi::host::MapiHost();
    static LPMAPISUP support = host->NewSupport(mapi::host::SupportKind::kStore, "fuzz",
                                                pbGlobalProfileSectionGuid, MAPI_STORE_PROVIDER);
    static auto* context = new ProfileContext();
    static CMsgStoreWrapper* store = [] {
        ConnectionSettings settings;
        settings.context = context;
        settings.host = u"imap.example";
        settings.user = u"ann";
        mapi::test::MemoryStore* local = mapi::test::MemoryStore::Create();
        // The spooler side asks nothing of the local store's folders it would need.
        CMsgStoreWrapper* made = CMsgStoreWrapper::Create(nullptr, support, local, settings, true);
        // Gives up the creator's reference; from here the local store lives only through the
        // references others hold.
        local->Release();
        return made;
    }();
    fuzz::Check(store != nullptr && store->OfflineStore() != nullptr);

    // Counted after the statics above are built, so that what they allocate once is not taken for
    // a leak of the first input.
    const std::int64_t liveBefore = mapi::test::LiveBlockCount();
    {
        fuzz::Input input(data, size);
        // Both choices are read whichever wrapper is made, so the bytes after them keep their
        // meaning when the first one changes.
        const bool local = (input.Byte() & 1) != 0;
        const bool associated = (input.Byte() & 1) != 0;
        const std::size_t count = input.Byte() % 6;
        Blocks blocks;
        // Starts zeroed, so an event type that fills in nothing has null pointers and zero counts.
        // It has exactly count elements, so a read past the last one leaves the allocation.
        std::vector<NOTIFICATION> batch(count);
        static constexpr ULONG kEvents[] = {fnevCriticalError,        fnevNewMail,        fnevObjectCreated,
                                            fnevObjectDeleted,        fnevObjectModified, fnevObjectMoved,
                                            fnevObjectCopied,         fnevSearchComplete, fnevTableModified,
                                            fnevStatusObjectModified, fnevExtended};
        for (NOTIFICATION& n : batch) {
            const std::uint8_t pick = input.Byte();
            // Below 240 one of the eleven types is chosen, so 24 gives index 2, fnevObjectCreated;
            // the rest take any 32-bit value, including several event bits at once.
            n.ulEventType = pick < 240 ? kEvents[pick % std::size(kEvents)] : input.Word();
            switch (n.ulEventType) {
                case fnevCriticalError:
                    blocks.EntryId(input, &n.info.err.cbEntryID, &n.info.err.lpEntryID);
                    n.info.err.scode = static_cast<SCODE>(input.Word());
                    break;
                case fnevNewMail:
                    blocks.EntryId(input, &n.info.newmail.cbEntryID, &n.info.newmail.lpEntryID);
                    blocks.EntryId(input, &n.info.newmail.cbParentID, &n.info.newmail.lpParentID);
                    break;
                case fnevTableModified:
                    // 0 to 9: MAPI's table events run from 1 to 9, so 0 is an undefined one.
                    n.info.tab.ulTableEvent = input.Byte() % 10;
                    blocks.Values(input, &n.info.tab.row.cValues, &n.info.tab.row.lpProps);
                    n.info.tab.propIndex.ulPropTag = PROP_TAG(PT_LONG, input.Byte());
                    n.info.tab.propPrior.ulPropTag = PROP_TAG(PT_LONG, input.Byte());
                    break;
                case fnevStatusObjectModified:
                    blocks.EntryId(input, &n.info.statobj.cbEntryID, &n.info.statobj.lpEntryID);
                    blocks.Values(input, &n.info.statobj.cValues, &n.info.statobj.lpPropVals);
                    break;
                case fnevExtended:
                    break;
                default:
                    // The object fields are filled only for exactly one event bit, tested by
                    // clearing the lowest: 4 & 3 is 0 and passes, while created and deleted
                    // together, 12 & 11, leave 8. Such a mixture goes out with its info still
                    // zero.
                    if ((n.ulEventType & (fnevObjectCreated | fnevObjectDeleted | fnevObjectModified |
                                          fnevObjectMoved | fnevObjectCopied | fnevSearchComplete)) != 0 &&
                        (n.ulEventType & (n.ulEventType - 1)) == 0) {
                        n.info.obj.ulObjType = input.Byte() % 8;
                        blocks.EntryId(input, &n.info.obj.cbEntryID, &n.info.obj.lpEntryID);
                        blocks.EntryId(input, &n.info.obj.cbParentID, &n.info.obj.lpParentID);
                        blocks.EntryId(input, &n.info.obj.cbOldID, &n.info.obj.lpOldID);
                        blocks.EntryId(input, &n.info.obj.cbOldParentID, &n.info.obj.lpOldParentID);
                        n.info.obj.lpPropTagArray = blocks.TagArray(input);
                    }
                    break;
            }
        }
        CountingSink client;
        IMAPIAdviseSink* wrapper = nullptr;
        if (local) {
            wrapper = COffAdviseSinkWrapper::Create(&client, associated, store);
        } else {
            wrapper = CVynAdviseSinkWrapper::Create(&client, store);
        }
        fuzz::Check(wrapper != nullptr);
        const ULONG result =
            wrapper->OnNotify(static_cast<ULONG>(count), count == 0 ? nullptr : batch.data());
        // Without a worker pool deferred batches are delivered in place: once, or never.
        fuzz::Check(client.calls <= 1);
        // A failure must mean that the client saw nothing. Success does not promise a call, as a
        // batch may be dropped.
        fuzz::Check(result == 0 || client.calls == 0);
        // Zero shows that this was the last reference, so no deferred delivery still holds the
        // wrapper when the batch and its blocks go away.
        fuzz::Check(wrapper->Release() == 0);
        // Back to the run's own reference: the wrapper has released the client exactly as often as
        // it took it.
        fuzz::Check(client.references == 1);
    }
    // Compared after the inner scope has ended and the wrapper is gone, so copies made for a
    // delivery must have been freed by now.
    fuzz::Check(mapi::test::LiveBlockCount() == liveBefore);
    return 0;
}
