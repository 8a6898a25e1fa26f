// A valid local store file with bytes changed: the input is a list of (offset, byte) pairs
// (4 + 1 bytes each) applied to a copy of a store made once per process (folders, a message with
// values of several types, recipients, an attachment holding an embedded message and one holding
// a value bigger than the inline limit). The store is then opened and everything in it read.
//
// Checked beyond "no crash": opening gives S_OK, MAPI_E_CORRUPT_STORE or another failure code,
// never a success without a store; a changed file never ends the process.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/scratch_folder.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace {

// Builds a populated store once per process, keeps its bytes in memory, and for each input writes
// a changed copy to disk and walks it through the MAPI interfaces. The walk goes from the store's
// own properties to the IPM subtree folder, then through its contents table to messages, their
// recipients and attachments, and down into embedded messages. A failure along the walk is
// expected and just ends that branch; an abort is kept for a setup that fails and for an open
// whose result and store pointer disagree.
const std::string& Folder() {
    return sorvan::fuzz::ScratchFolder("sorvan-localstore-fuzz");
}

// The database may have left its write-ahead log and shared-memory file beside it. They go too,
// since SQLite could otherwise replay an old log into a new file of the same name. A file that
// does not exist is no error here.
void Remove(const std::string& path) {
    std::remove(path.c_str());
    std::remove((path + "-wal").c_str());
    std::remove((path + "-shm").c_str());
}

// On success the caller owns one reference to the folder; on failure *folder is left as it was.
// ValidFile uses this to fill the store and the fuzz entry to read it, hence MAPI_MODIFY.
HRESULT OpenSubtree(LPMDB store, LPMAPIFOLDER* folder) {
    LPSPropValue id = nullptr;
    if (HRESULT hr = HrGetOneProp(store, PR_IPM_SUBTREE_ENTRYID, &id); FAILED(hr)) {
        return hr;
    }
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    // The type is tested before Value.bin is touched: in a value of another type, the union's
    // bytes would be taken for a length and a pointer.
    const HRESULT hr = PROP_TYPE(id->ulPropTag) != PT_BINARY
                           ? MAPI_E_CORRUPT_DATA
                           : store->OpenEntry(id->Value.bin.cb, reinterpret_cast<LPENTRYID>(id->Value.bin.lpb),
                                              nullptr, MAPI_MODIFY, &type, &object);
    // The entry identifier lies inside this buffer, so it can be freed only once OpenEntry has
    // returned.
    MAPIFreeBuffer(id);
    if (FAILED(hr)) {
        return hr;
    }
    // A changed file may name any node there.
    if (type != MAPI_FOLDER) {
        object->Release();
        return MAPI_E_NOT_FOUND;
    }
    *folder = static_cast<LPMAPIFOLDER>(object);
    return S_OK;
}

