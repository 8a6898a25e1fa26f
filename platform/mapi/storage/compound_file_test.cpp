/*
 * Drives the storage code through IStorage and IStream as a client would, then lets another
 * program judge the bytes. Test files come from libgsf's command line tool or from a Python writer
 * that can also spoil them; after a root Commit, the backing stream's content goes to olefile,
 * whose one-line listing is compared with expected tokens. The fixture holds what the tests share:
 * a temporary directory, the large stream content and the file makers. Interfaces are released by
 * hand, and a backing stream is kept past its root storage so that the committed bytes can still
 * be read. The refusal tests compare result codes instead, and the random one goes straight to
 * CheckCompoundFile.
 */
#include "platform/mapi/storage/compound_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "platform/mapi/com_streams.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/testing/memory_stream.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/testing/temp_directory.h"

namespace {

using mapi::test::ContentOf;
using mapi::test::MemoryStreamOf;
using sorvan::testing::PeerHex;
using sorvan::testing::RunPythonPeer;

// A file that can't be opened gives an empty string rather than an error, so a failed tool run
// shows up later as a file that does not open.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    // The stream's destructor flushes and closes the file on return, so the tool or Python process
    // started next reads it whole.
    out << bytes;
}

const OLECHAR* W(const char16_t* text) {
    return reinterpret_cast<const OLECHAR*>(text);
}

// What olefile sees in `bytes`.
std::string OlefileListing(const win32::test::TemporaryDirectory& dir, const std::string& bytes) {
    // One fixed name, overwritten by each call; the path is the peer's whole request and must end
    // in a newline.
    const std::string path = dir / "check.ole";
    WriteFile(path, bytes);
    const std::vector<std::string> lines = RunPythonPeer(SORVAN_PYTHON3, SORVAN_OLE_PEER, path + "\n");
    return lines.empty() ? "no answer" : lines[0];
}

// One element of the listing, with names and content in hex so that blanks and control characters
// can't break the space-separated line: Token("F", "x", "x") is F:78:78 and Token("S", "x") is
// S:78. Content given for a storage is ignored.
std::string Token(const char* kind, const std::string& path, const std::string& content = "") {
    std::string token = std::string(kind) + ":" + PeerHex(path);
    if (kind[0] == 'F') {
        token += ":" + PeerHex(content);
    }
    return token;
}

class CompoundFileTest : public ::testing::Test {
protected:
    // A file made by libgsf's own tool from a folder tree: One, Sub/Big, Sub/Deeper/Tiny.
    std::string MadeByGsf() {
        const std::string src = dir_ / "src";
        std::filesystem::create_directories(src + "/Sub/Deeper");
        WriteFile(src + "/One", "hello");
        WriteFile(src + "/Sub/Big", big_);
        WriteFile(src + "/Sub/Deeper/Tiny", "x");
        const std::string out = dir_ / "made.ole";
        // The cd makes One and Sub relative names, so they become elements directly under the root
        // instead of a chain of storages for the temporary path.
        const std::string command = "cd '" + src + "' && gsf createole '" + out + "' One Sub > /dev/null 2>&1";
        // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value;
        // the test goes on with whatever ReadFile finds.
        EXPECT_EQ(std::system(command.c_str()), 0) << "libgsf-bin's gsf is needed";
        return ReadFile(out);
    }

    // A file of the tests' own writer: One, Sub/Big, Sub/Deeper/Tiny, spoiled by `damage` (or none).
    std::string MadeByOwnWriter(const std::string& damage = "") {
        // A null content marks a storage, and each storage is listed before what lies in it. Two
        // has 100 bytes, under the format's usual 4096-byte limit, and so belongs in the mini
        // stream, while Big goes into sectors of its own.
        std::string request = "{\"entries\": [[\"One\", \"" + PeerHex(std::string("hello")) +
                           "\"], [\"Sub\", null], [\"Sub/Big\", \"" + PeerHex(big_) +
                           "\"], [\"Sub/Deeper\", null], [\"Sub/Deeper/Tiny\", \"78\"], [\"Two\", \"" +
                           PeerHex(std::string(100, 't')) + "\"]]";
        if (!damage.empty()) {
            request += ", \"damage\": \"" + damage + "\"";
        }
        const std::vector<std::string> lines = RunPythonPeer(SORVAN_PYTHON3, SORVAN_OLE_WRITER, request + "}\n");
        // No answer gives empty bytes, which the opening refuses with STG_E_INVALIDHEADER, so a
        // failed writer can't pass for a spoiled file.
        return lines.empty() ? "" : sorvan::testing::PeerUnhex(lines[0]);
    }

