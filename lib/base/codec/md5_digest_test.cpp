/*
 * Compares the whole-input digests with published values and with Python's hashlib, and checks
 * that a failure leaves the output alone. Each failing call gets an output filled with a known
 * pattern, which is compared afterwards, and the error is read from the last error or errno,
 * depending on the case. Real files, a pipe under a repeating timer signal and scripted streams
 * provide the awkward inputs.
 */
#include "lib/base/codec/md5_digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/base/codec/md5.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/file_tree.h"
#include "lib/base/testing/python_peer.h"
#include "lib/base/testing/run_tool.h"
#include "lib/base/testing/scripted_stream.h"
#include "lib/base/testing/stream_bytes.h"
#include "platform/win32/error.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using testing::ScriptedStream;

std::string Hex(const unsigned char* digest) {
    char text[kMd5HexSize];
    HexEncode16(digest, text);
    return text;
}

// What a failed digest must leave in the output.
constexpr unsigned char kUntouched[kMd5DigestSize] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                                                      0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};

// A digest buffer that starts out as the 0xEE pattern, so that even a partial write by a failed
// call shows.
struct Output {
    Output() { std::memcpy(bytes, kUntouched, sizeof bytes); }
    bool Untouched() const { return std::memcmp(bytes, kUntouched, sizeof bytes) == 0; }
    unsigned char bytes[kMd5DigestSize];
};

// Python's hashlib over the same bytes.
std::string PythonMd5(const std::string& bytes) {
    // The bytes travel as hexadecimal because a program argument cannot hold a zero byte. The
    // empty `end` keeps a line end out of the output, which is compared as it stands.
    const auto result = testing::RunTool(
        SORVAN_PYTHON3,
        {"-c", "import hashlib, sys; print(hashlib.md5(bytes.fromhex(sys.argv[1])).hexdigest(), end='')",
         bytes.empty() ? "" : testing::PeerHex(bytes)});
    EXPECT_TRUE(result.Succeeded()) << result.err;
    return result.out;
}

// The vectors of RFC 1321.
TEST(Md5DigestTest, TextsAndBuffersGiveThePublishedDigests) {
    struct Case {
        const char* text;
        const char* digest;
    };
    // The last text has 80 characters, more than one 64-byte MD5 block, so it also covers input
    // that spans blocks.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Output text;
        EXPECT_EQ(Md5OfText(c.text, text.bytes), 0);
        EXPECT_EQ(Hex(text.bytes), c.digest);
        Output buffer;
        EXPECT_EQ(Md5OfBuffer(c.text, static_cast<std::uint32_t>(std::strlen(c.text)), buffer.bytes), 0);
        EXPECT_EQ(Hex(buffer.bytes), c.digest);
    }
    Output out;
    EXPECT_EQ(Md5OfText(nullptr, out.bytes), -1);
    EXPECT_EQ(Md5OfBuffer(nullptr, 3, out.bytes), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    EXPECT_TRUE(out.Untouched());
    // Null data with length 0 is valid and gives the digest of the empty input, unlike the null
    // data with length 3 above.
    EXPECT_EQ(Md5OfBuffer(nullptr, 0, out.bytes), 0);
    EXPECT_EQ(Hex(out.bytes), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5DigestTest, PrintDigestWritesThirtyTwoDigitsWithoutALineEnd) {
    unsigned char digest[kMd5DigestSize];
    ASSERT_EQ(Md5OfText("", digest), 0);
    ::testing::internal::CaptureStdout();
    PrintDigest(digest);
    // The null call must add nothing, so the captured text has to be exactly one digest.
    PrintDigest(nullptr);
    // Standard output is buffered, so the digits are pushed out before the capture is read.
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "d41d8cd98f00b204e9800998ecf8427e");
}

// The file's raw bytes, line ends, control-Z and zero bytes included, as Python's hashlib sees them.
TEST(Md5DigestTest, PathsAreDigestedAsRawBytes) {
    win32::test::TemporaryDirectory work;
    // The explicit length carries the string past the zero byte in the literal, where the
    // constructor without a length would stop.
    const std::string bytes =
        std::string("line\r\nline\n\x1A after control-Z\0zero\r", 33) + testing::BytePattern(10000);
    const std::string path = work / "data.bin";
    ASSERT_TRUE(testing::WriteFileBytes(path, bytes));
    Output out;
    ASSERT_EQ(Md5OfPath(path.c_str(), out.bytes), 0);
    EXPECT_EQ(Hex(out.bytes), PythonMd5(bytes));

    const std::string empty = work / "empty";
    ASSERT_TRUE(testing::WriteFileBytes(empty, ""));
    ASSERT_EQ(Md5OfPath(empty.c_str(), out.bytes), 0);
    EXPECT_EQ(Hex(out.bytes), "d41d8cd98f00b204e9800998ecf8427e");

    struct Case {
        std::string path;
        DWORD error;  // 0: only errno tells
    };
    // A missing parent and a missing file both give ENOENT, hence the same code. Going below a
    // regular file gives ENOTDIR, which maps to ERROR_PATH_NOT_FOUND.
    const Case cases[] = {
        {work / "missing", ERROR_FILE_NOT_FOUND},
        {work / "missing/below", ERROR_FILE_NOT_FOUND},
        {path + "/below", ERROR_PATH_NOT_FOUND},
        {work.Path(), 0},  // a directory opens, but does not read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Output failed;
        // Cleared for each case, so that the code left by the case before cannot satisfy the
        // check.
        SetLastError(0);
        EXPECT_EQ(Md5OfPath(c.path.c_str(), failed.bytes), -1);
        EXPECT_TRUE(failed.Untouched());
        if (c.error != 0) {
            EXPECT_EQ(GetLastError(), c.error);
        } else {
            // Opening the directory succeeds and the first read fails. Md5OfDescriptor sets a last
            // error only for EBADF, so errno is the one thing to check here.
            EXPECT_EQ(errno, EISDIR);
        }
    }
    EXPECT_EQ(Md5OfPath(nullptr, out.bytes), -1);
    EXPECT_EQ(Md5OfPath(path.c_str(), nullptr), -1);
}

