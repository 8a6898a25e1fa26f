// Compound files from arbitrary bytes: the opening checks and libgsf's reader, then the storage
// over a stream, committed back (libgsf's writer over the tree that was read).
#include <cstddef>
#include <cstdint>

#include "platform/mapi/com_streams.h"
#include "platform/mapi/storage/compound_file.h"

// libgsf 1.14.50 loses the directory entries it had read when it refuses a damaged directory
// (ole_dirent_new's early returns): a few bytes per refused file, inside the library. Our own
// structure check refuses such files before libgsf sees them; this stays for any that pass it.
// The fast unwinder's stacks end in glib's allocator, and only libgsf allocates through glib here.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgsf-1.so\nleak:libglib-2.0.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (mapi::storage::CheckCompoundFile(data, size) != S_OK) {
        return 0;
    }
    IStream* stream = nullptr;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) {
        return 0;
    }
    ULONG written = 0;
    if (SUCCEEDED(stream->Write(data, static_cast<ULONG>(size), &written))) {
        LARGE_INTEGER start{};
        (void)stream->Seek(start, STREAM_SEEK_SET, nullptr);
        IStorage* storage = nullptr;
        if (SUCCEEDED(HrIStorageFromStream(stream, nullptr, STGSTRM_MODIFY, &storage))) {
            (void)storage->Commit(0);
            storage->Release();
        }
    }
    stream->Release();
    return 0;
}
