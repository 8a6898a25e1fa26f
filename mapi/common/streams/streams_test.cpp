/*
 * Runs the in-memory, cached, file-backed and encoding IStream classes through fixed edge cases
 * and long random sequences, with a plain HGLOBAL memory stream as the reference for the random
 * ones. Temporary files are steered into a folder of the fixture, which is counted after the test
 * body, so a stream that outlives its last Release shows up as a leftover file. RandomRun drives a
 * tested and a plain stream in step; both must keep the same position, since later steps build on
 * it. The encoders' output is also decoded by a Python peer and compared with the input.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "lib/base/testing/python_peer.h"
#include "mapi/common/streams/cached_stream.h"
#include "mapi/common/streams/com_stream_base.h"
#include "mapi/common/streams/encoding_writers.h"
#include "mapi/common/streams/smart_stream.h"
#include "mapi/common/streams/stream_test_util.h"
#include "platform/mapi/com_streams.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/testing/scoped_environment.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using test::NewMemory;
using test::ReadAll;
using test::SizeOf;

// The files in a folder.
int FileCount(const std::string& folder) {
    int count = 0;
    DIR* dir = opendir(folder.c_str());
    // A folder that can't be opened gives a null `dir`, which ends the loop at once with a count
    // of 0. Names that start with a dot are not counted, which leaves out "." and "..".
    while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
        count += entry->d_name[0] != '.';
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return count;
}

class StreamsTest : public ::testing::Test {
protected:
    // TMPDIR has to be set before a test body makes its first stream, or temporary files would
    // land outside the counted folder.
    void SetUp() override { environment_.Set("TMPDIR", folder_.Path()); }
    void TearDown() override {
        // Runs after the test body, so a body has to release its streams itself. A failed ASSERT
        // that returns early can skip those releases and bring this failure along with it.
        EXPECT_EQ(FileCount(folder_.Path()), 0) << "a temporary file was left behind";
    }

    win32::test::TemporaryDirectory folder_;
    win32::test::ScopedEnvironment environment_;
};

// The limit is tested from both sides: 1048575 bytes, one less than kMemoryLimit, stay in memory,
// and one more byte, which makes exactly 0x100000, moves the content to a file. Reading everything
// back then shows that the move lost nothing.
TEST_F(StreamsTest, SmartStreamMovesToAFileAtOneMebibyte) {
    auto* smart = new CSmartStream;
    EXPECT_EQ(SizeOf(smart), 0u);
    ULARGE_INTEGER at{};
    EXPECT_EQ(smart->Seek(Offset(0), STREAM_SEEK_END, &at), S_OK);
    EXPECT_EQ(at.QuadPart, 0u);
    std::string data(1048575, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The i / 251 term keeps the pattern from repeating every 256 bytes, so a block copied to
        // the wrong place is noticed: index 0 gives 0, while index 256 gives 1792 + 1, which is 1
        // as a byte.
        data[i] = static_cast<char>(i * 7 + i / 251);
    }
    ULONG put = 0;
    ASSERT_EQ(smart->Write(data.data(), static_cast<ULONG>(data.size()), &put), S_OK);
    EXPECT_TRUE(smart->InMemory());
    EXPECT_EQ(FileCount(folder_.Path()), 0);
    ASSERT_EQ(smart->Write("!", 1, &put), S_OK);
    EXPECT_FALSE(smart->InMemory());
    EXPECT_EQ(FileCount(folder_.Path()), 1);
    data += '!';
    EXPECT_EQ(ReadAll(smart), data);
    smart->Release();
}

TEST_F(StreamsTest, SmartStreamEdgeCases) {
    auto* smart = new CSmartStream;
    std::string hundred(100, 'x');
    ULONG n = 0;
    ASSERT_EQ(smart->Write(hundred.data(), 100, &n), S_OK);
    ASSERT_EQ(smart->Seek(Offset(95), STREAM_SEEK_SET, nullptr), S_OK);
    char buffer[10];
    // Only 5 of the 100 bytes lie after position 95. A short read answers S_FALSE, which still
    // counts as success, so the caller has to look at the count.
    EXPECT_EQ(smart->Read(buffer, 10, &n), S_FALSE);
    EXPECT_EQ(n, 5u);
    // A move to the file in the middle of the content goes on at the caller's position.
    ASSERT_EQ(smart->Seek(Offset(10), STREAM_SEEK_SET, nullptr), S_OK);
    // Written at position 10, this ends at 1048586 and so crosses the limit within one call. It
    // covers the other 90 'x' bytes, leaving ten of them in front.
    const std::string big(CSmartStream::kMemoryLimit, 'b');
    ASSERT_EQ(smart->Write(big.data(), static_cast<ULONG>(big.size()), &n), S_OK);
    EXPECT_FALSE(smart->InMemory());
    EXPECT_EQ(ReadAll(smart), std::string(10, 'x') + big);
    smart->Release();

    // A size set larger reads as zeros, in memory and after a size set smaller in between.
    smart = new CSmartStream;
    ASSERT_EQ(smart->Write("abcdef", 6, &n), S_OK);
    ASSERT_EQ(smart->SetSize(Count(3000)), S_OK);
    EXPECT_TRUE(smart->InMemory());
    EXPECT_EQ(ReadAll(smart), "abcdef" + std::string(2994, '\0'));
    // Cutting to 2 and growing to 5 must not bring back the old "cde". The expected string is
    // given its length because the constructor would otherwise stop at the first zero.
    ASSERT_EQ(smart->SetSize(Count(2)), S_OK);
    ASSERT_EQ(smart->SetSize(Count(5)), S_OK);
    EXPECT_EQ(ReadAll(smart), std::string("ab\0\0\0", 5));
    // Written past the end: the gap reads as zeros.
    ASSERT_EQ(smart->Seek(Offset(4000), STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(smart->Write("z", 1, &n), S_OK);
    // The write at 4000 puts the end at 4001: "ab", 3998 zeros and the "z".
    EXPECT_EQ(SizeOf(smart), 4001u);
    EXPECT_EQ(ReadAll(smart), std::string("ab", 2) + std::string(3998, '\0') + "z");
    smart->Release();

    // A clone in memory holds the logical content, not the whole block.
    smart = new CSmartStream;
    ASSERT_EQ(smart->Write("abc", 3, &n), S_OK);
    IStream* clone = nullptr;
    ASSERT_EQ(smart->Clone(&clone), S_OK);
    EXPECT_EQ(SizeOf(clone), 3u);
    EXPECT_EQ(ReadAll(clone), "abc");
    clone->Release();
    smart->Release();
}

TEST_F(StreamsTest, CachedStreamEdgeCases) {
    IStream* inner = NewMemory();
    // The test keeps its own reference to `inner` until the end, so one memory stream can serve
    // under several caches in turn and be inspected after each is released.
    auto* cached = new CCachedStream(inner, CCachedStream::kRead | CCachedStream::kWrite);
    ULONG n = 0;
    ASSERT_EQ(cached->Write("0123456789", 10, &n), S_OK);
    ASSERT_EQ(cached->Seek(Offset(0), STREAM_SEEK_SET, nullptr), S_OK);
    char buffer[16] = {};
    ASSERT_EQ(cached->Read(buffer, 10, &n), S_OK);
    EXPECT_EQ(std::string(buffer, n), "0123456789");
    cached->Release();

    // Commit with truncation after rewriting 100 of 1000 bytes from the start.
    const std::string thousand(1000, 'o');
    ASSERT_EQ(inner->Seek(Offset(0), STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(inner->Write(thousand.data(), 1000, &n), S_OK);
    ASSERT_EQ(inner->Seek(Offset(0), STREAM_SEEK_SET, nullptr), S_OK);
    cached = new CCachedStream(inner, CCachedStream::kRead | CCachedStream::kWrite);
    const std::string hundred(100, 'n');
    ASSERT_EQ(cached->Write(hundred.data(), 100, &n), S_OK);
    // Without the truncation `inner` would stay 1000 bytes long, with 900 old 'o' bytes after the
    // 100 new ones.
    ASSERT_EQ(cached->Commit(CCachedStream::kCommitTruncate), S_OK);
    EXPECT_EQ(SizeOf(inner), 100u);

    // Read ahead, then seek from the end: the unread bytes are not read again in the wrong place.
    ASSERT_EQ(cached->Seek(Offset(0), STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(cached->Read(buffer, 4, &n), S_OK);
    ASSERT_EQ(cached->Seek(Offset(-2), STREAM_SEEK_END, nullptr), S_OK);
    // The seek lands at 98 of 100, so two bytes are left. Unlike CSmartStream, the short read
    // answers S_OK here, and only the count tells.
    ASSERT_EQ(cached->Read(buffer, 4, &n), S_OK);
    EXPECT_EQ(n, 2u);
    // The last release writes what is still buffered.
    ASSERT_EQ(cached->Seek(Offset(0), STREAM_SEEK_END, nullptr), S_OK);
    ASSERT_EQ(cached->Write("tail", 4, &n), S_OK);
    cached->Release();
    EXPECT_EQ(ReadAll(inner), hundred + "tail");
    auto* readOnly = new CCachedStream(inner, CCachedStream::kRead);
    // The access chosen at construction is enforced by the cache itself: `inner` is writable. Read
    // also insists on a place for its count.
    EXPECT_EQ(readOnly->Write("x", 1, &n), STG_E_ACCESSDENIED);
    EXPECT_EQ(readOnly->Read(buffer, 1, nullptr), STG_E_INVALIDPARAMETER);
    readOnly->Release();
    inner->Release();
}

// Random operations on the stream under test and on a plain memory stream must read back alike.
void RandomRun(IStream* tested, IStream* plain, std::mt19937& random, ULONGLONG span, int steps) {
    // Both ends are included, so pick(9) gives ten operations and pick(1) is a coin toss. An
    // ASSERT that fails in here leaves only RandomRun; the caller still releases its streams and
    // goes on.
    auto pick = [&](ULONGLONG high) { return std::uniform_int_distribution<ULONGLONG>(0, high)(random); };
    std::vector<char> data(span + 8192);
    for (int step = 0; step < steps; ++step) {
        const int operation = static_cast<int>(pick(9));
        SCOPED_TRACE("step " + std::to_string(step) + " operation " + std::to_string(operation));
        switch (operation) {
            case 0:
            case 1: {
                // Half of the writes are at most 64 bytes; the others go up to a quarter of the
                // span, capped at 300000. That makes 3072 for a span of 12288 and the cap for
                // 1572864, so `data` is large enough.
                const auto count =
                    static_cast<ULONG>(pick(1) ? pick(64) : pick(std::min<ULONGLONG>(span / 4, 300000)));
                for (ULONG i = 0; i < count; ++i) {
                    data[i] = static_cast<char>(random());
                }
                ULONG a = 0;
                ULONG b = 0;
                ASSERT_EQ(tested->Write(data.data(), count, &a), S_OK);
                ASSERT_EQ(plain->Write(data.data(), count, &b), S_OK);
                ASSERT_EQ(a, b);
                break;
            }
            case 2:
            case 3: {
                const auto count = static_cast<ULONG>(pick(1) ? pick(64) : pick(8192));
                // The spare byte keeps data() usable when the count is 0. The results are only
                // checked for success, since a short read may be S_OK on one stream and S_FALSE on
                // the other.
                std::vector<char> x(count + 1);
                std::vector<char> y(count + 1);
                ULONG a = 0;
                ULONG b = 0;
                ASSERT_TRUE(SUCCEEDED(tested->Read(x.data(), count, &a)));
                ASSERT_TRUE(SUCCEEDED(plain->Read(y.data(), count, &b)));
                ASSERT_EQ(a, b);
                ASSERT_EQ(std::memcmp(x.data(), y.data(), a), 0);
                break;
            }
            case 4: {
                const DWORD origin = static_cast<DWORD>(pick(2));
                ULARGE_INTEGER size{};
                STATSTG stat{};
                ASSERT_EQ(plain->Stat(&stat, STATFLAG_NONAME), S_OK);
                // From the start, the target lies within the current size; from the position or
                // the end, it lies 0 to 64 bytes back.
                const LONGLONG offset = origin == STREAM_SEEK_SET
                                            ? static_cast<LONGLONG>(pick(stat.cbSize.QuadPart))
                                            : -static_cast<LONGLONG>(pick(64));
                ULARGE_INTEGER a{};
                ULARGE_INTEGER b{};
                const HRESULT hb = plain->Seek(Offset(offset), origin, &b);
                // The plain stream goes first and decides. If it refuses, as for 64 bytes back
                // from position 10, the tested one is not moved either, and the two positions stay
                // equal.
                if (SUCCEEDED(hb)) {
                    ASSERT_EQ(tested->Seek(Offset(offset), origin, &a), S_OK);
                    ASSERT_EQ(a.QuadPart, b.QuadPart);
                }
                (void)size;
                break;
            }
            case 5: {
                const ULONGLONG size = pick(span);
                ASSERT_EQ(tested->SetSize(Count(size)), S_OK);
                ASSERT_EQ(plain->SetSize(Count(size)), S_OK);
                break;
            }
            case 6:
                ASSERT_EQ(SizeOf(tested), SizeOf(plain));
                break;
            case 7:
                // Only the tested stream is committed: this must change neither content nor
                // position, which the following steps would notice.
                ASSERT_EQ(tested->Commit(0), S_OK);
                break;
            case 8: {
                IStream* a = NewMemory();
                IStream* b = NewMemory();
                // Counts up to 20000 fall on both sides of CSmartStream::kChunkedCopyFrom, 16384.
                // A count may exceed what is left; both streams must then report the same smaller
                // numbers.
                const ULONGLONG count = pick(1) ? pick(20000) : pick(span);
                ULARGE_INTEGER ra{}, wa{}, rb{}, wb{};
                ASSERT_EQ(tested->CopyTo(a, Count(count), &ra, &wa), S_OK);
                ASSERT_EQ(plain->CopyTo(b, Count(count), &rb, &wb), S_OK);
                ASSERT_EQ(ra.QuadPart, rb.QuadPart);
                ASSERT_EQ(wa.QuadPart, wb.QuadPart);
                ASSERT_EQ(ReadAll(a), ReadAll(b));
                a->Release();
                b->Release();
                break;
            }
            default: {
                IStream* clone = nullptr;
                ASSERT_EQ(tested->Clone(&clone), S_OK);
                ULARGE_INTEGER at{};
                ULARGE_INTEGER plainAt{};
                // A seek by 0 from the current position only asks for it: a clone has to start
                // where its original stands. Reading the clone to its end must leave the
                // original's position alone.
                ASSERT_EQ(clone->Seek(Offset(0), STREAM_SEEK_CUR, &at), S_OK);
                ASSERT_EQ(plain->Seek(Offset(0), STREAM_SEEK_CUR, &plainAt), S_OK);
                ASSERT_EQ(at.QuadPart, plainAt.QuadPart);
                const std::string copy = ReadAll(clone);
                clone->Release();
                IStream* plainClone = nullptr;
                ASSERT_EQ(plain->Clone(&plainClone), S_OK);
                ASSERT_EQ(copy, ReadAll(plainClone));
                plainClone->Release();
                break;
            }
        }
    }
    // The last comparison comes after a commit, so it also covers what the random steps left
    // buffered.
    ASSERT_EQ(tested->Commit(0), S_OK);
    ASSERT_EQ(SizeOf(tested), SizeOf(plain));
    ASSERT_EQ(ReadAll(tested), ReadAll(plain));
}

TEST_F(StreamsTest, CachedStreamReadsBackAsAMemoryStream) {
    std::mt19937 random(4096);
    for (int run = 0; run < 30; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        IStream* inner = NewMemory();
        IStream* plain = NewMemory();
        auto* cached = new CCachedStream(inner, CCachedStream::kRead | CCachedStream::kWrite);
        // `random` is passed by reference, so each run continues the sequence and differs from the
        // one before, while the fixed seed lets a failure be repeated.
        RandomRun(cached, plain, random, 3 * 4096, 200);
        cached->Release();
        inner->Release();
        plain->Release();
    }
}

TEST_F(StreamsTest, SmartStreamReadsBackAsAMemoryStream) {
    std::mt19937 random(1048576);
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        IStream* plain = NewMemory();
        auto* smart = new CSmartStream;
        // The span is 1572864 bytes, one and a half times the memory limit, so sizes fall on both
        // sides of it. The move happens once per stream, hence a new stream for each run.
        RandomRun(smart, plain, random, 3 * CSmartStream::kMemoryLimit / 2, 120);
        smart->Release();
        plain->Release();
    }
}

TEST_F(StreamsTest, FileStreamGoesWithItsLastReference) {
    IStream* file = nullptr;
    ASSERT_EQ(OpenStreamOnFile(nullptr, nullptr,
                               SOF_UNIQUEFILENAME | STGM_DELETEONRELEASE | STGM_CREATE | STGM_READWRITE,
                               folder_.Path().c_str(), "ab", &file),
              S_OK);
    ULONG n = 0;
    ASSERT_EQ(file->Write("data", 4, &n), S_OK);
    IStream* clone = nullptr;
    ASSERT_EQ(file->Clone(&clone), S_OK);
    // The clone alone must now keep the file in the folder and readable; its release deletes the
    // file, which TearDown confirms.
    file->Release();
    EXPECT_EQ(FileCount(folder_.Path()), 1);
    EXPECT_EQ(ReadAll(clone), "data");
    clone->Release();
    // Without STGM_CREATE a missing file is an error and none is made.
    EXPECT_EQ(OpenStreamOnFile(nullptr, nullptr, STGM_READWRITE, (folder_.Path() + "/none").c_str(), nullptr,
                               &file),
              MAPI_E_NOT_FOUND);
}

// A target whose writes fail the way an exhausted heap does, by throwing.
class ThrowingTarget final : public NoSupportStream {
public:
    // Commit succeeds, so a failure the writers report can only come from this Write.
    HRESULT Write(const void*, ULONG, ULONG*) override { throw std::bad_alloc(); }
    HRESULT Commit(DWORD) override { return S_OK; }
};

// An IStream call never throws: the writers answer what their target threw with its result, and
// their last release logs the commit that failed the same way.
TEST_F(StreamsTest, EncodingWritersAnswerAnExceptionWithItsResult) {
    for (const bool base64 : {true, false}) {
        SCOPED_TRACE(base64 ? "base64" : "qp");
        IStream* target = new ThrowingTarget;
        // The casts give both arms one type; the two writer pointers do not convert to each other.
        IStream* writer = base64 ? static_cast<IStream*>(new CBase64IStreamWriter(target))
                                 : static_cast<IStream*>(new CQPIStreamWriter(target));
        // From here on the writer's own reference keeps the target alive.
        target->Release();
        // A full kInputSize makes the writer pass output on during Write itself, so the exception
        // arises there and not only at Commit.
        const std::string data(CEncodingIStreamWriter::kInputSize, 'a');
        testing::ScopedLogCapture log;
        ULONG put = 0;
        HRESULT hr = S_OK;
        EXPECT_NO_THROW(hr = writer->Write(data.data(), static_cast<ULONG>(data.size()), &put));
        EXPECT_EQ(hr, MAPI_E_NOT_ENOUGH_MEMORY);
        EXPECT_NO_THROW(hr = writer->Commit(0));
        EXPECT_EQ(hr, MAPI_E_NOT_ENOUGH_MEMORY);
        EXPECT_NO_THROW(writer->Release());
        // One line at least for each of the three failing calls: Write, Commit and the last
        // Release.
        EXPECT_GE(log.Lines().size(), 3u);
    }
}

TEST_F(StreamsTest, WritersOutputDecodesInPython) {
    // The fixed inputs of 1140 and 1141 bytes below rely on this value: one fills the buffer
    // exactly, the other runs over by one.
    EXPECT_EQ(CEncodingIStreamWriter::kInputSize, 1140u);
    std::mt19937 random(2045);
    std::vector<std::string> inputs = {
        "", "abc", "a=b", std::string(70, 'x'), std::string(1140, 'q'), std::string(1141, 'r')};
    for (int i = 0; i < 40; ++i) {
        std::string text(std::uniform_int_distribution<int>(0, 5000)(random), '\0');
        for (char& c : text) {
            // Odd rounds use arbitrary bytes; even ones draw from nine characters that
            // quoted-printable is sensitive to, such as blanks, line ends, '=' and a byte above
            // 127. The modulus 9 never reaches the terminating zero.
            c = i % 2 ? static_cast<char>(random()) : " \t\r\nab=.\x80"[random() % 9];
        }
        inputs.push_back(text);
    }
    std::string requests;
    std::vector<std::string> outputs;
    for (const std::string& input : inputs) {
        for (const bool base64 : {true, false}) {
            IStream* target = NewMemory();
            IStream* writer = base64 ? static_cast<IStream*>(new CBase64IStreamWriter(target))
                                     : static_cast<IStream*>(new CQPIStreamWriter(target));
            // Cut into writes of random sizes.
            std::size_t at = 0;
            while (at < input.size()) {
                // Pieces of 1 to 1500 bytes, so a write may stay below kInputSize or cross it. The
                // empty input gets no Write at all, only the Commit.
                const std::size_t n = std::min<std::size_t>(input.size() - at, random() % 1500 + 1);
                ULONG put = 0;
                ASSERT_EQ(writer->Write(input.data() + at, static_cast<ULONG>(n), &put), S_OK);
                ASSERT_EQ(put, n);
                at += n;
            }
            ASSERT_EQ(writer->Commit(0), S_OK);
            writer->Release();
            // Read only after the commit and the release, when nothing can be left in the writer.
            // Each input adds two outputs, base64 at an even index and quoted-printable at the odd
            // one after it.
            outputs.push_back(ReadAll(target));
            target->Release();
            requests += std::string(base64 ? "base64 " : "qp ") + testing::PeerHex(outputs.back()) + "\n";
        }
    }
    // Index 2 is "abc" in base64, 5 is "a=b" and 7 the 70 'x' in quoted-printable. The latter
    // break after 65 characters plus '=', leaving 5, and end with a soft line break although the
    // input has no line end.
    EXPECT_EQ(outputs[2], "YWJj");
    EXPECT_EQ(outputs[5], "a=3Db=\r\n");
    EXPECT_EQ(outputs[7], std::string(65, 'x') + "=\r\n" + std::string(5, 'x') + "=\r\n");
    // The peer is started once for the 92 requests, 46 inputs in two encodings, and answers them
    // in order.
    const std::vector<std::string> answers =
        testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_STREAMS_PEER, requests);
    ASSERT_EQ(answers.size(), outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const std::string& input = inputs[i / 2];
        SCOPED_TRACE("input " + std::to_string(i / 2) + (i % 2 == 0 ? " base64" : " qp"));
        std::istringstream fields(answers[i]);
        std::string decoded;
        std::size_t longest = 0;
        fields >> decoded >> longest;
        // "-" stands for empty data: an empty field would be skipped by >>, which would then take
        // the line length for the content.
        EXPECT_EQ(decoded == "-" ? std::string() : testing::PeerUnhex(decoded), input);
        EXPECT_LE(longest, i % 2 == 0 ? 76u : 68u);
    }
}

}  // namespace
}  // namespace sorvan
