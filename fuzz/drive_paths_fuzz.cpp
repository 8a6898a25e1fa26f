// The mailbox drive's paths as the file system hands them over: UTF-16 paths through the
// callbacks (FindFiles, GetFileInformation, CreateFile) of a small tree, 8-bit paths through the
// engine's Find, UTF-8 names through the path translation of the FUSE side, and names made safe
// by the entry-name rule. Whatever the bytes: no walk leaves the root's tree, no listed child is
// "", "." or "..", every conversion that succeeds converts back to the same text, and a made
// name is a valid one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/fuse/engine.h"
#include "lib/fuse/engine_internal.h"
#include "lib/fuse/testing/model_tree.h"
#include "platform/dokan/path_text.h"

namespace {

using sorvan::Rido::Engine;
using sorvan::Rido::Entry;
using sorvan::Rido::testing::Model;
using sorvan::Rido::testing::ModelEngine;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

struct Fixture {
    Model model;
    ModelEngine engine{&model};
    sorvan::Rido::internal::OperationTables tables;
    dokan::DOKAN_OPTIONS_600 options{};

    Fixture() {
        model.Put("a/b/c.txt", false, "c");
        model.Put("a/d", false, "d");
        model.Put("\xc3\xa9t\xc3\xa9", true);
        model.Put("x y", false, "");
        engine.CreateRoot();
        sorvan::Rido::internal::FillOperationTables(&tables);
        options.GlobalContext = reinterpret_cast<std::uintptr_t>(&engine);
    }
};

Fixture& Shared() {
    static Fixture* fixture = new Fixture;
    return *fixture;
}

int CheckListed(WIN32_FIND_DATAW* data, dokan::DOKAN_FILE_INFO_600*) {
    std::u16string name(data->cFileName);
    Check(!name.empty() && name != u"." && name != u".." && name.size() < MAX_PATH);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& f = Shared();
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    // 8-bit paths through the engine's walk.
    f.engine.LockTree();
    if (Entry* found = f.engine.Find(bytes.c_str(), bytes.size())) {
        Check(found->Root() == f.engine.Root());
        f.engine.ReleaseEntry(found);
    }
    f.engine.UnlockTree();

    // UTF-8 names to UTF-16 and back.
    std::u16string wide;
    if (dokan::TextToWide(bytes, &wide)) {
        std::string back;
        Check(dokan::WideToText(wide.c_str(), &back));
        Check(back == bytes);
    }

    // UTF-16 paths (the bytes taken two by two) through the callbacks.
    std::u16string path;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        path.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
    dokan::DOKAN_FILE_INFO_600 info{};
    info.DokanOptions = &f.options;
    f.tables.v600.FindFiles(path.c_str(), CheckListed, &info);
    BY_HANDLE_FILE_INFORMATION record{};
    f.tables.v600.GetFileInformation(path.c_str(), &record, &info);
    const int opened = f.tables.v600.CreateFile(path.c_str(), GENERIC_READ, 0, OPEN_EXISTING, 0, &info);
    if (opened == 0) {
        Check(info.Context != 0);
        f.tables.v600.CloseFile(path.c_str(), &info);
    }
    std::string text;
    if (dokan::WideToText(path.c_str(), &text)) {
        std::u16string again;
        Check(dokan::TextToWide(text, &again) && again == std::u16string(path.c_str()));
    }

    // The entry-name rule.
    std::string name = bytes;
    sorvan::Rido::MakeEntryName(name);
    Check(sorvan::Rido::IsValidEntryName(name.c_str()) && name.size() <= sorvan::Rido::kMaxNameBytes);
    return 0;
}
