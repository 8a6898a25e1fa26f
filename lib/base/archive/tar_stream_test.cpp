/*
 * Builds archives with TarStream and checks them from three sides: the exact bytes of headers,
 * data and padding, what TarReader finds in them, and what Python's tarfile, GNU tar and bsdtar
 * make of them. Small helpers supply member data and drain an archive through reads of varying
 * size, so that block boundaries fall inside reads as well as between them. Streams with scripted
 * sizes stand for data that cannot tell its length, breaks its promise or is too large to hold in
 * memory. The order is the one the class asks for: add the entries, Finish where the end blocks
 * matter, then read.
 */
#include "lib/base/archive/tar_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/archive/tar_header.h"
#include "lib/base/archive/tar_reader.h"
#include "lib/base/codec/md5.h"
#include "lib/base/codec/md5_digest.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/file_tree.h"
#include "lib/base/testing/python_peer.h"
#include "lib/base/testing/run_tool.h"
#include "lib/base/testing/scripted_stream.h"
#include "lib/base/testing/stream_bytes.h"
#include "platform/win32/error.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using testing::BytePattern;
using testing::FileTree;
using testing::PeerHex;
using testing::PeerUnhex;
using testing::RunTool;
using testing::ScriptedStream;
using testing::TreeEntry;
using win32::test::TemporaryDirectory;

constexpr std::uint32_t kMtime = 1700000000;

// The caller gets the only reference, meant to be handed straight to AddFile, which takes it over
// even when it refuses the entry. The check is an EXPECT because gtest's ASSERT macros can only be
// used in functions returning void.
Stream* NewData(const std::string& bytes) {
    auto* stream = new StringStream();
    EXPECT_GE(stream->Write(bytes.data(), static_cast<std::int32_t>(bytes.size())), 0);
    return stream;
}