    // Opens, reads and releases in one step, so callers hold no stream afterwards. A failed open
    // is recorded and yields an empty string, which the caller's comparison then reports too.
    std::string ReadStream(IStorage* storage, const char16_t* name) {
        IStream* stream = nullptr;
        EXPECT_EQ(storage->OpenStream(W(name), nullptr, STGM_READ, 0, &stream), S_OK);
        if (stream == nullptr) {
            return "";
        }
        const std::string bytes = ContentOf(stream);
        stream->Release();
        return bytes;
    }

    win32::test::TemporaryDirectory dir_;
    // Long enough to leave the mini stream (6000 is over 4096) and to need a chain of several
    // sectors: 12 of them at 512 bytes each.
    std::string big_ = std::string(6000, 'b');
};

// The whole round trip: nested storages are read, each kind of change is made at some depth, and
// one Commit of the root must carry them all.
TEST_F(CompoundFileTest, FileMadeElsewhereOpensChangesCommitsAndOlefileReadsItWhole) {
    IStream* backing = MemoryStreamOf(MadeByGsf());
    IStorage* root = nullptr;
    ASSERT_EQ(HrIStorageFromStream(backing, &IID_IStorage, STGSTRM_MODIFY, &root), S_OK);
    EXPECT_EQ(ReadStream(root, u"One"), "hello");
    IStorage* sub = nullptr;
    ASSERT_EQ(root->OpenStorage(W(u"sub"), nullptr, STGM_READWRITE, nullptr, 0, &sub), S_OK);  // any case
    EXPECT_EQ(ReadStream(sub, u"Big"), big_);
    IStorage* deeper = nullptr;
    ASSERT_EQ(sub->OpenStorage(W(u"Deeper"), nullptr, STGM_READWRITE, nullptr, 0, &deeper), S_OK);
    EXPECT_EQ(ReadStream(deeper, u"Tiny"), "x");

    // Changes: a stream rewritten, one added below, one removed, the class set.
    IStream* one = nullptr;
    ASSERT_EQ(root->OpenStream(W(u"One"), nullptr, STGM_READWRITE, 0, &one), S_OK);
    ULONG written = 0;
    // Written from position 0, the 6 bytes replace the 5 of "hello" and lengthen the stream by
    // one, so both overwriting and growth must reach the file.
    ASSERT_EQ(one->Write("HELLO!", 6, &written), S_OK);
    one->Release();
    IStream* added = nullptr;
    ASSERT_EQ(deeper->CreateStream(W(u"Added"), STGM_READWRITE, 0, 0, &added), S_OK);
    ASSERT_EQ(added->Write("new data", 8, &written), S_OK);
    added->Release();
    // Differs from the existing name only in case and must collide with it. The pointer was
    // released above and is not used again, whatever this call leaves in it.
    EXPECT_EQ(deeper->CreateStream(W(u"added"), STGM_READWRITE, 0, 0, &added), STG_E_FILEALREADYEXISTS);
    EXPECT_EQ(sub->DestroyElement(W(u"Big")), S_OK);
    const CLSID clsid = MakeOleGuid(0x00020D0B);
    EXPECT_EQ(root->SetClass(clsid), S_OK);
    // The storages below are still open and never committed themselves; their changes are already
    // in the shared tree, which this call writes out.
    EXPECT_EQ(root->Commit(0), S_OK);
    deeper->Release();
    sub->Release();
    root->Release();

    const std::string written_file = ContentOf(backing);
    backing->Release();
    // The listing names a storage before its contents. Added stands beside the untouched Tiny, Big
    // is gone, and the last token is the class set on the root.
    const std::string expected = "ok " + Token("F", "One", "HELLO!") + " " + Token("S", "Sub") + " " +
                                 Token("S", "Sub/Deeper") + " " + Token("F", "Sub/Deeper/Added", "new data") + " " +
                                 Token("F", "Sub/Deeper/Tiny", "x") + " C:00020D0B-0000-0000-C000-000000000046";
    EXPECT_EQ(OlefileListing(dir_, written_file), expected);
}

