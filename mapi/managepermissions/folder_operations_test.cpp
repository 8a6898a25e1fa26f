// The folder operations over host folders and an in-memory store standing in for the provider's
// wrapper: server EntryIDs read directly, local ones asked through the provider's private folder
// interface, EntryID texts at and past their limits, another store's folder; the ribbon's
// folder; a picked text cut at a character into a narrow buffer.
#include "mapi/managepermissions/folder_operations.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mapi/managepermissions/com_calls.h"
#include "mapi/managepermissions/testing/host_folder.h"
#include "mapi/msgstore/store_interfaces.h"
#include "mapi/values/store_entry_id.h"
#include "platform/com/dispatch_object.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"

namespace sorvan {
namespace {

// Writes the high four bits of each byte first, so 0x2A becomes "2A" and the text is twice as long
// as the data: 36 bytes give 72 characters. The digits are upper case; the lower-case form is
// built separately by the table test that needs it.
std::u16string Hex(const void* data, std::size_t size) {
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string text;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

using testing::HostFolder;

// A ribbon control that knows only its context. The context pointer is borrowed, without a
// reference, so whoever builds the control must keep the context alive longer than the control.
class RibbonControl final : public com::DispatchObject<outlook::IRibbonControl> {
public:
    explicit RibbonControl(IDispatch* context) : context_(context) {}
    HRESULT get_Id(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_Context(IDispatch** context) override {
        *context = context_;
        // The caller releases the context it receives, so a reference is added for it here. A null
        // context still goes out with S_OK, which leads GetRibbonContextFolder past its null check
        // to the second query, on the control itself.
        if (context_ != nullptr) {
            context_->AddRef();
        }
        return S_OK;
    }
    HRESULT get_Tag(BSTR*) override { return E_NOTIMPL; }

private:
    // Only the ribbon interface is answered. A control without a context therefore cannot satisfy
    // the later query for IMAPIFolder either, which gives the test its failing case.
    void* Answer(REFIID riid) override {
        return riid == outlook::IID_IRibbonControl ? static_cast<outlook::IRibbonControl*>(this) : nullptr;
    }
    IDispatch* context_;
};

// The wrapper's store with local 24-byte EntryIDs; its folder "Inbox" answers the private
// interface with the provider's folder (server EntryID of owner 7, folder 42, named "Posteingang"),
// its folder "Plain" does not.
class FolderOperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = mapi::test::MemoryStore::Create(24);
        server_ = mapi::test::MemoryStore::Create(36);
        provider_ = server_->AddFolder(server_->IpmSubtree(), u"Posteingang");
        // The bytes live in a fixture member because the property value below only points at them;
        // they stay valid for the whole test.
        MakeFolderEntryId(7, 42, serverId_);
        SPropValue entryId{};
        entryId.ulPropTag = PR_ENTRYID;
        entryId.Value.bin = {sizeof serverId_, serverId_};
        ASSERT_EQ(provider_->Props().Set(entryId), S_OK);
        SPropValue name{};
        name.ulPropTag = PR_DISPLAY_NAME_W;
        name.Value.lpszW = const_cast<char16_t*>(u"Posteingang");
        ASSERT_EQ(provider_->Props().Set(name), S_OK);
        inbox_ = store_->AddFolder(store_->IpmSubtree(), u"Inbox");
        // From here a query on the local folder for the private interface reaches the server-side
        // object. The two folders have different names and entry IDs, so a result of "Posteingang"
        // or 7 and 42 proves which one was read.
        inbox_->AnswerAlso(IID_SORVAN_IMAPIFolder, static_cast<IMAPIFolder*>(provider_));
        plain_ = store_->AddFolder(store_->IpmSubtree(), u"Plain");
    }
    // Runs even when an ASSERT in SetUp fails; both stores are created before the first ASSERT, so
    // the pointers are set by then. The folder pointers are borrowed and not released here.
    void TearDown() override {
        store_->Release();
        server_->Release();
    }

    // Gives the EntryID text a host folder would report for a local folder: 24 bytes make 48
    // characters, within the length limits but not the 36 bytes of a server ID, so the code under
    // test has to go through the store.
    std::u16string LocalHex(mapi::test::MemoryFolder* folder) {
        const auto bytes = folder->EntryId();
        return Hex(bytes.data(), bytes.size());
    }

    mapi::test::MemoryStore* store_ = nullptr;
    mapi::test::MemoryStore* server_ = nullptr;
    mapi::test::MemoryFolder* provider_ = nullptr;
    mapi::test::MemoryFolder* inbox_ = nullptr;
    mapi::test::MemoryFolder* plain_ = nullptr;
    BYTE serverId_[kStoreEntryIdSize] = {};
};

TEST_F(FolderOperationsTest, ServerFolderIdsAsTable) {
    BYTE direct[kStoreEntryIdSize];
    // The owner has its top bit set, so a signed or narrowed conversion would show, and the four
    // bytes of the folder number all differ, so a changed byte order would show too.
    MakeFolderEntryId(0xFFFFFFFD, 0x01020304, direct);
    const std::u16string directHex = Hex(direct, sizeof direct);
    struct Case {
        const char* what;
        std::u16string text;
        HRESULT failure;
        int result;
        ULONG owner, folder;
    };
    // The bad rows stop at different steps. "G1" after 70 good digits keeps the valid length of
    // 72, so only the digit G is at fault. The other store's ID has the 48 characters of a local
    // one and fails only when opened. "Plain" opens but lacks the private interface, and the
    // fallback finds no 36-byte ID for it. The owner and folder columns are not compared in rows
    // whose result is 1.
    const Case cases[] = {
        {"36 bytes: the server's, read directly", directHex, S_OK, 0, 0xFFFFFFFD, 0x01020304},
        {"36 bytes in lower case", u"", S_OK, 0, 0xFFFFFFFD, 0x01020304},
        {"24 bytes: the provider's folder answers", LocalHex(inbox_), S_OK, 0, 7, 42},
        {"24 bytes without the private interface", LocalHex(plain_), S_OK, 1, 0, 0},
        {"another store's folder", u"00112233445566778899AABBCCDDEEFF0011223344556677", S_OK, 1, 0, 0},
        {"7 characters", u"0011223", S_OK, 1, 0, 0},
        {"8 characters, not the provider's", u"00112233", S_OK, 1, 0, 0},
        {"129 characters", std::u16string(129, u'0'), S_OK, 1, 0, 0},
        {"130 characters", std::u16string(130, u'0'), S_OK, 1, 0, 0},
        {"not hexadecimal", directHex.substr(0, 70) + u"G1", S_OK, 1, 0, 0},
        {"empty", u"", S_OK, 1, 0, 0},
        {"the call fails", directHex, E_FAIL, 1, 0, 0},
    };
    // Each row is copied because the table is const and the lower-case row gets its text here.
    // That row is recognised by its label, so changing the label in one place only would leave the
    // text empty and the call would return 1.
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "36 bytes in lower case") {
            for (char16_t unit : directHex) {
                // Adding 32 turns 'A' (0x41) into 'a' (0x61); decimal digits pass unchanged.
                c.text += (unit >= u'A' && unit <= u'F') ? static_cast<char16_t>(unit + 32) : unit;
            }
        }
        ComHeld<HostFolder> folder(new HostFolder(c.text, c.failure));
        // The starting values match no expected result and are not zero, so a failing call that
        // cleared or set its outputs would be caught.
        ULONG owner = 0xAAAA;
        ULONG id = 0xBBBB;
        // Four bytes more than an entry ID: size starts at 40 and must come back as 36, which
        // shows that it was set and not merely left alone.
        BYTE buffer[kStoreEntryIdSize + 4] = {};
        ULONG size = sizeof buffer;
        EXPECT_EQ(GetServerFolderIds(store_, folder.Get(), &owner, &id, buffer, &size), c.result);
        if (c.result == 0) {
            EXPECT_EQ(owner, c.owner);
            EXPECT_EQ(id, c.folder);
            EXPECT_EQ(size, kStoreEntryIdSize);
            ULONG copiedOwner = 0;
            // The owner is read back from offset 24 of the copied entry ID, so the check covers
            // the bytes handed out and not only the separate owner output.
            std::memcpy(&copiedOwner, buffer + 24, 4);
            EXPECT_EQ(copiedOwner, c.owner);
        } else {
            // Outputs are written only on success.
            EXPECT_EQ(owner, 0xAAAAu);
            EXPECT_EQ(id, 0xBBBBu);
            EXPECT_EQ(size, sizeof buffer);
        }
    }
}