// Reads the whole stream, each Read asking for 1 to 5000 bytes.
std::string ReadAll(Stream& stream, std::mt19937& rng) {
    std::string all;
    std::vector<char> buffer(5000);
    // Every pass that continues has added at least one byte, so the bound only stops a stream that
    // never reports its end; without it such a stream would hang the test.
    for (int guard = 0; guard < 1000000; ++guard) {
        // The remainder is 0 to 4999, so the request is never 0, which Read would answer with 0 as
        // if the archive had ended.
        const auto ask = static_cast<std::int32_t>(1 + rng() % buffer.size());
        const std::int32_t got = stream.Read(buffer.data(), ask);
        // Zero is the normal end and a negative result a failure. Either way the bytes collected
        // so far are returned, so the caller's own comparisons still run after a failed read.
        if (got <= 0) {
            EXPECT_EQ(got, 0) << "the archive failed to read: " << GetLastError();
            return all;
        }
        all.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ADD_FAILURE() << "the archive does not end";
    return all;
}

// The fixed seed repeats the same sequence of read sizes for each call, so a failure can be
// reproduced.
std::string ReadAll(Stream& stream) {
    std::mt19937 rng(7);
    return ReadAll(stream, rng);
}

// Works by length and keeps zero bytes, so terminators are part of what is compared. The expected
// strings therefore need an explicit length too: built from a bare literal they would stop at the
// first zero.
std::string Field(const std::string& block, std::size_t offset, std::size_t size) {
    return block.substr(offset, size);
}

// Python's tarfile reading one header block: kind, name, size, mtime and checksum.
std::string PythonHeader(const std::string& block) {
    // The block goes over as hex because it contains zero bytes, which a command-line argument
    // cannot carry.
    const auto result = RunTool(SORVAN_PYTHON3, {SORVAN_TAR_PEER, "header", PeerHex(block)});
    EXPECT_TRUE(result.Succeeded()) << result.err;
    return result.out;
}

TEST(TarStreamTest, TenByteFileReadsAsHeaderDataPaddingAndEndBlocks) {
    TarStream tar;
    ASSERT_EQ(tar.AddFile("a.txt", kMtime, NewData("0123456789")), 0);
    ASSERT_EQ(tar.Finish(), 0);
    // One header block, one block for the ten bytes and their padding, and two end blocks: 512 +
    // 512 + 1024 = 2048. The size is known before anything is read.
    EXPECT_EQ(tar.Size(), 2048);
    const std::string archive = ReadAll(tar);
    ASSERT_EQ(archive.size(), 2048u);
    const std::string header = archive.substr(0, 512);
    EXPECT_EQ(Field(header, kTarNameOffset, 6), std::string("a.txt\0", 6));
    EXPECT_EQ(Field(header, kTarModeOffset, 8), std::string("0000666\0", 8));
    // The user and group ids are adjacent fields of 8 bytes, checked in one go. The literal is
    // split because an octal escape takes up to three digits: joined, the \0 would swallow the
    // first two zeros of the second id.
    EXPECT_EQ(Field(header, kTarUidOffset, 16), std::string("0000000\0"
                                                            "0000000\0",
                                                            16));
    // The size is in octal: 10 is 1 * 8 + 2, hence 12 after the leading zeros.
    EXPECT_EQ(Field(header, kTarSizeOffset, 12), std::string("00000000012\0", 12));
    // 1700000000 is 14524770400 in octal, which takes all eleven digits in front of the
    // terminator.
    EXPECT_EQ(Field(header, kTarMtimeOffset, 12), std::string("14524770400\0", 12));
    EXPECT_EQ(header[kTarTypeOffset], '0');
    EXPECT_EQ(Field(header, kTarMagicOffset, 8), std::string("ustar  \0", 8));
    EXPECT_EQ(Field(header, kTarUnameOffset, 7), std::string("sorvan\0", 7));
    EXPECT_EQ(Field(header, kTarGnameOffset, 7), std::string("sorvan\0", 7));
    EXPECT_EQ(archive.substr(512, 10), "0123456789");
    // From byte 522 there are 1526 zeros: 502 to fill the data block and 1024 for the end blocks.
    EXPECT_EQ(archive.substr(522), std::string(2048 - 522, '\0'));

    StringStream copy;
    EXPECT_GE(copy.Write(archive.data(), static_cast<std::int32_t>(archive.size())), 0);
    TarReader reader(&copy);
    bool directory = true;
    StreamPtr member(reader.First(nullptr, &directory));
    ASSERT_TRUE(member);
    EXPECT_EQ(member->Size(), 10);
    EXPECT_EQ(reader.Name(), "a.txt");
    // A null member is checked together with AtEnd, so that the reader is known to have stopped at
    // the archive's end.
    EXPECT_EQ(reader.Next(nullptr, &directory), nullptr);
    EXPECT_TRUE(reader.AtEnd());
}

TEST(TarStreamTest, DataIsPaddedToWholeBlocksOnly) {
    struct Case {
        std::int64_t size;
        std::size_t members;  // header, data, padding
        std::int64_t total;
    };
    // Finish is not called here, so the totals hold no end blocks. An empty file is a header
    // alone, since AddFile returns before adding data; 512 bytes need no padding stream; 513 bytes
    // get 511 zeros and come to 512 + 1024 = 1536.
    const Case cases[] = {{0, 1, 512}, {1, 3, 1024}, {511, 3, 1024}, {512, 2, 1024}, {513, 3, 1536}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        TarStream tar;
        const std::string data = BytePattern(static_cast<std::size_t>(c.size));
        ASSERT_EQ(tar.AddFile("f", kMtime, NewData(data)), 0);
        EXPECT_EQ(tar.MemberCount(), c.members);
        EXPECT_EQ(tar.Size(), c.total);
        const std::string archive = ReadAll(tar);
        // For the empty file the offset equals the archive's length, which substr accepts and
        // answers with an empty string.
        EXPECT_EQ(archive.substr(512, data.size()), data);
        EXPECT_EQ(archive.substr(512 + data.size()), std::string(archive.size() - 512 - data.size(), '\0'));
    }
}

// Headers as Python's tarfile reads them, and our checksum as its definition gives it.
TEST(TarStreamTest, HeadersReadBackInPythonsTarfile) {
    struct Case {
        char type;
        std::int64_t size;
        std::string name;
        std::string expected;  // kind, name (hex), size, mtime
    };
    const std::string name100(100, 'n');
    const Case cases[] = {
        {'0', 0, "empty", "f " + PeerHex("empty") + " 0 1700000000"},
        {'0', 10, "ten.txt", "f " + PeerHex("ten.txt") + " 10 1700000000"},
        {'5', 0, "dir", "d " + PeerHex("dir") + " 0 1700000000"},
        // An exact 100-byte name has no terminator and needs no long-name entry.
        {'0', 1, name100, "f " + PeerHex(name100) + " 1 1700000000"},
        // The largest size of eleven octal digits, then the first that needs base-256.
        {'0', kTarOctalSizeLimit, "octal", "f " + PeerHex("octal") + " 8589934591 1700000000"},
        {'0', kTarOctalSizeLimit + 1, "b256", "f " + PeerHex("b256") + " 8589934592 1700000000"},
        {'0', (std::int64_t{1} << 40) + 3, "b256", "f " + PeerHex("b256") + " 1099511627779 1700000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.size));
        // Calling MakeHeader directly lets the cases announce sizes of many gigabytes without any
        // data behind them. The StreamPtr takes over the reference that MakeHeader leaves to its
        // caller.
        StreamPtr header(TarStream::MakeHeader(c.type, c.size, kMtime, c.name.c_str()));
        ASSERT_TRUE(header);
        // Exactly one block means that no long-name entry was put in front, not even for the name
        // of 100 bytes.
        ASSERT_EQ(header->Size(), 512);
        const std::string block = ReadAll(*header);
        const std::span<const char, kTarBlockSize> fields(block.data(), kTarBlockSize);
        EXPECT_EQ(PythonHeader(block), c.expected + " " + std::to_string(TarChecksum(fields)) + "\n");
        // The mode is compared here because the line from Python does not include it.
        EXPECT_EQ(Field(block, kTarModeOffset, 8),
                  c.type == '5' ? std::string("0000777\0", 8) : std::string("0000666\0", 8));
    }
}

TEST(TarStreamTest, LongNamesGetALongNameEntryInFront) {
    struct Case {
        std::size_t length;
        std::size_t nameBlocks;
        std::string sizeField;
    };
    // The size field holds the name's length in octal without a terminator: 150 is 2 * 64 + 2 * 8
    // + 6, hence 226. 512 bytes fill one block exactly, and one byte more takes a second.
    const Case cases[] = {
        {101, 1, "00000000145"}, {150, 1, "00000000226"}, {512, 1, "00000001000"}, {513, 2, "00000001001"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // MakeHeader measures the name with strlen, so the pattern must not contain a zero byte
        // within these lengths; otherwise the name would be cut short and the block count below
        // would be wrong.
        const std::string name = BytePattern(c.length);
        StreamPtr header(TarStream::MakeHeader('0', 42, kMtime, name.c_str()));
        ASSERT_TRUE(header);
        const std::string bytes = ReadAll(*header);
        // Besides the name's blocks there are two headers, the long-name entry's and the file's
        // own: a name of 513 bytes gives 4 blocks, 2048 bytes.
        ASSERT_EQ(bytes.size(), (c.nameBlocks + 2) * 512);
        const std::string longLink = bytes.substr(0, 512);
        EXPECT_EQ(Field(longLink, kTarSizeOffset, 11), c.sizeField);
        EXPECT_EQ(Field(longLink, kTarMtimeOffset, 12), std::string("00000000000\0", 12));
        EXPECT_EQ(
            PythonHeader(longLink),
            "L " + PeerHex("././@LongLink") + " " + std::to_string(c.length) + " 0 " +
                std::to_string(TarChecksum(std::span<const char, kTarBlockSize>(longLink.data(), 512))) +
                "\n");
        // The whole name, zero-padded to its blocks; no terminator when it fills them.
        const std::string names = bytes.substr(512, c.nameBlocks * 512);
        EXPECT_EQ(names, name + std::string(names.size() - name.size(), '\0'));
        const std::string own = bytes.substr((c.nameBlocks + 1) * 512);
        // The file's own header still carries the first 100 bytes of the name, filling the field
        // with no terminator.
        EXPECT_EQ(Field(own, kTarNameOffset, 100), name.substr(0, 100));
        EXPECT_EQ(Field(own, kTarSizeOffset, 12), std::string("00000000052\0", 12));
    }
}

TEST(TarStreamTest, RefusesWhatItCannotWriteCorrectly) {
    class NoSize : public ScriptedStream {
    public:
        using ScriptedStream::ScriptedStream;
        // Sets its own error code so that the test can tell whether AddFile passes it on or
        // replaces it with another.
        std::int64_t Size() override {
            SetLastError(ERROR_INVALID_FUNCTION);
            return -1;
        }
    };
    TarStream tar;
    SetLastError(0);
    EXPECT_EQ(tar.AddFile("unknown", kMtime, new NoSize("abc")), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(tar.MemberCount(), 0u) << "no header without its data";

    struct Case {
        const char* name;
        bool withData;
    };
    // The first two cases bring valid data with an unusable name, the last a valid name without
    // data. The error is cleared before each call so that a code left by the previous case cannot
    // satisfy the check.
    for (const Case& c : {Case{nullptr, true}, Case{"", true}, Case{"x", false}}) {
        SetLastError(0);
        EXPECT_EQ(tar.AddFile(c.name, kMtime, c.withData ? NewData("abc") : nullptr), -1);
        EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    }
    EXPECT_EQ(tar.AddDirectory("", kMtime), -1);
    EXPECT_EQ(tar.AddDirectory(nullptr, kMtime), -1);
    EXPECT_EQ(TarStream::MakeHeader('0', -1, kMtime, "x"), nullptr);
    // No refused call may leave a member behind, as a header once added cannot be taken back.
    EXPECT_EQ(tar.MemberCount(), 0u);
}

// Data that does not keep to the size it had when it was added would shift every later entry.
TEST(TarStreamTest, DataHeldToItsAnnouncedSize) {
    class ClaimedSize : public ScriptedStream {
    public:
        ClaimedSize(std::string input, std::int64_t claimed)
            : ScriptedStream(std::move(input)), claimed_(claimed) {}
        // The claimed size is independent of the scripted input, so the data can turn out longer
        // or shorter than the header announces.
        std::int64_t Size() override { return claimed_; }

    private:
        std::int64_t claimed_;
    };
    {
        TarStream tar;
        ASSERT_EQ(tar.AddFile("grown", kMtime, new ClaimedSize(std::string(20, 'g'), 10)), 0);
        ASSERT_EQ(tar.Finish(), 0);
        const std::string archive = ReadAll(tar);
        ASSERT_EQ(archive.size(), 2048u);
        // The two zeros come from the padding stream: the ten remaining bytes of the data are
        // never read into the archive.
        EXPECT_EQ(archive.substr(512, 12), std::string(10, 'g') + std::string(2, '\0'));
    }
    {
        TarStream tar;
        ASSERT_EQ(tar.AddFile("shrunk", kMtime, new ClaimedSize(std::string(50, 's'), 100)), 0);
        ASSERT_EQ(tar.Finish(), 0);
        char buffer[2048];
        EXPECT_EQ(tar.Read(buffer, 512), 512);
        // The first read of the data is merely short and hands over the 50 bytes there are. Only
        // the next one meets the end with 50 bytes still owed, and FixedLengthData turns that zero
        // into a failure.
        EXPECT_EQ(tar.Read(buffer, 100), 50);
        SetLastError(0);
        EXPECT_EQ(tar.Read(buffer, 100), -1);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
        EXPECT_EQ(tar.ReadState(), kStreamError);
    }
}

TEST(TarStreamTest, AddFileTakesOverTheCallersReference) {
    Stream* data = NewData("abc");
    AddStreamRef(data);  // the test's own, to watch the count
    {
        TarStream tar;
        ASSERT_EQ(tar.AddFile("x", kMtime, data), 0);
        // The count went from 1 to 2 with the test's reference. The archive then added its own and
        // AddFile released the one it was handed, which leaves 2.
        EXPECT_EQ(data->RefCount(), 2) << "the test's and the archive's";
    }
    EXPECT_EQ(data->RefCount(), 1);
    // Replaces the reference used up by the first call, since the refused call below consumes one
    // as well.
    AddStreamRef(data);
    {
        TarStream tar;
        EXPECT_EQ(tar.AddFile("", kMtime, data), -1);
    }
    EXPECT_EQ(data->RefCount(), 1) << "a refused file is released as well";
    ReleaseStream(data);
}

// A member of 8 GiB and more: its size goes in base-256, and the reader finds it and the end after
// it without reading the data.
TEST(TarStreamTest, HugeMemberKeepsItsFullSize) {
    // Produces its zeros from a position counter, so a member of more than 8 GiB takes no memory.
    class Zeros : public ScriptedStream {
    public:
        explicit Zeros(std::int64_t size) : size_(size) {}
        std::int32_t Read(void* buffer, std::int32_t count) override {
            // The minimum is taken in 64 bits because the remaining length can exceed 32 bits; the
            // result is at most count and fits. It is negative if a seek went past the end, which
            // the max calls below turn into an empty read.
            const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(count, size_ - at_));
            std::memset(buffer, 0, static_cast<std::size_t>(std::max(n, 0)));
            at_ += std::max(n, 0);
            readState = n > 0 ? kStreamOk : kStreamEnd;
            return std::max(n, 0);
        }
        std::int64_t Seek(std::int64_t offset, int whence) override {
            at_ = whence == kSeekEnd ? size_ + offset : whence == kSeekCurrent ? at_ + offset : offset;
            return at_;
        }
        std::int64_t Size() override { return size_; }

    private:
        std::int64_t size_;
        std::int64_t at_ = 0;
    };
    // Just above the 8589934591 that eleven octal digits can express, and 5 bytes into a block, so
    // that 507 bytes of padding are needed as well.
    const std::int64_t size = (std::int64_t{1} << 33) + 5;
    TarStream tar;
    ASSERT_EQ(tar.AddFile("huge.bin", kMtime, new Zeros(size)), 0);
    ASSERT_EQ(tar.Finish(), 0);
    EXPECT_EQ(tar.Size(), 512 + TarPaddedSize(size) + 1024);
    char header[512];
    ASSERT_EQ(tar.Read(header, 512), 512);
    EXPECT_EQ(PythonHeader(std::string(header, 512)),
              "f " + PeerHex("huge.bin") + " 8589934597 1700000000 " +
                  std::to_string(TarChecksum(std::span<const char, 512>(header))) + "\n");
    // The archive stands at byte 512 after the read above, so finding the member also depends on
    // the reader going back to the start by itself.
    TarReader reader(&tar);
    bool directory = false;
    StreamPtr member(reader.First(nullptr, &directory));
    ASSERT_TRUE(member);
    EXPECT_EQ(member->Size(), size);
    EXPECT_EQ(reader.Next(nullptr, &directory), nullptr);
    EXPECT_TRUE(reader.AtEnd());
}

// What GNU tar, bsdtar and Python's tarfile make of an archive of ours: the same names in the same
// order, and the same files with the same contents and times when they unpack it.
TEST(TarStreamPeerTest, GnuTarBsdtarAndPythonListAndUnpackWhatWeWrite) {
    struct Entry {
        std::string name;
        bool directory;
        std::string data;
    };
    std::string binary;
    // Gives each byte value twice and a length of exactly one block, so this file has data but no
    // padding.
    for (int k = 0; k < 512; ++k) {
        binary += static_cast<char>(k);
    }
    // Comes to 60 + 1 + 60 + 1 + 25 + 4 = 151 bytes, which is over 100 and so needs a long-name
    // entry.
    const std::string long150 =
        std::string(60, 'a') + "/" + std::string(60, 'b') + "/" + std::string(25, 'c') + ".txt";
    // Comes to 200 + 1 + 200 + 1 + 106 + 4 = 512 bytes, so the name fills its block without a
    // terminator. The slashes keep each path component below the 255 that common file systems
    // allow.
    const std::string long512 =
        std::string(200, 'p') + "/" + std::string(200, 'q') + "/" + std::string(106, 'r') + ".txt";
    // The entries sit on the format's edges: no data, a full block, data over many blocks, names
    // of 100 and 101 bytes, directories with and without a trailing slash, and a directory whose
    // name needs a long-name entry.
    const std::vector<Entry> entries = {
        {"empty.txt", false, ""},
        {"small.txt", false, "0123456789"},
        {"block.bin", false, binary},
        {"big.bin", false, BytePattern(70001)},
        {"emptydir/", true, ""},
        {"plain_dir", true, ""},
        {"plain_dir/inside.txt", false, "in\r\n"},
        {std::string(96, 'n') + ".txt", false, BytePattern(600, 1)},
        {std::string(97, 'm') + ".txt", false, "seven.."},
        {long150, false, BytePattern(150, 2)},
        {long512, false, BytePattern(1000, 3)},
        {std::string(80, 'd') + "/" + std::string(80, 'e') + "/", true, ""},
        {"spaces and \xC3\xBCnicode/f\xC3\xAFle.txt", false, "\x1A\r\n\0z"},
    };
    TarStream tar;
    FileTree expected;
    std::string names;
    for (const Entry& e : entries) {
        // Files are stamped a minute later than directories, so a time taken from the wrong entry
        // shows.
        const int added = e.directory ? tar.AddDirectory(e.name.c_str(), kMtime)
                                      : tar.AddFile(e.name.c_str(), kMtime + 60, NewData(e.data));
        ASSERT_EQ(added, 0) << e.name;
        names += e.name + "\n";
        std::string path = e.name;
        if (path.back() == '/') {
            path.pop_back();
        }
        // Directories are entered with time 0, which leaves their times out of the comparison;
        // only files must come back with their own.
        expected[path] = TreeEntry{e.directory, e.data, e.directory ? 0 : kMtime + 60};
        // Unpacking also creates parent directories that have no entry, so each prefix ending at a
        // slash is expected too: a/b/c.txt adds a and a/b. try_emplace leaves a directory already
        // listed, such as plain_dir, as it is.
        for (std::size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            expected.try_emplace(path.substr(0, slash), TreeEntry{true, "", 0});
        }
    }
    ASSERT_EQ(tar.Finish(), 0);
    const std::uint32_t seed = 20240611;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    const std::string archive = ReadAll(tar, rng);
    ASSERT_EQ(static_cast<std::int64_t>(archive.size()), tar.Size());
    TemporaryDirectory work;
    const std::string path = work / "ours.tar";
    ASSERT_TRUE(testing::WriteFileBytes(path, archive));

    struct Peer {
        const char* name;
        std::vector<std::string> list;  // prints one name a line
        std::vector<std::string> unpack;
        std::string program;
    };
    const Peer peers[] = {
        {"GNU tar", {"-tf", path}, {"-xf", path, "-C"}, SORVAN_TAR},
        {"bsdtar", {"-tf", path}, {"-xf", path, "-C"}, SORVAN_BSDTAR},
    };
    for (const Peer& peer : peers) {
        SCOPED_TRACE(peer.name);
        const auto listed = RunTool(peer.program, peer.list);
        EXPECT_TRUE(listed.Succeeded());
        // Silence is required besides success, since a tool may only warn about an oddity: GNU
        // tar, for one, reports a lone zero block at the end.
        EXPECT_EQ(listed.err, "");
        EXPECT_EQ(listed.out, names);
        const std::string target = work / (std::string(peer.name) + "_out");
        // The directory must exist beforehand because -C changes into it. Each tool has its own,
        // so none can pass on files unpacked by another.
        std::filesystem::create_directories(target);
        std::vector<std::string> unpack = peer.unpack;
        // Completes the -C that ends the argument list.
        unpack.push_back(target);
        const auto unpacked = RunTool(peer.program, unpack);
        EXPECT_TRUE(unpacked.Succeeded());
        EXPECT_EQ(unpacked.err, "");
        // Comparing whole trees also catches files that should not be there.
        EXPECT_EQ(testing::ReadTree(target), expected);
    }

    // Python lists kind, name, size, time and the data's digest, and names without a trailing '/'.
    const auto listed = RunTool(SORVAN_PYTHON3, {SORVAN_TAR_PEER, "list", path});
    EXPECT_TRUE(listed.Succeeded()) << listed.err;
    std::istringstream lines(listed.out);
    for (const Entry& e : entries) {
        std::string kind, hexName, digest;
        // If the output runs out early, extraction leaves these at -1, which no entry has, so a
        // missing line cannot pass for an empty file.
        std::int64_t size = -1, mtime = -1;
        // Splitting at white space works because names arrive in hex; one of them contains spaces.
        lines >> kind >> hexName >> size >> mtime >> digest;
        std::string name = e.name;
        if (name.back() == '/') {
            name.pop_back();
        }
        EXPECT_EQ(PeerUnhex(hexName), name);
        EXPECT_EQ(kind, e.directory ? "d" : "f");
        EXPECT_EQ(size, static_cast<std::int64_t>(e.data.size()));
        EXPECT_EQ(mtime, e.directory ? kMtime : kMtime + 60);
        // Directories have a dash in place of a digest, so each line keeps five words and the
        // parsing stays in step.
        std::string expectedDigest = "-";
        if (!e.directory) {
            unsigned char md5[kMd5DigestSize];
            char hex[kMd5HexSize];
            ASSERT_EQ(Md5OfBuffer(e.data.data(), static_cast<std::uint32_t>(e.data.size()), md5), 0);
            HexEncode16(md5, hex);
            expectedDigest = hex;
        }
        EXPECT_EQ(digest, expectedDigest) << name;
    }
    std::string rest;
    EXPECT_FALSE(lines >> rest) << "more entries than written: " << rest;
    const std::string target = work / "python_out";
    const auto unpacked = RunTool(SORVAN_PYTHON3, {SORVAN_TAR_PEER, "extract", path, target});
    EXPECT_TRUE(unpacked.Succeeded()) << unpacked.err;
    EXPECT_EQ(testing::ReadTree(target), expected);
}

}  // namespace
}  // namespace sorvan