// The valid file's bytes (checkpointed into one file, no WAL beside it).
const std::string& ValidFile() {
    // The static's initializer runs on the first call; later inputs get the same bytes without
    // building a store again.
    static const std::string bytes = [] {
        const std::string path = Folder() + "/valid.db";
        Remove(path);
        LPMDB store = nullptr;
        if (FAILED(mapi::localstore::OpenLocalStore(path, {}, &store))) {
            std::abort();
        }
        LPMAPIFOLDER folder = nullptr;
        LPMESSAGE message = nullptr;
        if (FAILED(OpenSubtree(store, &folder)) || FAILED(folder->CreateMessage(nullptr, 0, &message))) {
            std::abort();
        }
        static WCHAR subject[] = u"fuzzed";
        static LONG longs[] = {1, 2, 3};
        static BYTE bin[] = {1, 2, 3, 4};
        SPropValue values[4] = {};
        values[0].ulPropTag = PR_SUBJECT_W;
        values[0].Value.lpszW = subject;
        values[1].ulPropTag = PROP_TAG(PT_MV_LONG, 0x6800);
        values[1].Value.MVl = {3, longs};
        values[2].ulPropTag = PROP_TAG(PT_BINARY, 0x6801);
        values[2].Value.bin = {4, bin};
        values[3].ulPropTag = PR_IMPORTANCE;
        values[3].Value.l = 2;
        // The result is ignored: a value the store refuses only makes the starting file poorer,
        // while the steps without which there is no file abort.
        static_cast<void>(message->SetProps(4, values, nullptr));
        SPropValue recipient[2] = {};
        recipient[0].ulPropTag = PR_DISPLAY_NAME_W;
        recipient[0].Value.lpszW = subject;
        recipient[1].ulPropTag = PR_RECIPIENT_TYPE;
        recipient[1].Value.l = 1;
        std::vector<BYTE> block(CbNewADRLIST(1));
        auto* list = reinterpret_cast<LPADRLIST>(block.data());
        list->cEntries = 1;
        // The entry borrows the two values in the local array. The list's memory belongs to the
        // vector, so neither is handed to MAPIFreeBuffer.
        list->aEntries[0] = {0, 2, recipient};
        static_cast<void>(message->ModifyRecipients(0, list));
        for (int i = 0; i < 2; ++i) {
            LPATTACH attach = nullptr;
            ULONG num = 0;
            if (FAILED(message->CreateAttach(nullptr, 0, &num, &attach))) {
                std::abort();
            }
            if (i == 0) {
                LPMESSAGE inner = nullptr;
                if (SUCCEEDED(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY,
                                                   reinterpret_cast<LPUNKNOWN*>(&inner)))) {
                    // A count of 1 takes just the subject from the front of the values array.
                    static_cast<void>(inner->SetProps(1, values, nullptr));
                    // Saving goes from the inside out: embedded message, attachment, then outer
                    // message. Each save hands its changes to the object above, and the last one
                    // puts them in the store.
                    static_cast<void>(inner->SaveChanges(0));
                    inner->Release();
                }
            } else {
                LPSTREAM stream = nullptr;
                if (SUCCEEDED(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                                                   reinterpret_cast<LPUNKNOWN*>(&stream)))) {
                    std::vector<BYTE> big(70 * 1024, 0x5A);
                    static_cast<void>(stream->Write(big.data(), static_cast<ULONG>(big.size()), nullptr));
                    stream->Release();
                }
            }
            static_cast<void>(attach->SaveChanges(0));
            attach->Release();
        }
        if (FAILED(message->SaveChanges(0))) {
            std::abort();
        }
        message->Release();
        folder->Release();
        // Everything is released before the checkpoint, so that no open connection keeps the log
        // from being folded in and truncated.
        store->Release();
        // Folds the WAL into the file.
        std::system(("/usr/bin/sqlite3 '" + path + "' 'PRAGMA wal_checkpoint(TRUNCATE)' >/dev/null 2>&1").c_str());
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    return bytes;
}

// Reads what an object holds, every value and its streams.
void ReadAll(IMAPIProp* object) {
    ULONG count = 0;
    LPSPropValue values = nullptr;
    // GetProps answers with a warning, not a failure, when some values come back as errors.
    // SUCCEEDED lets that through, and those entries are what the loop looks for.
    if (SUCCEEDED(object->GetProps(nullptr, MAPI_UNICODE, &count, &values))) {
        for (ULONG i = 0; i < count; ++i) {
            if (PROP_TYPE(values[i].ulPropTag) == PT_ERROR &&
                values[i].Value.err == static_cast<SCODE>(MAPI_E_NOT_ENOUGH_MEMORY)) {
                LPSTREAM stream = nullptr;
                // A value too big to return inline arrives with its identifier but type PT_ERROR,
                // so the tag is rebuilt as binary: 0x3701000A becomes 0x37010102, the attachment's
                // data.
                if (SUCCEEDED(object->OpenProperty(PROP_TAG(PT_BINARY, PROP_ID(values[i].ulPropTag)), &IID_IStream, 0,
                                                   0, reinterpret_cast<LPUNKNOWN*>(&stream)))) {
                    BYTE buffer[4096];
                    ULONG got = 0;
                    while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &got)) && got != 0) {
                    }
                    stream->Release();
                }
            }
        }
    }
    MAPIFreeBuffer(values);
}