TEST(Md5DigestTest, DescriptorsAreReadFromWhereTheyStand) {
    win32::test::TemporaryDirectory work;
    const std::string path = work / "data";
    ASSERT_TRUE(testing::WriteFileBytes(path, "skip:the rest"));
    const int descriptor = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(descriptor, 0);
    // Offset 5 lies just behind "skip:", so the digest must cover "the rest" alone. A function
    // that rewound the descriptor would fail the comparison.
    ASSERT_EQ(::lseek(descriptor, 5, SEEK_SET), 5);
    Output out;
    EXPECT_EQ(Md5OfDescriptor(descriptor, out.bytes), 0);
    EXPECT_EQ(Hex(out.bytes), PythonMd5("the rest"));
    ::close(descriptor);

    Output failed;
    EXPECT_EQ(Md5OfDescriptor(-1, failed.bytes), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    // A number far above any the test opens, so that no other open can take it meanwhile.
    const int closed = 4000;
    // F_GETFD fails for a number that is not open, which confirms that the next call really gets a
    // closed descriptor.
    ASSERT_EQ(::fcntl(closed, F_GETFD), -1);
    EXPECT_EQ(Md5OfDescriptor(closed, failed.bytes), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(failed.Untouched());
}

// It does nothing, but it has to be installed: an ignored SIGALRM would not interrupt a read, and
// the default action would end the process.
void OnAlarm(int) {}

// A descriptor whose reads are interrupted without end: the retries stop, and the digest fails.
TEST(Md5DigestTest, InterruptedReadsAreRetriedALimitedNumberOfTimes) {
    // The write end stays open during the first part, so reading the empty pipe blocks instead of
    // reporting an end.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    struct sigaction action {};
    action.sa_handler = OnAlarm;  // without SA_RESTART, so that a blocked read fails with EINTR
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
    // The first signal comes after 1000 microseconds and the next ones at the same interval. A
    // hundred interruptions thus take about a tenth of a second.
    struct itimerval every {
        {0, 1000}, { 0, 1000 }
    };
    ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);
    Output out;
    const int result = Md5OfDescriptor(pipeEnds[0], out.bytes);
    // Saved before the timer and signal calls below, which could overwrite it.
    const int error = errno;
    struct itimerval stop {};
    ::setitimer(ITIMER_REAL, &stop, nullptr);
    // Ignoring the signal discards one still pending, which the previous disposition might not.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGALRM, &ignore, nullptr);
    ::sigaction(SIGALRM, &previous, nullptr);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EINTR);
    EXPECT_TRUE(out.Untouched());

    // Data written after the interruptions stopped is read to its end.
    ASSERT_EQ(::write(pipeEnds[1], "piped", 5), 5);
    ::close(pipeEnds[1]);
    // With the only write end closed, the read delivers the five bytes and then the end, so the
    // same descriptor now gives a digest. The earlier interruptions have no effect, since the
    // count is local to each call.
    EXPECT_EQ(Md5OfDescriptor(pipeEnds[0], out.bytes), 0);
    EXPECT_EQ(Hex(out.bytes), PythonMd5("piped"));
    ::close(pipeEnds[0]);
}

TEST(Md5DigestTest, StreamsAreDigestedToTheirReportedEnd) {
    const std::string bytes = testing::BytePattern(20000);
    ScriptedStream slow(bytes);
    slow.readChunk = 333;
    Output out;
    EXPECT_EQ(Md5OfStream(&slow, out.bytes), 0);
    EXPECT_EQ(Hex(out.bytes), PythonMd5(bytes));

    auto* text = new StringStream();
    EXPECT_GE(text->Write("head:tail", 9), 0);
    // The stream is placed behind "head:", so only "tail" may be digested.
    text->Seek(5, kSeekBegin);
    EXPECT_EQ(Md5OfStream(text, out.bytes), 0);
    EXPECT_EQ(Hex(out.bytes), PythonMd5("tail"));
    // A count of 1 shows that the digest kept no reference to the stream, so the release below
    // drops the last one.
    EXPECT_EQ(text->RefCount(), 1);
    ReleaseStream(text);

    // A stream that stops without an end: what came so far is not the whole input.
    class Stalls : public ScriptedStream {
    public:
        using ScriptedStream::ScriptedStream;
        // Reporting kStreamOk even after the data has run out leads Md5OfStream into its
        // ERROR_TIMEOUT branch.
        StreamState ReadState() override { return kStreamOk; }
    };
    struct Case {
        const char* what;
        ScriptedStream* stream;
        DWORD error;
    };
    ScriptedStream failing("abcdef");
    failing.readFailures[3] = ERROR_INVALID_HANDLE;
    Stalls stalls("abc");
    // Both streams are held by base pointer; the overridden ReadState still takes effect because
    // it is virtual.
    const Case cases[] = {
        {"a failing read", &failing, ERROR_INVALID_HANDLE},
        {"no end reported", &stalls, ERROR_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Output failed;
        // Starting from 0 makes sure that the code checked below was set by this call.
        SetLastError(0);
        EXPECT_EQ(Md5OfStream(c.stream, failed.bytes), -1);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_TRUE(failed.Untouched());
    }
    Output none;
    EXPECT_EQ(Md5OfStream(nullptr, none.bytes), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
}

}  // namespace
}  // namespace sorvan