TEST_F(CompoundFileTest, NewFileInAnEmptyStreamAndAtTheCurrentPosition) {
    // Created in an empty stream.
    IStream* empty = MemoryStreamOf("");
    IStorage* root = nullptr;
    // The stream holds no header to read, so STGSTRM_CREATE is what makes this open succeed;
    // without it empty bytes are refused as an invalid header.
    ASSERT_EQ(HrIStorageFromStream(empty, nullptr, STGSTRM_CREATE | STGSTRM_MODIFY, &root), S_OK);
    IStorage* inner = nullptr;
    ASSERT_EQ(root->CreateStorage(W(u"Inner"), STGM_READWRITE, 0, 0, &inner), S_OK);
    IStream* data = nullptr;
    // The name begins with the control character 1, as names of OLE streams often do, so names
    // must survive a commit even when they are not printable.
    ASSERT_EQ(inner->CreateStream(W(u"\x0001" u"Ole10Native"), STGM_READWRITE, 0, 0, &data), S_OK);
    // 5000 bytes, again over the 4096-byte limit, so the new file needs ordinary sectors as well.
    const std::string payload(5000, '\x7f');
    ULONG written = 0;
    ASSERT_EQ(data->Write(payload.data(), static_cast<ULONG>(payload.size()), &written), S_OK);
    data->Release();
    inner->Release();
    ASSERT_EQ(root->Commit(0), S_OK);
    root->Release();
    const std::string file = ContentOf(empty);
    empty->Release();
    // C:- at the end stands for a root without a class, as SetClass was not called.
    EXPECT_EQ(OlefileListing(dir_, file), "ok " + Token("S", "Inner") + " " +
                                              Token("F", "Inner/\x01Ole10Native", payload) + " C:-");

    // The same file behind 3 bytes, opened at the stream's position: the prefix stays.
    IStream* prefixed = MemoryStreamOf("XYZ" + file);
    LARGE_INTEGER three{};
    three.QuadPart = 3;
    // STGSTRM_CURRENT takes the stream's position as the start of the file, so the seek must come
    // before the opening.
    ASSERT_EQ(prefixed->Seek(three, STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(HrIStorageFromStream(prefixed, nullptr, STGSTRM_CURRENT | STGSTRM_MODIFY, &root), S_OK);
    ASSERT_EQ(root->RenameElement(W(u"Inner"), W(u"Renamed")), S_OK);
    ASSERT_EQ(root->Commit(0), S_OK);
    root->Release();
    const std::string after = ContentOf(prefixed);
    prefixed->Release();
    ASSERT_EQ(after.substr(0, 3), "XYZ");
    // Cut at 3 because the format counts its sectors from the start of the file, not of the
    // stream. The payload under the new name shows that a renamed storage keeps its contents.
    EXPECT_EQ(OlefileListing(dir_, after.substr(3)), "ok " + Token("S", "Renamed") + " " +
                                                         Token("F", "Renamed/\x01Ole10Native", payload) + " C:-");
}

// CopyTo and MoveElementTo between two files: a read-only file of another writer copied whole but
// for the excluded names, then elements moved and copied inside the new file, which reopens with
// them.
TEST_F(CompoundFileTest, CopyToAndMoveElementToBetweenFiles) {
    IStream* sourceBytes = MemoryStreamOf(MadeByOwnWriter());
    IStorage* source = nullptr;
    // STGSTRM_RESET without STGSTRM_MODIFY opens the source for reading only, which is enough for
    // CopyTo.
    ASSERT_EQ(HrIStorageFromStream(sourceBytes, nullptr, STGSTRM_RESET, &source), S_OK);
    IStream* targetBytes = MemoryStreamOf("");
    IStorage* target = nullptr;
    ASSERT_EQ(HrIStorageFromStream(targetBytes, nullptr, STGSTRM_CREATE | STGSTRM_MODIFY, &target), S_OK);

    // The name list ends with a null pointer, not a count. The cast is there because the parameter
    // takes non-const strings, while W gives const ones.
    OLECHAR* skipped[] = {const_cast<OLECHAR*>(W(u"two")), nullptr};  // any case
    EXPECT_EQ(source->CopyTo(0, nullptr, nullptr, nullptr), STG_E_INVALIDPOINTER);
    ASSERT_EQ(source->CopyTo(0, nullptr, skipped, target), S_OK);
    IStorage* sub = nullptr;
    // Stays open through the moves below, where it serves as the destination of the first one.
    ASSERT_EQ(target->OpenStorage(W(u"Sub"), nullptr, STGM_READWRITE, nullptr, 0, &sub), S_OK);
    EXPECT_EQ(ReadStream(target, u"One"), "hello");
    EXPECT_EQ(ReadStream(sub, u"Big"), big_);
    IStream* missing = nullptr;
    EXPECT_EQ(target->OpenStream(W(u"Two"), nullptr, STGM_READ, 0, &missing), STG_E_FILENOTFOUND);

    // Streams only: the storages stay behind.
    IStream* onlyBytes = MemoryStreamOf("");
    IStorage* only = nullptr;
    ASSERT_EQ(HrIStorageFromStream(onlyBytes, nullptr, STGSTRM_CREATE | STGSTRM_MODIFY, &only), S_OK);
    // The same source with an interface excluded and no names: Two, skipped by name in the first
    // copy, has to arrive this time.
    const IID noStorages[] = {IID_IStorage};
    ASSERT_EQ(source->CopyTo(1, noStorages, nullptr, only), S_OK);
    EXPECT_EQ(ReadStream(only, u"Two"), std::string(100, 't'));
    IStorage* absent = nullptr;
    EXPECT_EQ(only->OpenStorage(W(u"Sub"), nullptr, STGM_READ, nullptr, 0, &absent), STG_E_FILENOTFOUND);
    only->Release();
    onlyBytes->Release();

    // Moved into the subfolder; a storage copied beside itself, whole.
    ASSERT_EQ(target->MoveElementTo(W(u"One"), sub, W(u"Moved"), STGMOVE_MOVE), S_OK);
    // Source and destination are the same storage here, so the new name is what keeps the copy
    // apart from the original.
    ASSERT_EQ(target->MoveElementTo(W(u"Sub"), target, W(u"Copy"), STGMOVE_COPY), S_OK);
    // 7 is neither STGMOVE_MOVE nor STGMOVE_COPY.
    EXPECT_EQ(target->MoveElementTo(W(u"Sub"), target, W(u"Bad"), 7), STG_E_INVALIDFLAG);
    EXPECT_EQ(target->OpenStream(W(u"One"), nullptr, STGM_READ, 0, &missing), STG_E_FILENOTFOUND);
    sub->Release();
    ASSERT_EQ(target->Commit(0), S_OK);
    target->Release();
    source->Release();
    sourceBytes->Release();

    const std::string file = ContentOf(targetBytes);
    targetBytes->Release();
    // A fresh stream over the committed bytes, so what is read below comes from the file and not
    // from the tree that wrote it.
    IStream* reopened = MemoryStreamOf(file);
    IStorage* again = nullptr;
    ASSERT_EQ(HrIStorageFromStream(reopened, nullptr, STGSTRM_RESET, &again), S_OK);
    IStorage* copy = nullptr;
    ASSERT_EQ(again->OpenStorage(W(u"Copy"), nullptr, STGM_READ, nullptr, 0, &copy), S_OK);
    EXPECT_EQ(ReadStream(copy, u"Moved"), "hello");
    EXPECT_EQ(ReadStream(copy, u"Big"), big_);
    IStorage* deeper = nullptr;
    ASSERT_EQ(copy->OpenStorage(W(u"Deeper"), nullptr, STGM_READ, nullptr, 0, &deeper), S_OK);
    EXPECT_EQ(ReadStream(deeper, u"Tiny"), "x");
    deeper->Release();
    copy->Release();
    again->Release();
    reopened->Release();
}

TEST_F(CompoundFileTest, ReadOnlyStorageRefusesChanges) {
    IStream* backing = MemoryStreamOf(MadeByGsf());
    IStorage* root = nullptr;
    ASSERT_EQ(HrIStorageFromStream(backing, nullptr, STGSTRM_RESET, &root), S_OK);
    IStream* stream = nullptr;
    // An acceptable name on a read-only storage gets as far as the access check; compare the
    // overlong name below.
    EXPECT_EQ(root->CreateStream(W(u"New"), STGM_READWRITE, 0, 0, &stream), STG_E_ACCESSDENIED);
    EXPECT_EQ(root->DestroyElement(W(u"One")), STG_E_ACCESSDENIED);
    EXPECT_EQ(root->Commit(0), STG_E_ACCESSDENIED);
    EXPECT_EQ(root->OpenStream(W(u"Missing"), nullptr, STGM_READ, 0, &stream), STG_E_FILENOTFOUND);
    // The name has 35 characters, over the limit of 31. The storage is read-only too, yet the
    // answer is STG_E_INVALIDNAME, so the name is checked before the access.
    EXPECT_EQ(root->CreateStream(W(u"a-name-longer-than-thirty-one-chars"), 0, 0, 0, &stream), STG_E_INVALIDNAME);
    IEnumSTATSTG* elements = nullptr;
    ASSERT_EQ(root->EnumElements(0, nullptr, 0, &elements), S_OK);
    STATSTG stat[3] = {};
    ULONG fetched = 0;
    // Three are asked for and the root has two elements: S_FALSE says that fewer came, and fetched
    // says how many entries of stat are filled.
    EXPECT_EQ(elements->Next(3, stat, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(stat[0].pwcsName)), u"One");
    EXPECT_EQ(stat[0].type, STGTY_STREAM);
    EXPECT_EQ(stat[0].cbSize.QuadPart, 5u);
    EXPECT_EQ(stat[1].type, STGTY_STORAGE);
    // Each name is a block of its own that the caller frees; the third entry was not filled and
    // has none.
    MAPIFreeBuffer(stat[0].pwcsName);
    MAPIFreeBuffer(stat[1].pwcsName);
    elements->Release();
    root->Release();
    backing->Release();
}

TEST_F(CompoundFileTest, FileOfAnotherWriterOpensWithItsMiniStreamAndCommits) {
    IStream* backing = MemoryStreamOf(MadeByOwnWriter());
    IStorage* root = nullptr;
    ASSERT_EQ(HrIStorageFromStream(backing, nullptr, STGSTRM_MODIFY, &root), S_OK);
    EXPECT_EQ(ReadStream(root, u"One"), "hello");
    // At the usual 64 bytes a mini sector, 100 bytes take two of them, 64 and 36, so the read has
    // to follow the mini FAT.
    EXPECT_EQ(ReadStream(root, u"Two"), std::string(100, 't'));
    IStorage* sub = nullptr;
    ASSERT_EQ(root->OpenStorage(W(u"Sub"), nullptr, STGM_READWRITE, nullptr, 0, &sub), S_OK);
    EXPECT_EQ(ReadStream(sub, u"Big"), big_);
    IStorage* deeper = nullptr;
    ASSERT_EQ(sub->OpenStorage(W(u"Deeper"), nullptr, STGM_READWRITE, nullptr, 0, &deeper), S_OK);
    EXPECT_EQ(ReadStream(deeper, u"Tiny"), "x");
    // Removing Two before the commit shows that a file laid out by another writer can be written
    // back with an element less and the rest unharmed.
    EXPECT_EQ(root->DestroyElement(W(u"Two")), S_OK);
    ASSERT_EQ(root->Commit(0), S_OK);
    deeper->Release();
    sub->Release();
    root->Release();
    const std::string file = ContentOf(backing);
    backing->Release();
    EXPECT_EQ(OlefileListing(dir_, file), "ok " + Token("F", "One", "hello") + " " + Token("S", "Sub") + " " +
                                              Token("F", "Sub/Big", big_) + " " + Token("S", "Sub/Deeper") + " " +
                                              Token("F", "Sub/Deeper/Tiny", "x") + " C:-");
}

// Cycles, chains past the end and absurd sizes: refused, never a hang or an over-read.
TEST_F(CompoundFileTest, SpoiledChainsAndTreesAreCorrupt) {
    for (const char* damage : {"fat_cycle", "chain_past_end", "dir_cycle", "child_loop", "absurd_size",
                               "minifat_cycle"}) {
        SCOPED_TRACE(damage);
        const std::string file = MadeByOwnWriter(damage);
        // More than a 512-byte header came back, so the writer did answer and the refusal below is
        // about the damage.
        ASSERT_GT(file.size(), 512u);
        IStream* backing = MemoryStreamOf(file);
        // A marker that is not null, so the check after the call proves that a failed opening
        // clears the pointer.
        IStorage* root = reinterpret_cast<IStorage*>(1);
        EXPECT_EQ(HrIStorageFromStream(backing, nullptr, STGSTRM_MODIFY, &root), STG_E_DOCFILECORRUPT);
        EXPECT_EQ(root, nullptr);
        backing->Release();
    }
}

TEST_F(CompoundFileTest, DamagedFilesAreRefusedWithTheirCodes) {
    const std::string good = MadeByGsf();
    struct Case {
        const char* what;
        std::string bytes;
        HRESULT expected;
    };
    std::string badOrder = good;
    // Offset 28 holds the byte order mark, FE FF in a valid file; clearing its first byte spoils
    // it.
    badOrder[28] = 0x00;
    std::string badSector = good;
    // Offset 30 holds the sector size as a power of two. 0x0A would mean 1024 bytes, while the
    // format knows 512 (9) and 4096 (12).
    badSector[30] = 0x0A;
    // The header stays whole and only what it points to is cut off, which is why corruption is
    // expected here and not an invalid header.
    std::string truncated = good.substr(0, 1024);
    std::string noDirectory = good;
    // The first directory sector far past the end.
    noDirectory[48] = '\xF0';
    noDirectory[49] = '\xFF';
    noDirectory[50] = '\xFF';
    noDirectory[51] = '\x0F';
    // The text case is 600 bytes, longer than a 512-byte header, so it is refused for its missing
    // signature and not for its length.
    const Case cases[] = {
        {"empty", "", STG_E_INVALIDHEADER},
        {"text", std::string(600, 'a'), STG_E_INVALIDHEADER},
        {"header only", good.substr(0, 100), STG_E_INVALIDHEADER},
        {"byte order", badOrder, STG_E_INVALIDHEADER},
        {"sector size", badSector, STG_E_INVALIDHEADER},
        {"truncated", truncated, STG_E_DOCFILECORRUPT},
        {"directory past the end", noDirectory, STG_E_DOCFILECORRUPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IStream* backing = MemoryStreamOf(c.bytes);
        IStorage* root = reinterpret_cast<IStorage*>(1);
        EXPECT_EQ(HrIStorageFromStream(backing, nullptr, STGSTRM_MODIFY, &root), c.expected);
        EXPECT_EQ(root, nullptr);
        backing->Release();
    }
}

// Damage at random places of a real file: every opening ends, and with S_OK or one of the two
// codes (the sanitizers watch the reads).
TEST_F(CompoundFileTest, RandomDamageNeverEscapesTheTwoCodes) {
    const std::string good = MadeByGsf();
    // A fixed seed, and mt19937 gives the same numbers with any standard library, so the seed and
    // round in a failure message are enough to repeat it.
    const unsigned seed = 20261212;
    std::mt19937 random(seed);
    for (int round = 0; round < 400; ++round) {
        std::string bytes = good;
        // One to eight bytes change in each round. Places may repeat and a byte may get its old
        // value back, so S_OK is an allowed result.
        const int changes = 1 + static_cast<int>(random() % 8);
        for (int k = 0; k < changes; ++k) {
            bytes[random() % bytes.size()] = static_cast<char>(random());
        }
        const HRESULT result = mapi::storage::CheckCompoundFile(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                                bytes.size());
        ASSERT_TRUE(result == S_OK || result == STG_E_DOCFILECORRUPT || result == STG_E_INVALIDHEADER)
            << "seed " << seed << " round " << round << ": " << std::hex << result;
    }
}

}  // namespace
