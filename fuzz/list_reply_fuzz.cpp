// The LIST reply parser over a reply cut into random reads, in its four modes.
//
// Input: the first byte picks the mode (0 callback, 1 hierarchy table, 2 single folder, 3 folder
// ids; bit 0x40 Unicode names) and whether a second run with another cutting must agree (bit
// 0x80); the second byte seeds the sizes of the reads; the rest is the server's reply to a command
// tagged "A000001".
//
// Checked beyond "no crash": the result is one the parser's contract names; display names stay
// within their buffer and never end on half a surrogate pair; and how the reply is cut into reads
// changes neither the result nor the folders delivered.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/chunk_sizes.h"
#include "mapi/protocol/reply/fetch_services.h"
#include "mapi/protocol/reply/list_parser.h"
#include "mapi/protocol/reply/reply_tables_testing.h"
#include "lib/base/thread/thread.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/values/prop_value_list.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"

using namespace sorvan;

namespace {

using sorvan::fuzz::Check;

constexpr char kTag[] = "A000001";

void CheckName(const std::u16string& name) {
    Check(name.size() < CListParser::kNameLimit);
    Check(name.empty() || name.back() < 0xD800 || name.back() > 0xDBFF);
}

using Row = sorvan::testing::HierarchyRow;

class Callback : public CListParserCallback {
public:
    explicit Callback(ULONG flagsBase) : flagsBase_(flagsBase) {}
    void BeginFolder(ULONG* flagsBase, SPropValue** row, PropValueList** list) override {
        folders.push_back(std::make_unique<Folder>());
        *flagsBase = flagsBase_;
        *row = folders.back()->row.values;
        *list = &folders.back()->list;
    }
    void EndFolder(std::uint32_t owner, std::uint32_t folder) override {
        ended.push_back({owner, folder});
        if ((flagsBase_ & 0x80000000u) != 0) {
            CheckName(reinterpret_cast<const char16_t*>(folders.back()->row.values[5].Value.lpszW));
        }
    }
    struct Folder {
        Row row;
        PropValueList list;
    };
    std::vector<std::unique_ptr<Folder>> folders;
    std::vector<ListFolderIds> ended;

private:
    ULONG flagsBase_;
};

struct Outcome {
    HRESULT result;
    std::vector<ListFolderIds> folders;
};

Outcome Run(int mode, ULONG flagsBase, const std::string& reply, std::uint8_t seed, std::size_t most) {
    sorvan::fuzz::PieceStream stream(reply, seed, most);
    ProfileContext context;
    context.SetIdentifier(ProfileId::kUser, 1);
    context.SetIdentifier(ProfileId::kPublicOwner, 2);
    for (int i = 0; i < ProfileContext::kSpecialFolderCount; ++i) {
        context.SetSpecialFolderId(i, 10 + i);
    }
    CListParser parser(&stream, kTag, &context, nullptr);
    Outcome outcome{};
    if (mode == 0) {
        Callback callback(flagsBase);
        outcome.result = parser.ParseWithCallback(&callback);
        outcome.folders = callback.ended;
    } else if (mode == 1) {
        ITableData* table = sorvan::testing::NewTableKeyedBy(PR_INSTANCE_KEY);
        Check(table != nullptr);
        Row row;
        FolderNameMap names;
        outcome.result = parser.ParseHierarchy(flagsBase, &row.row, table, &names);
        table->Release();
    } else if (mode == 2) {
        Row row;
        PropValueList list;
        outcome.result = parser.ParseFolder(flagsBase, row.values, &list);
    } else {
        ListFolderIdMap map;
        outcome.result = parser.ParseFolderIds(&map);
        for (const auto& [name, ids] : map) {
            CheckName(name);
            outcome.folders.push_back(ids);
        }
    }
    const HRESULT result = outcome.result;
    Check(result == S_OK || result == MAPI_W_ERRORS_RETURNED || result == SORVAN_E_FAILED_VYNLIST ||
          result == MAPI_E_CORRUPT_DATA || result == MAPI_E_NETWORK_ERROR || result == E_OUTOFMEMORY);
    return outcome;
}

}  // namespace

// The profile context's lock needs the thread system.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    InitThreadSystem();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sorvan::fuzz::Input input(data, size);
    const std::uint8_t control = input.Byte();
    const std::uint8_t seed = input.Byte();
    const std::vector<std::uint8_t> rest = input.Take(size);
    const std::string reply(rest.begin(), rest.end());
    const int mode = (control & 0x3F) % 4;
    const ULONG flagsBase = (control & 0x40) != 0 ? 0x80000000u : 0;
    const Outcome first = Run(mode, flagsBase, reply, seed, 64);
    if ((control & 0x80) != 0) {
        const Outcome second = Run(mode, flagsBase, reply, static_cast<std::uint8_t>(seed ^ 0x5A), 9000);
        Check(first.result == second.result);
        Check(first.folders == second.folders);
    }
    return 0;
}
