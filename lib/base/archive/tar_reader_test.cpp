/*
 * Walks archives with TarReader and compares what comes out with what went in. The archives are
 * built in memory by TarStream, put together or damaged byte by byte, or packed by GNU tar, bsdtar
 * and Python. Many tests go through WalkArchive, which reads each member before it asks for the
 * next entry, because members and reader share the archive's position, and which records names,
 * contents and how the walk ended. Others call First and Next themselves to look at offsets,
 * header bytes, the last error and the lifetime of the archive.
 */
#include "lib/base/archive/tar_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/base/archive/tar_header.h"
#include "lib/base/archive/tar_stream.h"
#include "lib/base/core/errors.h"
#include "lib/base/stream/chunker_stream.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/file_tree.h"
#include "lib/base/testing/run_tool.h"
#include "lib/base/testing/stream_bytes.h"
#include "platform/win32/error.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using testing::BytePattern;
using testing::FileTree;
using testing::RunTool;
using testing::TreeEntry;
using win32::test::TemporaryDirectory;

// A fixed time, so that the headers built here do not depend on the clock.
constexpr std::uint32_t kMtime = 1700000000;

Stream* NewData(const std::string& bytes) {
    auto* stream = new StringStream();
    // Some entries are empty on purpose, so a result of zero is accepted and just a negative one
    // fails.
    EXPECT_GE(stream->Write(bytes.data(), static_cast<std::int32_t>(bytes.size())), 0);
    return stream;
}