// Reads the message's values, recipients and attachments, calling itself for embedded messages.
// The caller keeps its reference to the message.
void ReadMessage(IMessage* message, int depth) {
    ReadAll(message);
    LPMAPITABLE table = nullptr;
    LPSRowSet rows = nullptr;
    if (SUCCEEDED(message->GetRecipientTable(0, &table))) {
        static_cast<void>(HrQueryAllRows(table, nullptr, nullptr, nullptr, 0, &rows));
        FreeProws(rows);
        // Cleared because the variable serves the attachment query next; if that failed with the
        // old pointer still here, the last FreeProws would free the recipient rows twice.
        rows = nullptr;
        table->Release();
    }
    if (FAILED(message->GetAttachmentTable(0, &table))) {
        return;
    }
    SizedSPropTagArray<1> columns{1, {PR_ATTACH_NUM}};
    if (SUCCEEDED(HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows))) {
        for (ULONG i = 0; i < rows->cRows; ++i) {
            LPATTACH attach = nullptr;
            // A row without the number carries an error value in this column, so the type is
            // checked before Value.ul is used.
            if (PROP_TYPE(rows->aRow[i].lpProps[0].ulPropTag) != PT_LONG ||
                FAILED(message->OpenAttach(rows->aRow[i].lpProps[0].Value.ul, nullptr, 0, &attach))) {
                continue;
            }
            ReadAll(attach);
            LPMESSAGE inner = nullptr;
            // Bounds the recursion whatever nesting the file claims: the outer message has depth 0
            // and the deepest one read has depth 4, five levels in all.
            if (depth < 4 && SUCCEEDED(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0,
                                                            reinterpret_cast<LPUNKNOWN*>(&inner)))) {
                ReadMessage(inner, depth + 1);
                inner->Release();
            }
            attach->Release();
        }
    }
    FreeProws(rows);
    table->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy, so changes from one input do not carry over to the next.
    std::string bytes = ValidFile();
    sorvan::fuzz::Input input(data, size);
    for (int changes = 0; !input.Empty() && changes < 64; ++changes) {
        // The remainder keeps every offset inside the file: in one of 40960 bytes, offset 50000
        // changes byte 9040. A later pair may overwrite an earlier one.
        const std::uint32_t offset = input.Word() % static_cast<std::uint32_t>(bytes.size());
        bytes[offset] = static_cast<char>(input.Byte());
    }
    const std::string path = Folder() + "/changed.db";
    Remove(path);
    {
        // The inner scope closes the stream, so all bytes are written out before the store opens
        // the file.
        std::ofstream out(path, std::ios::binary);
        out << bytes;
    }
    LPMDB store = nullptr;
    mapi::localstore::LocalStoreOptions options;
    options.busyMilliseconds = 100;
    const HRESULT hr = mapi::localstore::OpenLocalStore(path, options, &store);
    sorvan::fuzz::Check(SUCCEEDED(hr) == (store != nullptr));
    if (store == nullptr) {
        return 0;
    }
    ReadAll(store);
    LPMAPIFOLDER folder = nullptr;
    if (SUCCEEDED(OpenSubtree(store, &folder))) {
        ReadAll(folder);
        LPMAPITABLE table = nullptr;
        LPSRowSet rows = nullptr;
        SizedSPropTagArray<1> columns{1, {PR_ENTRYID}};
        if (SUCCEEDED(folder->GetContentsTable(0, &table)) &&
            SUCCEEDED(HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows))) {
            for (ULONG i = 0; i < rows->cRows; ++i) {
                const SPropValue& id = rows->aRow[i].lpProps[0];
                ULONG type = 0;
                LPMESSAGE message = nullptr;
                if (PROP_TYPE(id.ulPropTag) == PT_BINARY &&
                    SUCCEEDED(store->OpenEntry(id.Value.bin.cb, reinterpret_cast<LPENTRYID>(id.Value.bin.lpb), nullptr,
                                               0, &type, reinterpret_cast<LPUNKNOWN*>(&message))) &&
                    type == MAPI_MESSAGE) {
                    ReadMessage(message, 0);
                }
                // Tested apart from the conditions above: an entry that opened but is not a
                // message was also stored in this pointer and needs its release.
                if (message != nullptr) {
                    message->Release();
                }
            }
        }
        FreeProws(rows);
        if (table != nullptr) {
            table->Release();
        }
        LPMAPITABLE hierarchy = nullptr;
        // Opening the table over all depths makes the store go through the folder tree; its rows
        // are not read.
        if (SUCCEEDED(folder->GetHierarchyTable(CONVENIENT_DEPTH, &hierarchy))) {
            hierarchy->Release();
        }
        folder->Release();
    }
    store->Release();
    return 0;
}
