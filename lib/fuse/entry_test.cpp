// The entry model and the engine's tree without a library: names, lookups and their cache,
// refills, content streams, references and deletion, and the resource-user base.
#include "lib/fuse/entry.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/fuse/engine.h"
#include "lib/fuse/resource_management.h"
#include "lib/fuse/testing/model_tree.h"
#include "platform/win32/error.h"

namespace sorvan::Rido {
namespace {

using testing::Model;
using testing::ModelDirectory;
using testing::ModelEngine;

// The cases cover each rule and its edges: only the exact names "." and ".." get a prefix, so
// "..." and " .. " pass unchanged. In the last case 254 + 2 bytes become 256, and the cut leaves
// one '?'.
TEST(EntryNameTest, MakesNamesSafe) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"Inbox", "Inbox"},
        {"a*b/c:d<e>f?g\\h|i", "a b c d e f g h i"},
        {std::string("tab\there\x7f\x80\xff", 11), "tab?here???"},
        {"", "_"},
        {".", "_."},
        {"..", "_.."},
        {"...", "..."},
        {" .. ", " .. "},
        {std::string(300, 'x'), std::string(255, 'x')},
        {std::string(254, 'y') + "\xc3\xa9", std::string(254, 'y') + "?"},
    };
    // Every result must also pass IsValidEntryName, which ties the two functions together: what
    // one makes, the other accepts.
    for (const Case& c : cases) {
        std::string name = c.in;
        MakeEntryName(name);
        EXPECT_EQ(name, c.out);
        EXPECT_TRUE(IsValidEntryName(name.c_str()));
    }
    for (const char* bad : {"", ".", "..", "a\\b", "a/b"}) {
        EXPECT_FALSE(IsValidEntryName(bad)) << bad;
    }
    EXPECT_FALSE(IsValidEntryName(std::string(256, 'z').c_str()));
}

// Gives each test a small model: directory "a" with two files whose names differ only in case, and
// file "b" beside it. The tree lock is held for the whole test body, as entries require.
class TreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        model_.Put("a/file", false, "one");
        model_.Put("a/File", false, "two");
        model_.Put("b", false, "bee");
        ASSERT_TRUE(engine_.CreateRoot());
        engine_.LockTree();
    }
    void TearDown() override { engine_.UnlockTree(); }

    Entry* Find(const char* path) { return engine_.Find(path, 1024); }

    Model model_;
    // Declared after the model it points to, so the engine is destroyed first.
    ModelEngine engine_{&model_};
};

TEST_F(TreeTest, LookupsCompareBytesAndRememberTheLastName) {
    Entry* upper = Find("\\a\\File");
    Entry* lower = Find("\\a\\file");
    ASSERT_NE(upper, nullptr);
    ASSERT_NE(lower, nullptr);
    EXPECT_NE(upper, lower);
    EXPECT_EQ(Find("\\a\\FILE"), nullptr);
    engine_.ReleaseEntry(upper);
    engine_.ReleaseEntry(lower);

    auto* a = sorvan::CastTo<DirEntry>(engine_.Root()->GetChild("a"));
    ASSERT_NE(a, nullptr);
    // Read after GetChild on the root, which refills the root and would otherwise be counted too.
    const int fills = model_.fills;
    // The directory remembers one name at a time, so this lookup has to go through GetChild and
    // refill once; the second finds the pair just stored.
    Entry* first = a->CachedLookup("File");
    Entry* again = a->CachedLookup("File");
    EXPECT_EQ(first, again);
    EXPECT_EQ(model_.fills, fills + 1) << "the second lookup of the same name is the cached one";
    EXPECT_EQ(a->CachedLookup(""), a);
    EXPECT_EQ(a->CachedLookup("."), a);
    EXPECT_EQ(a->CachedLookup(".."), engine_.Root());
    EXPECT_EQ(engine_.Root()->CachedLookup(".."), engine_.Root());
}

