// The mailbox drive's entry-ID describer over identifiers of any size and content, against a
// profile whose local and server stores hold a folder and a message each, with a drive engine
// (and so the folder-name cache) alive. The input's first byte picks the identifier's size from
// the ones that matter (0-3, 4, 7, 8, 23-24, 35-37, 1000) and, with its high bit, starts it from
// a real identifier (a store's, a folder's or a message's) instead of zeros; the next byte sizes
// the caller's buffer; the rest overwrites the identifier's bytes from the start.
//
// Checked beyond "no crash": the answer is never null, is terminated within the buffer when it
// is the buffer, and a size of 0 answers "No entry id".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/quiet_log.h"
#include "lib/base/thread/thread.h"
#include "mapi/fuse/olk_fuse.h"
#include "mapi/fuse/olk_fuse_describe.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"

namespace {

using ::mapi::test::MemoryStore;

void SetBinary(::mapi::test::PropBag& props, ULONG tag, const std::vector<BYTE>& bytes) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.bin = {static_cast<ULONG>(bytes.size()), const_cast<BYTE*>(bytes.data())};
    (void)props.Set(value);
}

struct Profile {
    Profile() {
        sorvan::InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        wrapper = MemoryStore::Create(sorvan::kStoreEntryIdSize);
        offline = MemoryStore::Create(24);
        server = MemoryStore::Create(sorvan::kStoreEntryIdSize);
        SetBinary(offline->Props(), PR_STORE_ENTRYID, std::vector<BYTE>(24, 0x11));
        SetBinary(server->Props(), PR_STORE_ENTRYID, std::vector<BYTE>(37, 0x22));
        auto* folder = server->AddFolder(server->Root(), u"Remote");
        std::vector<BYTE> id(sorvan::kStoreEntryIdSize);
        sorvan::MakeFolderEntryId(1, 7, id.data());
        SetBinary(folder->Props(), PR_ENTRYID, id);
        known.push_back(id);
        auto* message = server->AddMessage(folder);
        sorvan::MakeMessageEntryId(1, 7, 300, id.data());
        SetBinary(message->Props(), PR_ENTRYID, id);
        known.push_back(id);
        auto* local = offline->AddFolder(offline->Root(), u"Inbox");
        known.push_back(local->EntryId());
        known.push_back(offline->AddMessage(local)->EntryId());
        known.push_back(std::vector<BYTE>(24, 0x11));
        known.push_back(std::vector<BYTE>(37, 0x22));
        context.AttachStore(sorvan::ProfileContext::kStoreSideWrapper, wrapper);
        context.AttachStore(sorvan::ProfileContext::kOfflineStore, offline);
        context.AttachStore(sorvan::ProfileContext::kStoreSideServerStore, server);
        engine = std::make_unique<sorvan::OlkFuseEngine>(context);
    }

    MemoryStore* wrapper;
    MemoryStore* offline;
    MemoryStore* server;
    std::vector<std::vector<BYTE>> known;
    sorvan::ProfileContext context;
    std::unique_ptr<sorvan::OlkFuseEngine> engine;
};

Profile& TheProfile() {
    static Profile* profile = new Profile();  // kept for the whole run
    return *profile;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sorvan::InitThreadSystem();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using sorvan::fuzz::Check;
    sorvan::fuzz::QuietWarningsAndErrors();
    Profile& profile = TheProfile();
    sorvan::fuzz::Input input(data, size);
    static constexpr std::size_t kSizes[] = {0, 1, 2, 3, 4, 7, 8, 23, 24, 35, 36, 37, 1000};
    const std::uint8_t pick = input.Byte();
    const std::size_t idSize = kSizes[(pick & 0x7F) % std::size(kSizes)];
    std::vector<BYTE> id(idSize, 0);
    if ((pick & 0x80) != 0) {
        const std::vector<BYTE>& start = profile.known[(pick >> 4 & 0x7) % profile.known.size()];
        std::copy_n(start.begin(), std::min(start.size(), id.size()), id.begin());
    }
    const std::size_t bufferSize = 1 + input.Byte() % 255 * 4;
    const std::vector<std::uint8_t> content = input.Take(idSize);
    std::copy(content.begin(), content.end(), id.begin());

    std::vector<char> buffer(bufferSize, 'x');
    const char* text =
        sorvan::OlkFuseDescribeEntryId(static_cast<ULONG>(id.size()), id.empty() ? nullptr : id.data(),
                                       &profile.context, buffer.data(), buffer.size());
    Check(text != nullptr);
    if (text == buffer.data()) {
        Check(std::memchr(buffer.data(), '\0', buffer.size()) != nullptr);
    }
    if (idSize == 0) {
        Check(std::strcmp(text, "No entry id") == 0);
    }
    return 0;
}