std::string ReadMember(Stream& member) {
    std::string bytes;
    char buffer[4096];
    for (std::int32_t got; (got = member.Read(buffer, sizeof buffer)) > 0;) {
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    // The loop stops on an error as well as at the end. The state tells the two apart, so a failed
    // read cannot pass for short data.
    EXPECT_EQ(member.ReadState(), kStreamEnd);
    return bytes;
}

// The bytes of an archive of ours: `build` adds the entries; Finish only when asked.
std::string OurArchive(const std::function<void(TarStream&)>& build, bool finish = true) {
    TarStream tar;
    build(tar);
    if (finish) {
        EXPECT_EQ(tar.Finish(), 0);
    }
    // The size is taken after Finish, so that the end blocks are counted in.
    std::string bytes(static_cast<std::size_t>(tar.Size()), '\0');
    // A short read would leave zeros at the tail of the buffer, which a tar reader takes for the
    // end of the archive; hence the check that all bytes came.
    EXPECT_EQ(tar.ReadFully(bytes.data(), static_cast<std::int32_t>(bytes.size())), tar.Size());
    return bytes;
}

// What a walk through an archive gave: each entry's name in order, the entries as a tree (names
// without "./" in front or '/' behind), and how the walk ended.
struct Walk {
    // Names exactly as the reader gave them, including "./" and a trailing '/'.
    std::vector<std::string> names;
    FileTree tree;
    bool atEnd = false;
    // The last error of a failed walk; 0 for one that reached the end.
    DWORD error = 0;
};

Walk WalkArchive(const std::string& bytes) {
    ReadOnlyMemoryStream archive(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    // Declared after the archive, so it is destroyed first and gives its reference back while the
    // archive on the stack still exists.
    TarReader reader(&archive);
    Walk walk;
    bool directory = false;
    char header[512];
    Stream* member = reader.First(header, &directory);
    // A null member with the directory flag set is a directory and the walk goes on; null with the
    // flag clear is the end or a failure. The guard keeps a reader that never stops from hanging
    // the test.
    for (int guard = 0; guard < 10000 && (member != nullptr || directory); ++guard) {
        walk.names.push_back(reader.Name());
        std::string name = reader.Name();
        // The tar tools are run on ".", so their names begin with "./". Trimming both ends makes
        // the keys equal to those of a tree read from disk.
        if (name.starts_with("./")) {
            name.erase(0, 2);
        }
        if (!name.empty() && name.back() == '/') {
            name.pop_back();
        }
        TreeEntry entry;
        entry.directory = directory;
        if (member != nullptr) {
            entry.content = ReadMember(*member);
            // The size the member announces has to agree with the bytes it delivers.
            EXPECT_EQ(static_cast<std::int64_t>(entry.content.size()), member->Size()) << name;
            ReleaseStream(member);
        }
        // The root's own entry, "./" or ".", is trimmed to an empty name or stays ".". The trees
        // compared against have no entry for the root.
        if (!name.empty() && name != ".") {
            // emplace keeps the first entry of a name, so without this check a repeated one would
            // go unnoticed.
            EXPECT_TRUE(walk.tree.emplace(name, entry).second) << "twice: " << name;
        }
        member = reader.Next(header, &directory);
    }
    walk.atEnd = reader.AtEnd();
    // The last error is read directly after the Next that failed, before another call can change
    // it.
    walk.error = walk.atEnd ? 0 : GetLastError();
    // Both ways of stopping clear the name, so a stale one cannot be taken for another entry.
    EXPECT_TRUE(reader.Name().empty());
    return walk;
}

// The archive offset at which a member's data begins, which Walk passes to the ChunkerStream it
// creates. For another kind of stream the result is -1, which equals no offset.
std::int64_t StartOf(Stream* member) {
    const ChunkerStream* window = CastTo<ChunkerStream>(member);
    return window != nullptr ? window->Start() : -1;
}

TEST(TarReaderTest, FilesLieWhereTheirHeadersSay) {
    const std::string bytes = OurArchive([](TarStream& tar) {
        tar.AddFile("ten", kMtime, NewData(BytePattern(10)));
        tar.AddFile("six", kMtime, NewData(BytePattern(600, 1)));
    });
    ReadOnlyMemoryStream archive(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    TarReader reader(&archive);
    char header[512];
    // Starts as true, so that the check below shows the reader cleared it for a file.
    bool directory = true;
    StreamPtr first(reader.First(header, &directory));
    ASSERT_TRUE(first);
    EXPECT_FALSE(directory);
    EXPECT_EQ(first->Size(), 10);
    EXPECT_EQ(StartOf(first.Get()), 512);
    EXPECT_EQ(ReadMember(*first), BytePattern(10));
    // The walk goes on from the padded end of the first member, 512 + 512 = 1024, and not from
    // where reading it left the archive: its 10 bytes end at 522.
    StreamPtr second(reader.Next(header, &directory));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Size(), 600);
    EXPECT_EQ(StartOf(second.Get()), 1536) << "the header at 1024, the data after it";
    EXPECT_EQ(std::string(header, 3), "six");
    EXPECT_EQ(ReadMember(*second), BytePattern(600, 1));
    EXPECT_EQ(reader.Next(header, &directory), nullptr);
    EXPECT_FALSE(directory);
    EXPECT_TRUE(reader.AtEnd());
    // Next zeroes the caller's header before it looks for an entry, so the bytes of "six" must not
    // linger here.
    EXPECT_EQ(std::string(header, 512), std::string(512, '\0'));
}

// An empty file is a member like any other: ending the walk there would lose every entry after it.
TEST(TarReaderTest, DirectoriesAndEmptyFilesDoNotEndTheWalk) {
    const std::string bytes = OurArchive([](TarStream& tar) {
        tar.AddFile("ten", kMtime, NewData(BytePattern(10)));
        tar.AddDirectory("dir", kMtime);
        tar.AddFile("empty", kMtime, NewData(""));
        // Walk reports an entry whose name ends in '/' as a directory unless its type is
        // contiguous.
        tar.AddFile("old_style_dir/", kMtime, NewData(""));
        tar.AddFile("six", kMtime, NewData(BytePattern(600)));
        tar.AddFile("1", kMtime, NewData("one"));
    });
    const Walk walk = WalkArchive(bytes);
    // The list keeps the trailing '/' of "old_style_dir/"; the tree below has it trimmed.
    EXPECT_EQ(walk.names, (std::vector<std::string>{"ten", "dir", "empty", "old_style_dir/", "six", "1"}));
    EXPECT_EQ(walk.tree, (FileTree{{"ten", {false, BytePattern(10)}},
                                   {"dir", {true, ""}},
                                   {"empty", {false, ""}},
                                   {"old_style_dir", {true, ""}},
                                   {"six", {false, BytePattern(600)}},
                                   {"1", {false, "one"}}}));
    EXPECT_TRUE(walk.atEnd);
}

TEST(TarReaderTest, LongNamesComeWholeWhileTheHeaderKeepsItsOwn) {
    // 60 + 1 + 89 = 150 characters, more than the 100 of the header's name field, so the whole
    // name has to come from an extension entry in front of the file's header.
    const std::string name = std::string(60, 'a') + "/" + std::string(89, 'b');
    const std::string bytes =
        OurArchive([&](TarStream& tar) { tar.AddFile(name.c_str(), kMtime, NewData("x")); });
    ReadOnlyMemoryStream archive(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    TarReader reader(&archive);
    char header[512];
    bool directory = false;
    StreamPtr member(reader.First(header, &directory));
    ASSERT_TRUE(member);
    EXPECT_EQ(reader.Name(), name);
    // The header handed out is the file's own and not that of the long-name entry. Its name field
    // is full, with no zero byte to end it.
    EXPECT_EQ(std::string(header, 100), name.substr(0, 100));
    EXPECT_EQ(ReadMember(*member), "x");
}

TEST(TarReaderTest, TruncatedArchivesFailAndUnendedOnesEnd) {
    // Headers at 0 and 1024, data at 512 (10 bytes) and 1536 (600 bytes), end blocks at 2560.
    const std::string full = OurArchive([](TarStream& tar) {
        tar.AddFile("ten", kMtime, NewData(BytePattern(10)));
        tar.AddFile("six", kMtime, NewData(BytePattern(600)));
    });
    // The long-name header lies at 0, its data at 512 and the file's own header at 1024. Cut at
    // 1024, the archive ends right after an extension entry, which is a failure although the cut
    // falls on a block boundary.
    const std::string longName =
        OurArchive([](TarStream& tar) { tar.AddFile(std::string(150, 'l').c_str(), kMtime, NewData("x")); });
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> names;
        bool atEnd;
    };
    // Whether the archive ends or fails depends on where the cut falls. No bytes at all at a
    // header's place, or a single end block, is a normal end; part of a header is a failure. With
    // the data cut at 1636, "six" is not even handed out: its data would reach 1536 + 600 = 2136,
    // and Walk compares that with the archive's size first.
    const Case cases[] = {
        {"nothing at all", "", {}, true},
        {"a first header cut short", full.substr(0, 100), {}, false},
        {"a second header cut short", full.substr(0, 1024 + 300), {"ten"}, false},
        {"data cut short", full.substr(0, 1536 + 100), {"ten"}, false},
        {"no end blocks", full.substr(0, 2560), {"ten", "six"}, true},
        {"one end block", full.substr(0, 2560 + 512), {"ten", "six"}, true},
        {"a long name without its entry", longName.substr(0, 1024), {}, false},
        {"a long name cut short", longName.substr(0, 600), {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Walk walk = WalkArchive(c.bytes);
        EXPECT_EQ(walk.names, c.names);
        EXPECT_EQ(walk.atEnd, c.atEnd);
        if (!c.atEnd) {
            EXPECT_EQ(walk.error, HE_BADFILE);
        }
    }
}

// Rewrites the checksum field of the header at `offset` with the sum the other bytes have.
void Reseal(std::string* bytes, std::size_t offset, bool asSigned) {
    const std::span<char, kTarBlockSize> header(bytes->data() + offset, kTarBlockSize);
    // Sealing first gives the field its full form; the signed case then replaces just the digits.
    SealTarHeader(header);
    if (asSigned) {
        char digits[8];
        // The sum counts the checksum field as spaces, so the digits just written do not affect
        // it. It is positive here, as the spaces alone add 256 and the one high byte takes off 23,
        // so six digits are enough.
        std::snprintf(digits, sizeof digits, "%06o", static_cast<unsigned>(TarSignedChecksum(header)));
        // Six bytes are copied, without the terminator of snprintf, so that the zero byte and the
        // space behind the digits stay.
        std::memcpy(header.data() + kTarChecksumOffset, digits, 6);
    }
}

TEST(TarReaderTest, EveryHeaderMustCarryItsChecksum) {
    const std::string good = OurArchive([](TarStream& tar) {
        tar.AddFile("ten", kMtime, NewData(BytePattern(10)));
        tar.AddFile("six", kMtime, NewData(BytePattern(600)));
    });
    struct Case {
        const char* what;
        std::function<void(std::string*)> damage;
        std::vector<std::string> names;
        DWORD error;  // 0: the walk ends normally
    };
    // The damage lands in the second header, at 1024, so "ten" has been handed out before the walk
    // meets it. Flipping the lowest bit turns an octal digit into another octal digit: the time
    // stays readable, and the checksum alone gives the change away.
    const Case cases[] = {
        {"untouched", [](std::string*) {}, {"ten", "six"}, 0},
        {"a byte of the second header's time changed",
         [](std::string* b) { (*b)[1024 + kTarMtimeOffset + 3] ^= 1; },
         {"ten"},
         HE_CRC},
        {"a checksum of no digits",
         [](std::string* b) { std::memcpy(b->data() + 1024 + kTarChecksumOffset, "xyz", 3); },
         {"ten"},
         HE_CRC},
        {"a high byte summed as signed by an old writer",
         [](std::string* b) {
             (*b)[1024 + 3] = '\xE9';
             // Byte 3 was the zero after "six", so the name grows by one byte. That byte counts as
             // 233 unsigned and as -23 signed, which puts the two sums 256 apart; the reader
             // accepts either.
             Reseal(b, 1024, true);
         },
         {"ten", "six\xE9"},
         0},
        {"the same summed as unsigned",
         [](std::string* b) {
             (*b)[1024 + 3] = '\xE9';
             // The same header with the unsigned sum, the one SealTarHeader writes.
             Reseal(b, 1024, false);
         },
         {"ten", "six\xE9"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case damages a fresh copy, so the cases do not add up.
        std::string bytes = good;
        c.damage(&bytes);
        const Walk walk = WalkArchive(bytes);
        EXPECT_EQ(walk.names, c.names);
        EXPECT_EQ(walk.atEnd, c.error == 0);
        // WalkArchive reports 0 for a normal end, so this one comparison serves both outcomes.
        EXPECT_EQ(walk.error, c.error);
    }
}

// A header alone, to be joined with other parts by hand. Its size field need not match the data
// that follows, which the pax cases make use of.
std::string HeaderBytes(char type, std::int64_t size, const std::string& name) {
    StreamPtr header(TarStream::MakeHeader(type, size, kMtime, name.c_str()));
    std::string bytes(static_cast<std::size_t>(header->Size()), '\0');
    EXPECT_EQ(header->ReadFully(bytes.data(), static_cast<std::int32_t>(bytes.size())), header->Size());
    return bytes;
}

// Fills up with zeros to a multiple of 512, as data lies in an archive: 5 bytes become 512. Empty
// data stays empty, so a pax header without records is followed directly by the next header.
std::string Padded(const std::string& data) {
    return data +
           std::string(
               static_cast<std::size_t>(TarPaddedSize(static_cast<std::int64_t>(data.size()))) - data.size(),
               '\0');
}

// One pax record, its length counting its own digits.
std::string PaxRecord(const std::string& key, const std::string& value) {
    const std::string body = " " + key + "=" + value + "\n";
    // Starts with room for one digit and grows until the number, its digits and the body agree.
    // For "path" and "renamed" the body has 14 bytes: 15 fails, as 2 + 14 is 16, and 16 holds. A
    // body of 98 bytes goes past 99 and 100 to 101, where the third digit is counted.
    std::size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) {
        ++length;
    }
    return std::to_string(length) + body;
}

// Pax extended headers: the path and size they give replace the header's; what cannot be read is
// refused.
TEST(TarReaderTest, PaxRecordsNameAndSizeTheNextEntry) {
    // A whole archive of one file with its end blocks. Put behind the tested entry, it shows that
    // the walk moved on by the right number of blocks.
    const std::string after = OurArchive([](TarStream& tar) { tar.AddFile("after", kMtime, NewData("z")); });
    // 125 characters, too long for the header's name field.
    const std::string longPath = std::string(120, 'p') + "/file";
    struct Case {
        const char* what;
        std::string records;
        // The size in the file's own header. Where it is 0, the pax size has to replace it:
        // otherwise the member would be empty and the walk would take the data block for a header.
        std::int64_t headerSize;
        std::string name;  // empty: refused
    };
    // Apart from "99", which exceeds the 10 bytes there are, the malformed records carry a correct
    // length, so that each is refused for its own defect. "11 novalue\n" is indeed 11 bytes long,
    // but has no '='; "10 path=xy" is 10 bytes long, but ends in 'y'.
    const Case cases[] = {
        {"a path", PaxRecord("path", "renamed"), 5, "renamed"},
        {"a long path", PaxRecord("path", longPath), 5, longPath},
        {"a size", PaxRecord("size", "5"), 0, "plain"},
        {"both, among other keys",
         PaxRecord("mtime", "1700000000.5") + PaxRecord("size", "5") + PaxRecord("path", "both"), 0, "both"},
        {"no records", "", 5, "plain"},
        {"a length beyond the records", "99 path=x\n", 5, ""},
        {"a record without its line end", "10 path=xy", 5, ""},
        {"a record without a key", "11 novalue\n", 5, ""},
        {"a size that is not a number", "12 size=5x5\n", 5, ""},
        {"a path that climbs", PaxRecord("path", "../x"), 5, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The parts in archive order: pax header, records, the file's header, one block of data,
        // then the archive that follows.
        const std::string bytes = HeaderBytes('x', static_cast<std::int64_t>(c.records.size()), "PaxHeader") +
                                  Padded(c.records) + HeaderBytes('0', c.headerSize, "plain") +
                                  Padded("fives") + after;
        Walk walk = WalkArchive(bytes);
        if (c.name.empty()) {
            // A refusal ends the walk before "plain" is handed out, and "after" is not reached
            // either.
            EXPECT_TRUE(walk.names.empty());
            EXPECT_EQ(walk.error, HE_BADFILE);
            continue;
        }
        EXPECT_EQ(walk.names, (std::vector<std::string>{c.name, "after"}));
        // A missing name would be inserted here with empty content, which then fails the
        // comparison.
        EXPECT_EQ(walk.tree[c.name].content, "fives");
        EXPECT_TRUE(walk.atEnd);
    }
}

TEST(TarReaderTest, AFailedWalkStaysFailedUntilFirst) {
    std::string bytes = OurArchive([](TarStream& tar) {
        tar.AddFile("ten", kMtime, NewData(BytePattern(10)));
        tar.AddFile("six", kMtime, NewData(BytePattern(600)));
    });
    // Turns "six" into "shx" without a new checksum.
    bytes[1024 + 1] ^= 1;
    ReadOnlyMemoryStream archive(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    TarReader reader(&archive);
    bool directory = false;
    StreamPtr first(reader.First(nullptr, &directory));
    ASSERT_TRUE(first);
    EXPECT_EQ(reader.Next(nullptr, &directory), nullptr);
    EXPECT_EQ(GetLastError(), HE_CRC);
    // Clears the last error, so that the next call has to set it again from the stored failure
    // instead of leaving the old value in place.
    SetLastError(0);
    EXPECT_EQ(reader.Next(nullptr, &directory), nullptr);
    EXPECT_EQ(GetLastError(), HE_CRC);
    EXPECT_FALSE(reader.AtEnd());
    // First resets both the state and the offset, so the same reader gives the first entry again
    // after a failure.
    StreamPtr again(reader.First(nullptr, &directory));
    ASSERT_TRUE(again);
    EXPECT_EQ(reader.Name(), "ten");
}

TEST(TarReaderTest, WithoutAnArchiveEveryWalkFails) {
    TarReader none(nullptr);
    // Set beforehand, to show that a failing call clears the flag too.
    bool directory = true;
    EXPECT_EQ(none.First(nullptr, &directory), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    EXPECT_FALSE(directory);
    EXPECT_FALSE(none.AtEnd());

    const std::string bytes =
        OurArchive([](TarStream& tar) { tar.AddFile("ten", kMtime, NewData("0123456789")); });
    // On the heap, because the test hands the archive's lifetime from one owner to the next: the
    // test itself, the reader, then the member.
    auto* archive = new ReadOnlyMemoryStream(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    TarReader reader(archive);
    // The reader took its own reference, so the archive lives on after this.
    ReleaseStream(archive);
    Stream* member = reader.First(nullptr, nullptr);
    ASSERT_NE(member, nullptr);
    // Only the member's reference is left now, and the read below works through it.
    reader.Release();
    EXPECT_EQ(ReadMember(*member), "0123456789") << "the member keeps the archive";
    ReleaseStream(member);
    EXPECT_EQ(reader.First(nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
}

// A tree that tar tools pack and our reader must give back whole. `ustar` marks the entries the
// plain ustar format can hold (a name it can split into prefix and name).
struct TreeFile {
    std::string path;
    bool directory;
    std::string data;
    bool ustar;
};

std::vector<TreeFile> PeerTree() {
    std::string binary;
    for (int k = 0; k < 700; ++k) {
        // The value wraps around at 256. As 7 is odd, the first 256 steps already give every byte
        // value once, zero and the line ends among them.
        binary += static_cast<char>(k * 7);
    }
    // The names sit at the limits of the formats. 96 + 4 = 100 characters just fill the name
    // field, while 101 without a '/' cannot be split. The path of 60, 60 and 29 characters splits
    // into a prefix of 121 and a name of 29. The deepest path has 200 + 1 + 200 + 1 + 110 = 512.
    // Sizes of 0, 513 and 70001 try the padding. Parent directories are listed as entries of their
    // own.
    return {
        {"empty.txt", false, "", true},
        {"small.txt", false, "0123456789", true},
        {"binary.bin", false, binary, true},
        {"big.bin", false, BytePattern(70001), true},
        {"emptydir", true, "", true},
        {"sub", true, "", true},
        {"sub/empty_too", false, "", true},
        {"sub/inner.txt", false, "inner\r\n", true},
        {std::string(96, 'n') + ".txt", false, BytePattern(100, 1), true},
        {std::string(97, 'm') + ".txt", false, "101", false},
        {std::string(60, 'a'), true, "", true},
        {std::string(60, 'a') + "/" + std::string(60, 'b'), true, "", true},
        {std::string(60, 'a') + "/" + std::string(60, 'b') + "/" + std::string(25, 'c') + ".txt", false,
         BytePattern(1500, 2), true},
        {std::string(200, 'p'), true, "", false},
        {std::string(200, 'p') + "/" + std::string(200, 'q'), true, "", false},
        {std::string(200, 'p') + "/" + std::string(200, 'q') + "/" + std::string(106, 'r') + ".txt", false,
         BytePattern(513, 3), false},
    };
}

FileTree MakeTree(const std::filesystem::path& root, bool ustarOnly) {
    FileTree tree;
    for (const TreeFile& f : PeerTree()) {
        if (ustarOnly && !f.ustar) {
            continue;
        }
        const std::string path = (root / f.path).string();
        if (f.directory) {
            std::filesystem::create_directories(path);
        } else {
            EXPECT_TRUE(testing::WriteFileBytes(path, f.data)) << path;
        }
    }
    // The expected tree is read back from disk, so it describes what the tools really pack.
    return testing::ReadTree(root, false);
}

std::string ReadArchive(const std::string& path) {
    return testing::ReadFileBytes(path);
}

TEST(TarReaderPeerTest, ArchivesOfGnuTarBsdtarAndPythonReadBackWhole) {
    TemporaryDirectory work;
    const std::string full = work / "full";
    const std::string ustar = work / "ustar";
    const FileTree fullTree = MakeTree(full, false);
    const FileTree ustarTree = MakeTree(ustar, true);
    // Parent directories are in the list as well, so the counts agree exactly; a difference means
    // the tree was not laid out as listed.
    ASSERT_EQ(fullTree.size(), PeerTree().size());
    const std::string archive = work / "peer.tar";
    struct Producer {
        const char* name;
        std::string program;
        std::vector<std::string> arguments;
        bool ustarOnly;
    };
    // Between them the formats use each source of a name that Walk knows: GNU long-name entries,
    // pax paths, and the ustar prefix and name. The ustar runs pack the smaller tree, as that
    // format cannot hold the longest names.
    const Producer producers[] = {
        {"GNU tar, gnu format", SORVAN_TAR, {"--format=gnu", "-cf", archive, "-C", full, "."}, false},
        {"GNU tar, oldgnu format", SORVAN_TAR, {"--format=oldgnu", "-cf", archive, "-C", full, "."}, false},
        {"GNU tar, pax format", SORVAN_TAR, {"--format=pax", "-cf", archive, "-C", full, "."}, false},
        {"GNU tar, ustar format", SORVAN_TAR, {"--format=ustar", "-cf", archive, "-C", ustar, "."}, true},
        {"bsdtar", SORVAN_BSDTAR, {"-cf", archive, "-C", full, "."}, false},
        {"bsdtar, ustar format", SORVAN_BSDTAR, {"--format=ustar", "-cf", archive, "-C", ustar, "."}, true},
        {"Python, gnu format", SORVAN_PYTHON3, {SORVAN_TAR_PEER, "pack", "gnu", archive, full}, false},
        {"Python, pax format", SORVAN_PYTHON3, {SORVAN_TAR_PEER, "pack", "pax", archive, full}, false},
        {"Python, ustar format", SORVAN_PYTHON3, {SORVAN_TAR_PEER, "pack", "ustar", archive, ustar}, true},
    };
    for (const Producer& p : producers) {
        SCOPED_TRACE(p.name);
        // Without this, a tool that wrote nothing could pass on the archive of the one before.
        // Removing a file that does not exist is no error.
        std::filesystem::remove(archive);
        const auto made = RunTool(p.program, p.arguments);
        ASSERT_TRUE(made.Succeeded()) << made.err;
        const Walk walk = WalkArchive(ReadArchive(archive));
        EXPECT_TRUE(walk.atEnd) << "error " << walk.error;
        EXPECT_EQ(walk.tree, p.ustarOnly ? ustarTree : fullTree);
    }
}

// Archives a server could send to make us write outside the target directory, or anything but a
// plain file or directory: the entry before the bad one is read, then the walk fails.
TEST(TarReaderPeerTest, HostileArchivesAreRefused) {
    TemporaryDirectory work;
    const std::string archive = work / "hostile.tar";
    const std::string source = work / "src";
    ASSERT_TRUE(testing::WriteFileBytes(source + "/good.txt", "fine\n"));
    // Lies beside the source directory, where "../outside.txt" leads from there.
    ASSERT_TRUE(testing::WriteFileBytes(work / "outside.txt", "evil\n"));
    std::filesystem::create_symlink("/etc", source + "/link");
    // A second name for the same file. GNU tar stores the name it meets later as a link entry,
    // which is why good.txt is packed first.
    std::filesystem::create_hard_link(source + "/good.txt", source + "/hard");
    struct Producer {
        const char* name;
        std::string program;
        std::vector<std::string> arguments;
    };
    auto python = [&](const char* kind) {
        return Producer{kind, SORVAN_PYTHON3, {SORVAN_TAR_PEER, "make", kind, archive}};
    };
    // -P makes GNU tar keep a leading '/' and ".." in member names. By default it strips them, and
    // the archive would hold nothing to refuse.
    auto gnuTar = [&](const char* name, std::string member) {
        return Producer{
            name, SORVAN_TAR, {"-P", "--format=gnu", "-cf", archive, "-C", source, "good.txt", member}};
    };
    // Bad names are stopped by IsSafeMemberName, links and other special entries by their type
    // flag. Both end as HE_BADFILE, so one expectation fits the whole list.
    const Producer producers[] = {
        python("absolute"),
        python("dotdot"),
        python("nested_dotdot"),
        python("trailing_dotdot"),
        python("long_dotdot"),
        python("pax_dotdot"),
        python("pax_sparse"),
        python("symlink"),
        python("hardlink"),
        python("device"),
        python("fifo"),
        gnuTar("GNU tar, symbolic link", "link"),
        gnuTar("GNU tar, hard link", "hard"),
        gnuTar("GNU tar, absolute name", work / "outside.txt"),
        gnuTar("GNU tar, name climbing out", "../outside.txt"),
    };
    for (const Producer& p : producers) {
        SCOPED_TRACE(p.name);
        std::filesystem::remove(archive);
        const auto made = RunTool(p.program, p.arguments);
        ASSERT_TRUE(made.Succeeded()) << made.err;
        Walk walk = WalkArchive(ReadArchive(archive));
        // The refused entry must not show up even as a name, since a caller could act on it.
        EXPECT_EQ(walk.names, std::vector<std::string>{"good.txt"});
        EXPECT_EQ(walk.tree["good.txt"].content, "fine\n");
        EXPECT_FALSE(walk.atEnd);
        EXPECT_EQ(walk.error, HE_BADFILE);
    }
}

// A GNU tar archive damaged in transit: a changed header byte, or cut short.
TEST(TarReaderPeerTest, DamagedGnuTarArchivesAreRefused) {
    TemporaryDirectory work;
    const std::string source = work / "src";
    ASSERT_TRUE(testing::WriteFileBytes(source + "/good.txt", "fine\n"));
    ASSERT_TRUE(testing::WriteFileBytes(source + "/second.bin", BytePattern(2000)));
    const std::string archive = work / "damaged.tar";
    const auto made =
        RunTool(SORVAN_TAR, {"--format=gnu", "-cf", archive, "-C", source, "good.txt", "second.bin"});
    ASSERT_TRUE(made.Succeeded()) << made.err;
    const std::string good = ReadArchive(archive);
    // good.txt takes a header and one data block, so the second header is at 1024 and its data at
    // 1536. 2000 bytes are padded to 2048, which ends at 3584. The cut at 3000 below therefore
    // falls inside the data.
    ASSERT_GE(good.size(), 3584u);
    std::string changed = good;
    // Turns the 'd' of "second.bin" into 'D'. The name is still a valid one, so nothing but the
    // checksum can notice.
    changed[1024 + 5] ^= 0x20;
    struct Case {
        const char* what;
        std::string bytes;
        DWORD error;
    };
    const Case cases[] = {
        {"a name byte changed", changed, HE_CRC},
        {"cut inside the second header", good.substr(0, 1024 + 200), HE_BADFILE},
        {"cut inside the second member's data", good.substr(0, 3000), HE_BADFILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Walk walk = WalkArchive(c.bytes);
        EXPECT_EQ(walk.names, std::vector<std::string>{"good.txt"});
        EXPECT_FALSE(walk.atEnd);
        EXPECT_EQ(walk.error, c.error);
    }
    // The undamaged archive reads to its end, which ties the failures above to the damage.
    EXPECT_TRUE(WalkArchive(good).atEnd);
}

}  // namespace
}  // namespace sorvan
