// The local store's change journal read back from hostile rows: a store with live views (a
// folder's contents, the hierarchy every level, a search folder's contents) and an advise sink
// is open when rows made from the input are written into its journal by another connection, as
// another process would; a commit of the store's own then makes it read them.
//
// The input is a list of rows, 25 bytes each and then a tag list: event (4), node (4), parent (4),
// kind (1), old node (4), old parent (4), tag list length (4, at most 64), the tag list's bytes.
//
// Checked beyond "no crash": whatever the journal says, the views hold what the file holds (the
// rows a view was told equal those of a view made anew after the store is opened again).
#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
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

const std::string& Folder() {
    return sorvan::fuzz::ScratchFolder("sorvan-journal-fuzz");
}

LPMAPIFOLDER Open(LPMDB store, ULONG tag) {
    LPSPropValue id = nullptr;
    LPUNKNOWN object = nullptr;
    ULONG type = 0;
    if (FAILED(HrGetOneProp(store, tag, &id)) ||
        FAILED(store->OpenEntry(id->Value.bin.cb, reinterpret_cast<LPENTRYID>(id->Value.bin.lpb), nullptr,
                                MAPI_MODIFY, &type, &object))) {
        std::abort();
    }
    MAPIFreeBuffer(id);
    return static_cast<LPMAPIFOLDER>(object);
}

ULONG Count(LPMAPITABLE table) {
    ULONG count = 0;
    sorvan::fuzz::Check(SUCCEEDED(table->GetRowCount(0, &count)));
    return count;
}

class NullSink final : public IMAPIAdviseSink {
public:
    [[nodiscard]] HRESULT QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    ULONG OnNotify(ULONG, LPNOTIFICATION) override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sorvan::fuzz::Input input(data, size);
    const std::string path = Folder() + "/journal.db";
    std::remove(path.c_str());
    std::remove((path + "-wal").c_str());
    std::remove((path + "-shm").c_str());
    LPMDB store = nullptr;
    if (FAILED(mapi::localstore::OpenLocalStore(path, {}, &store))) {
        std::abort();
    }
    LPMAPIFOLDER top = Open(store, PR_IPM_SUBTREE_ENTRYID);
    LPMAPIFOLDER search = nullptr;
    LPMESSAGE message = nullptr;
    if (FAILED(top->CreateFolder(FOLDER_SEARCH, const_cast<LPSTR>("Search"), nullptr, nullptr, 0, &search)) ||
        FAILED(top->CreateMessage(nullptr, 0, &message)) || FAILED(message->SaveChanges(0))) {
        std::abort();
    }
    message->Release();
    LPSPropValue topId = nullptr;
    sorvan::fuzz::Check(SUCCEEDED(HrGetOneProp(top, PR_ENTRYID, &topId)));
    ENTRYLIST scope{1, &topId->Value.bin};
    // Every message below the subtree: a restriction-free search.
    SRestriction every{};
    every.rt = RES_EXIST;
    every.res.resExist.ulPropTag = PR_ENTRYID;
    sorvan::fuzz::Check(SUCCEEDED(search->SetSearchCriteria(&every, &scope, RECURSIVE_SEARCH)));
    MAPIFreeBuffer(topId);
    LPMAPITABLE views[3] = {};
    sorvan::fuzz::Check(SUCCEEDED(top->GetContentsTable(0, &views[0])));
    sorvan::fuzz::Check(SUCCEEDED(top->GetHierarchyTable(CONVENIENT_DEPTH, &views[1])));
    sorvan::fuzz::Check(SUCCEEDED(search->GetContentsTable(0, &views[2])));
    NullSink sink;
    ULONG_PTR connection = 0;
    sorvan::fuzz::Check(SUCCEEDED(store->Advise(0, nullptr, 0xFFFFFFFF, &sink, &connection)));

    sqlite3* db = nullptr;
    sorvan::fuzz::Check(sqlite3_open(path.c_str(), &db) == SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* insert = nullptr;
    sorvan::fuzz::Check(sqlite3_prepare_v2(db,
                                           "INSERT INTO journal(event, node, parent, kind, old_node, old_parent, tags)"
                                           " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                           -1, &insert, nullptr) == SQLITE_OK);
    for (int rows = 0; !input.Empty() && rows < 64; ++rows) {
        const std::uint32_t event = input.Word();
        const std::uint32_t node = input.Word() % 64;  // mostly the nodes of this file
        const std::uint32_t parent = input.Word() % 64;
        const std::uint8_t kind = input.Byte();
        const std::uint32_t oldNode = input.Word();
        const std::uint32_t oldParent = input.Word() % 64;
        const std::vector<std::uint8_t> tags = input.Take(input.Word() % 65);
        sqlite3_bind_int64(insert, 1, event);
        sqlite3_bind_int64(insert, 2, node);
        sqlite3_bind_int64(insert, 3, parent);
        sqlite3_bind_int64(insert, 4, kind % 8);
        sqlite3_bind_int64(insert, 5, oldNode);
        sqlite3_bind_int64(insert, 6, oldParent);
        // An empty list is an empty blob, not SQL's NULL (which the column refuses).
        sqlite3_bind_blob(insert, 7, tags.empty() ? static_cast<const void*>("") : tags.data(),
                          static_cast<int>(tags.size()), SQLITE_TRANSIENT);
        sorvan::fuzz::Check(sqlite3_step(insert) == SQLITE_DONE);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);

    // A commit of the store's own: its views and sinks read the journal after it.
    SPropValue comment{};
    comment.ulPropTag = PR_COMMENT_W;
    comment.Value.lpszW = const_cast<LPWSTR>(u"read the journal");
    sorvan::fuzz::Check(SUCCEEDED(HrSetOneProp(top, &comment)));
    ULONG told[3] = {};
    for (int i = 0; i < 3; ++i) {
        told[i] = Count(views[i]);
        views[i]->Release();
    }
    sorvan::fuzz::Check(SUCCEEDED(store->Unadvise(connection)));
    search->Release();
    top->Release();
    store->Release();

    sorvan::fuzz::Check(SUCCEEDED(mapi::localstore::OpenLocalStore(path, {}, &store)));
    top = Open(store, PR_IPM_SUBTREE_ENTRYID);
    LPMAPITABLE fresh = nullptr;
    sorvan::fuzz::Check(SUCCEEDED(top->GetContentsTable(0, &fresh)));
    sorvan::fuzz::Check(Count(fresh) == told[0]);
    fresh->Release();
    sorvan::fuzz::Check(SUCCEEDED(top->GetHierarchyTable(CONVENIENT_DEPTH, &fresh)));
    sorvan::fuzz::Check(Count(fresh) == told[1]);
    fresh->Release();
    top->Release();
    store->Release();
    return 0;
}