// A constructor sets the parent but lists nothing, so the test can offer entries that AddChild
// must refuse. The test deletes each refused one itself, while an accepted one belongs to the
// tree.
TEST_F(TreeTest, AddChildKeepsOrderAndRefuses) {
    auto* root = static_cast<ModelDirectory*>(engine_.Root());
    root->Fill();
    auto* a = sorvan::CastTo<ListDirEntry>(root->GetChild("a"));
    ASSERT_NE(a, nullptr);
    // A child made under another directory.
    auto* stranger = new testing::ModelFile(a, &model_, {"x"});
    ::SetLastError(0);
    EXPECT_FALSE(root->AddChild(stranger, false));
    EXPECT_EQ(::GetLastError(), ERROR_INVALID_FUNCTION);
    delete stranger;
    // Names that would stand for the directory itself or its parent are never listed.
    for (const char* name : {"..", ".", ""}) {
        auto* odd = new testing::ModelFile(root, &model_, {name});
        ::SetLastError(0);
        EXPECT_FALSE(root->AddChild(odd, false)) << name;
        EXPECT_EQ(::GetLastError(), ERROR_INVALID_NAME);
        delete odd;
    }
    // A name already listed keeps its first object.
    Entry* b = root->GetChild("b");
    auto* twin = new testing::ModelFile(root, &model_, {"b"});
    EXPECT_FALSE(root->AddChild(twin, false));
    EXPECT_EQ(::GetLastError(), ERROR_ALREADY_EXISTS);
    delete twin;
    // GetChild refills the root before searching, so this also shows that a refill keeps the first
    // object.
    EXPECT_EQ(root->GetChild("b"), b);
    std::vector<std::string> names;
    for (int i = 0; i < root->ChildCount(); ++i) {
        names.push_back(root->ChildAt(i)->Name());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    // Replacing takes the old object out of the tree.
    auto* replacement = new testing::ModelFile(root, &model_, {"b"});
    EXPECT_TRUE(root->AddChild(replacement, true));
    EXPECT_EQ(root->GetChild("b"), replacement);
}

TEST_F(TreeTest, ARefillKeepsListedObjectsAndTheirContent) {
    Entry* file = Find("\\a\\file");
    ASSERT_NE(file, nullptr);
    auto* stream = sorvan::CastTo<StreamFileEntry>(file);
    char buffer[16] = {};
    // Asking for 16 bytes of a 3-byte content returns 3. The zeroed buffer supplies the terminator
    // for the comparison that follows.
    ASSERT_EQ(stream->Read(buffer, 0, 16), 3);
    EXPECT_STREQ(buffer, "one");
    // The model changes; the open file keeps the content it began with until it is closed.
    model_.Put("a/file", false, "uno!");
    model_.Put("a/new", false, "n");
    Entry* again = Find("\\a\\file");
    EXPECT_EQ(again, file) << "the refill kept the listed object";
    // Still the size of "one". The second Find took its own reference, so both must be released
    // before the stream is dropped; the next size call then makes a new stream over "uno!" and
    // gives 4.
    EXPECT_EQ(stream->GetSize(), 3);
    engine_.ReleaseEntry(again);
    engine_.ReleaseEntry(file);
    EXPECT_EQ(stream->HeldStream(), nullptr) << "closed by its last reference";
    EXPECT_EQ(stream->GetSize(), 4);
}

TEST_F(TreeTest, OpenCountsAndDeferredDeletion) {
    Entry* file = Find("\\a\\file");
    ASSERT_NE(file, nullptr);
    // Taken after Find has filled "a", so both of its files are already counted and the later
    // difference is exactly the three removed entries.
    const std::int64_t before = LiveEntryCount();
    Entry* a = file->Parent();
    EXPECT_EQ(file->OpenCount(), 1u);
    EXPECT_EQ(a->OpenCount(), 1u);
    EXPECT_EQ(engine_.Root()->OpenCount(), 1u);
    // The directory goes while the file is held: both stay (the file for its reference).
    model_.Remove("a");
    static_cast<ModelDirectory*>(engine_.Root())->Fill();
    // Only the link upward is cut; the object stays usable until its reference is released.
    EXPECT_EQ(file->Parent(), nullptr);
    EXPECT_EQ(engine_.Root()->OpenCount(), 0u) << "the held reference left with the directory";
    EXPECT_EQ(Find("\\a\\file"), nullptr);
    engine_.ReleaseEntry(file);
    EXPECT_EQ(engine_.PendingCount(), 3) << "the directory and both its files wait for the lock";
    EXPECT_EQ(LiveEntryCount(), before);
    // Unlocking is what destroys the pending entries, so file and a must not be used from here on.
    // The lock is taken again because TearDown releases it.
    engine_.UnlockTree();
    EXPECT_EQ(LiveEntryCount(), before - 3);
    engine_.LockTree();
}

TEST_F(TreeTest, RemovingTheRootMakesANewOne) {
    DirEntry* old = engine_.Root();
    engine_.RemoveEntry(old);
    ASSERT_NE(engine_.Root(), nullptr);
    EXPECT_NE(engine_.Root(), nullptr);
    // The model was not changed, so a lookup through the new root must find "b" again.
    Entry* b = Find("\\b");
    ASSERT_NE(b, nullptr);
    engine_.ReleaseEntry(b);
    EXPECT_FALSE(engine_.SetRoot(engine_.Root())) << "a root is set";
}

TEST(ResourceManagementTest, EntriesKeepTheirResources) {
    Model model;
    ModelEngine engine(&model);
    ASSERT_TRUE(engine.CreateRoot());
    EXPECT_EQ(engine.Root()->ReleaseResources(), ResourceManagement::User::kKept);
    EXPECT_EQ(engine.Root()->UserState(), ResourceManagement::User::kNotListed);
    EXPECT_EQ(ResourceManagement::FindManager(engine.Root()), nullptr);
    ResourceManagement::Manager* registry = ResourceManagement::Registry();
    registry->Touch(engine.Root());
    EXPECT_EQ(engine.Root()->UserState(), ResourceManagement::User::kNotListed) << "the head manager does nothing";
}

// Counts how often it is asked to release and gives a fixed answer, so the test can see which
// users a manager picked.
class CountingUser final : public ResourceManagement::SpecificUser<1> {
public:
    explicit CountingUser(int answer) : answer_(answer) {}
    int ReleaseResources() override {
        ++released;
        return answer_;
    }
    int released = 0;

private:
    int answer_;
};

TEST(ResourceManagementTest, AManagerReleasesTheOldestShare) {
    ResourceManagement::Manager manager(42);
    EXPECT_EQ(ResourceManagement::Registry()->Next(), &manager);
    std::vector<std::unique_ptr<CountingUser>> users;
    for (int i = 0; i < 10; ++i) {
        users.push_back(std::make_unique<CountingUser>(ResourceManagement::User::kReleased));
        manager.Touch(users.back().get());
    }
    manager.Touch(users[0].get());  // now the newest
    EXPECT_EQ(manager.Count(), 10);
    // Level 1 from 0: 20 % of 10, plus one.
    EXPECT_TRUE(manager.ReleaseForLevel(1, 0));
    // Touching users[0] again moved it to the newest end without listing it twice. The three
    // oldest are therefore users 1, 2 and 3, and 10 - 3 leaves 7.
    EXPECT_EQ(users[0]->released, 0);
    EXPECT_EQ(users[1]->released + users[2]->released + users[3]->released, 3);
    EXPECT_EQ(manager.Count(), 7);
    EXPECT_EQ(users[1]->UserState(), ResourceManagement::User::kNotListed);
    EXPECT_EQ(ResourceManagement::FindManager(users[5].get()), &manager);
    // Takes the user off the list without asking it to release, so its counter is still 0 at the
    // end.
    manager.Remove(users[5].get(), true);
    EXPECT_EQ(manager.Count(), 6);
    // This call empties the manager: the six users left, users[0] among them, are released.
    EXPECT_TRUE(manager.ReleaseForLevel(3, 0));
    EXPECT_EQ(manager.Count(), 0);
    EXPECT_EQ(users[0]->released, 1);
    EXPECT_EQ(users[5]->released, 0);
    EXPECT_FALSE(manager.ReleaseForLevel(7, 0));
}

}  // namespace
}  // namespace sorvan::Rido