// A buffer one byte too small is no error: the ids are still delivered with result 0, while the
// buffer and its size of 35 stay as they were.
TEST_F(FolderOperationsTest, EntryIdBufferOnlyWhenLargeEnough) {
    ComHeld<HostFolder> folder(new HostFolder(LocalHex(inbox_)));
    ULONG owner = 0;
    ULONG id = 0;
    BYTE small[kStoreEntryIdSize - 1] = {};
    ULONG size = sizeof small;
    EXPECT_EQ(GetServerFolderIds(store_, folder.Get(), &owner, &id, small, &size), 0);
    EXPECT_EQ(size, sizeof small);
    // Byte 24 is the telling one: with owner 7 it would hold 7 in little-endian order had the
    // entry ID been copied.
    EXPECT_EQ(small[0] | small[24], 0);
    EXPECT_EQ(GetServerFolderIds(store_, folder.Get(), &owner, &id, nullptr, nullptr), 0);
    EXPECT_EQ(owner, 7u);
    // Without a store a local EntryID cannot be opened.
    EXPECT_EQ(GetServerFolderIds(nullptr, folder.Get(), &owner, &id, nullptr, nullptr), 1);
}

TEST_F(FolderOperationsTest, ProviderFolderName) {
    BYTE direct[kStoreEntryIdSize];
    // The same ids as the provider's "Posteingang" folder. The name still comes back empty,
    // because a 36-byte EntryID is turned down by its size before the store is asked.
    MakeFolderEntryId(7, 42, direct);
    struct Case {
        const char* what;
        std::u16string text;
        std::u16string name;
    };
    const Case cases[] = {
        {"local EntryID of the provider's folder", LocalHex(inbox_), u"Posteingang"},
        {"36-byte EntryID", Hex(direct, sizeof direct), u""},
        {"folder without the private interface", LocalHex(plain_), u""},
        {"another store's folder", u"0011223344556677", u""},
        {"not hexadecimal", u"XX11223344556677", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComHeld<HostFolder> folder(new HostFolder(c.text));
        EXPECT_EQ(GetProviderFolderName(store_, folder.Get()), c.name);
    }
    ComHeld<HostFolder> folder(new HostFolder(LocalHex(inbox_)));
    EXPECT_EQ(GetProviderFolderName(nullptr, folder.Get()), u"");
}

// The server path from the subtree down: each folder on the way named as the provider's folder
// holds it; empty whenever a step cannot be told.
TEST_F(FolderOperationsTest, ProviderFolderPath) {
    // Pairs a local folder with a server-side one that supplies its name. All server-side folders
    // sit directly under the server's subtree whatever the local depth, since the climb takes
    // parents from the local folders and only names from their partners.
    const auto providerFolder = [&](mapi::test::MemoryFolder* local, const char16_t* serverName) {
        mapi::test::MemoryFolder* own = server_->AddFolder(server_->IpmSubtree(), serverName);
        SPropValue name{};
        name.ulPropTag = PR_DISPLAY_NAME_W;
        name.Value.lpszW = const_cast<char16_t*>(serverName);
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // lambda that returns one.
        EXPECT_EQ(own->Props().Set(name), S_OK);
        local->AnswerAlso(IID_SORVAN_IMAPIFolder, static_cast<IMAPIFolder*>(own));
        return local;
    };
    mapi::test::MemoryFolder* sub = providerFolder(store_->AddFolder(inbox_, u"Sub"), u"Unterordner");
    mapi::test::MemoryFolder* deeper = providerFolder(store_->AddFolder(sub, u"Deeper"), u"Tief \u00e9");
    // This folder has a provider partner but its parent "Plain" has none, so the climb collects
    // one name, fails at the next step and must drop what it has.
    mapi::test::MemoryFolder* belowPlain = providerFolder(store_->AddFolder(plain_, u"Below"), u"Darunter");
    mapi::test::MemoryFolder* outside =
        providerFolder(store_->AddFolder(store_->Root(), u"Outside"), u"Drau\u00dfen");
    BYTE direct[kStoreEntryIdSize];
    MakeFolderEntryId(7, 42, direct);
    struct Case {
        const char* what;
        std::u16string text;
        std::u16string path;
    };
    // For "Deeper" the names are collected as "Tief é", "Unterordner", "Posteingang" until the
    // parent equals the subtree, then joined in reverse. The subtree itself matches at once with
    // no names, so its path is empty as well.
    const Case cases[] = {
        {"a top folder", LocalHex(inbox_), u"Posteingang"},
        {"one level down", LocalHex(sub), u"Posteingang/Unterordner"},
        {"two levels down", LocalHex(deeper), u"Posteingang/Unterordner/Tief \u00e9"},
        {"a parent without the private interface", LocalHex(belowPlain), u""},
        {"beside the subtree, never reaching it", LocalHex(outside), u""},
        {"the subtree itself", LocalHex(store_->IpmSubtree()), u""},
        {"36-byte EntryID", Hex(direct, sizeof direct), u""},
        {"another store's folder", u"0011223344556677", u""},
        {"not hexadecimal", u"XX11223344556677", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComHeld<HostFolder> folder(new HostFolder(c.text));
        EXPECT_EQ(GetProviderFolderPath(store_, folder.Get()), c.path);
    }
    ComHeld<HostFolder> folder(new HostFolder(LocalHex(sub)));
    EXPECT_EQ(GetProviderFolderPath(nullptr, folder.Get()), u"");
    EXPECT_EQ(GetProviderFolderPath(store_, nullptr), u"");
}

TEST_F(FolderOperationsTest, RibbonContextFolderAnswers) {
    // Declared before the controls so that it is destroyed after them; they hold it without a
    // reference.
    ComHeld<HostFolder> context(new HostFolder(u"00112233"));
    ComHeld<RibbonControl> withFolder(new RibbonControl(context.Get()));
    ComHeld<RibbonControl> withoutFolder(new RibbonControl(nullptr));
    IUnknown* folder = nullptr;

    EXPECT_EQ(GetRibbonContextFolder(withFolder.Get(), &folder), S_OK);
    // The function stores the result of a query for MAPIFolder as an IUnknown pointer, so the
    // expected address is formed by the same route through that base.
    EXPECT_EQ(folder, static_cast<IUnknown*>(static_cast<outlook::MAPIFolder*>(context.Get())));
    folder->Release();

    // A control that is itself a MAPI folder.
    EXPECT_EQ(GetRibbonContextFolder(static_cast<IMAPIFolder*>(inbox_), &folder), S_OK);
    EXPECT_EQ(folder, static_cast<IUnknown*>(static_cast<IMAPIFolder*>(inbox_)));
    folder->Release();

    // Neither: the query's own error.
    EXPECT_EQ(GetRibbonContextFolder(withoutFolder.Get(), &folder), E_NOINTERFACE);
    // The variable still held the previous, already released folder before the failing call, so
    // null here shows that the output is cleared before the lookup.
    EXPECT_EQ(folder, nullptr);
    EXPECT_EQ(GetRibbonContextFolder(nullptr, &folder), E_INVALIDARG);
    EXPECT_EQ(GetRibbonContextFolder(withFolder.Get(), nullptr), E_INVALIDARG);
}

// The picked text in the thread's ANSI code page, cut before a character that would not fit.
TEST(CopyNarrowAtCharacterTest, CutsAtACharacter) {
    struct Case {
        const char* what;
        UINT codePage;
        std::u16string text;
        std::size_t size;
        std::string expected;
    };
    const std::u16string ascii254(254, u'a');
    // With 256 bytes, 255 remain for text. After 254 letters a two-byte character would need 256
    // and stays out; after 253 it ends exactly at 255 and the following "z" is dropped. The
    // surrogate pair takes four UTF-8 bytes, so 252 + 4 is also one too many and no half of it is
    // written.
    const Case cases[] = {
        {"fits", 1252, u"bob@example.org", 256, "bob@example.org"},
        {"255 single bytes fit a 256-byte buffer", 1252, std::u16string(255, u'x'), 256,
         std::string(255, 'x')},
        {"a longer single-byte text: 255 bytes", 1252, std::u16string(300, u'x'), 256, std::string(255, 'x')},
        {"UTF-8: a two-byte character at the cut stays out", CP_UTF8, ascii254 + u"\u00E9", 256,
         std::string(254, 'a')},
        {"UTF-8: a two-byte character that fits", CP_UTF8, std::u16string(253, u'a') + u"\u00E9z", 256,
         std::string(253, 'a') + "\xC3\xA9"},
        {"UTF-8: a surrogate pair is one character", CP_UTF8, std::u16string(252, u'a') + u"\U0001F600", 256,
         std::string(252, 'a')},
        {"932: a double-byte character at the cut stays out", 932, ascii254 + u"\u3042", 256,
         std::string(254, 'a')},
        {"one byte of room: only the terminator", 1252, u"abc", 1, ""},
        {"empty", 1252, u"", 256, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(mapi::SetAnsiCodePage(c.codePage));
        char buffer[256];
        // Filled with a non-zero byte so that the terminator found below must have been written by
        // the call.
        std::memset(buffer, 0x7F, sizeof buffer);
        const std::size_t written = CopyNarrowAtCharacter(c.text, buffer, c.size);
        EXPECT_EQ(written, c.expected.size());
        EXPECT_EQ(std::string(buffer, written), c.expected);
        EXPECT_EQ(buffer[written], '\0');
    }
    // Puts a fixed code page in place whichever row ran last, so the order of the rows does not
    // matter to what runs afterwards.
    ASSERT_TRUE(mapi::SetAnsiCodePage(1252));
}

}  // namespace
}  // namespace sorvan
