// The adapters between IStream and the foundation's Stream, CopyIStreamToStream and the memory
// reader: their edge cases, and random operations against plain memory streams.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/base/stream/file_in_memory_stream.h"
#include "lib/base/stream/memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "mapi/common/streams/istream_to_stream.h"
#include "mapi/common/streams/memory_istream_reader.h"
#include "mapi/common/streams/smart_stream.h"
#include "mapi/common/streams/stream_test_util.h"
#include "mapi/common/streams/stream_to_istream.h"
#include "platform/mapi/com_streams.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/error.h"
#include "platform/win32/testing/scoped_environment.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using test::NewMemory;
using test::ReadAll;

// Keeps the low eight bits of each generator value, so zero bytes can occur and text handling that
// stops at one would show. The same size and seed give the same bytes, which makes a failure
// repeatable.
std::string Pattern(std::size_t size, unsigned seed) {
    std::string text(size, '\0');
    std::mt19937 random(seed);
    for (char& c : text) {
        c = static_cast<char>(random());
    }
    return text;
}

// A foundation stream whose transfers fail with a chosen state, as a broken or silent connection
// does.
class FailingStream final : public Stream {
public:
    explicit FailingStream(StreamState state) : state_(state) {}
    // Sets the last error along with the -1, as a Win32 transfer would: ERROR_TIMEOUT for the
    // timed-out state and ERROR_GEN_FAILURE for others. Write comes through here too, so both
    // directions fail alike.
    std::int32_t Read(void*, std::int32_t) override {
        SetLastError(state_ == kStreamTimedOut ? ERROR_TIMEOUT : ERROR_GEN_FAILURE);
        return -1;
    }
    std::int32_t Write(const void*, std::int32_t) override { return Read(nullptr, 0); }
    StreamState ReadState() override { return state_; }
    StreamState WriteState() override { return state_; }

private:
    StreamState state_;
};

// An IStream whose answers are set by the test, and which counts its commits.
class ScriptedStream final : public ComStreamBase {
public:
    HRESULT readResult = S_OK;
    // Reported to the caller as it stands, even when it exceeds the count asked for.
    ULONG readCount = 0;
    HRESULT writeResult = S_OK;
    ULONGLONG statSize = 0;
    ULONGLONG copied = 0;
    // Lets a test tell a commit made when the adapter ends from one made during its transfers.
    int commits = 0;

    static ScriptedStream* Create() { return new ScriptedStream; }
    [[nodiscard]] HRESULT Read(void* buffer, ULONG count, ULONG* read) override {
        // The fill stops at the caller's count while the reported count does not. With a request
        // of 8 and readCount 100, eight bytes are written and 100 are claimed, so an adapter's
        // handling of a wrong count can be tested without overrunning its buffer.
        std::memset(buffer, 'r', std::min(count, readCount));
        *read = readCount;
        return readResult;
    }
    [[nodiscard]] HRESULT Write(const void*, ULONG count, ULONG* written) override {
        *written = SUCCEEDED(writeResult) ? count : 0;
        return writeResult;
    }
    // Refusing each seek gives the adapter's Seek a failure to pass on. The size-limit copy below
    // still succeeds over this stream, so that copy must not depend on seeking.
    [[nodiscard]] HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override {
        return STG_E_INVALIDFUNCTION;
    }
    // The fixed error is what the adapter's Truncate has to turn into ERROR_OUTOFMEMORY.
    [[nodiscard]] HRESULT SetSize(ULARGE_INTEGER) override { return E_OUTOFMEMORY; }
    [[nodiscard]] HRESULT CopyTo(IStream*, ULARGE_INTEGER count, ULARGE_INTEGER* read,
                                 ULARGE_INTEGER* written) override {
        // Claims the whole count without touching the target: only the size check matters here.
        copied = count.QuadPart;
        read->QuadPart = count.QuadPart;
        written->QuadPart = count.QuadPart;
        return S_OK;
    }
    [[nodiscard]] HRESULT Commit(DWORD) override {
        ++commits;
        return S_OK;
    }
    [[nodiscard]] HRESULT Revert() override { return S_OK; }
    [[nodiscard]] HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return S_OK; }
    [[nodiscard]] HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return S_OK; }
    [[nodiscard]] HRESULT Stat(STATSTG* stat, DWORD) override {
        *stat = STATSTG{};
        // Only the size is filled in; the rest of the structure stays zero.
        stat->cbSize.QuadPart = statSize;
        return S_OK;
    }
    [[nodiscard]] HRESULT Clone(IStream**) override { return E_NOTIMPL; }
};

TEST(StreamToIStream, ReadsAndWritesThroughTheStream) {
    StringStream text;
    ASSERT_EQ(text.Write("hello", 5), 5);
    // The write left the position at 5, and the adapter reads from wherever its stream stands.
    text.Seek(0, kSeekBegin);
    auto* adapter = new CStreamToIStream(&text);
    // The buffer starts zeroed and n starts at 99, so a count the adapter failed to set would be
    // noticed.
    char buffer[16] = {};
    ULONG n = 99;
    EXPECT_EQ(adapter->Read(buffer, 3, &n), S_OK);
    EXPECT_EQ(std::string(buffer, n), "hel");
    // Only two of the ten requested bytes remain. A short read is still S_OK, and the count alone
    // tells the caller how much arrived.
    EXPECT_EQ(adapter->Read(buffer, 10, &n), S_OK);
    EXPECT_EQ(std::string(buffer, n), "lo");
    // The end of data is no failure.
    EXPECT_EQ(adapter->Read(buffer, 10, &n), S_OK);
    EXPECT_EQ(n, 0u);
    // Reading has moved the shared position to 5, the end of the text, so this write appends.
    EXPECT_EQ(adapter->Write(" world", 6, &n), S_OK);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(text.Text(), "hello world");
    EXPECT_EQ(adapter->Read(nullptr, 1, &n), STG_E_INVALIDPOINTER);

    const ULARGE_INTEGER zero{};
    IStream* none = nullptr;
    STATSTG stat{};
    // Commit is accepted although there is nothing to do, so callers that commit after writing see
    // no error. The calls that would need a position, a size or a copy of the stream are refused.
    EXPECT_EQ(adapter->Commit(0), S_OK);
    EXPECT_EQ(adapter->Seek(Offset(0), STREAM_SEEK_SET, nullptr), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(adapter->SetSize(zero), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(adapter->CopyTo(adapter, zero, nullptr, nullptr), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(adapter->Revert(), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(adapter->LockRegion(zero, zero, 0), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(adapter->UnlockRegion(zero, zero, 0), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(adapter->Stat(&stat, STATFLAG_NONAME), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(adapter->Clone(&none), MAPI_E_NO_SUPPORT);

    void* object = nullptr;
    EXPECT_EQ(adapter->QueryInterface(IID_IStream, &object), S_OK);
    EXPECT_EQ(object, static_cast<IStream*>(adapter));
    EXPECT_EQ(adapter->QueryInterface(IID_IMAPITable, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(adapter->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);
    // The successful query for IID_IStream added a second reference; the refused ones added none.
    // The first release therefore leaves 1 and the second destroys the adapter.
    EXPECT_EQ(adapter->Release(), 1u);
    EXPECT_EQ(adapter->Release(), 0u);
}

// A caller must be able to tell a broken transfer from the end of data, which is S_OK with a count
// of 0. Both failing states, the timeout included, have to give E_FAIL, and the count must still
// be set to 0 from its old value of 99.
TEST(StreamToIStream, FailuresAreNotTheEndOfData) {
    struct Case {
        StreamState state;
        HRESULT read;
    };
    for (const Case& c : {Case{kStreamError, E_FAIL}, Case{kStreamTimedOut, E_FAIL}}) {
        SCOPED_TRACE(c.state);
        FailingStream broken(c.state);
        auto* adapter = new CStreamToIStream(&broken);
        char buffer[4];
        ULONG n = 99;
        EXPECT_EQ(adapter->Read(buffer, 4, &n), c.read);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(adapter->Write("abcd", 4, &n), E_FAIL);
        EXPECT_EQ(n, 0u);
        // The adapter holds a reference to broken, so it has to go before the local stream leaves
        // its scope.
        adapter->Release();
    }
    // A writer that takes part of the bytes: E_FAIL with the count that went.
    char block[4];
    // The stream is bounded by the 4-byte block, so it accepts four of the six bytes written
    // below.
    MemoryStream small(block, sizeof block);
    auto* adapter = new CStreamToIStream(&small);
    ULONG n = 0;
    EXPECT_EQ(adapter->Write("abcdef", 6, &n), E_FAIL);
    EXPECT_EQ(n, 4u);
    adapter->Release();
}

// A foundation stream that counts what it is asked for and touches no memory.
class CountingStream final : public Stream {
public:
    std::vector<std::int32_t> counts;
    // Claims full success for whatever count it gets. Because the pointer is ignored, a single
    // char can stand for a buffer of almost 4 GiB in the test below.
    std::int32_t Read(void*, std::int32_t count) override {
        counts.push_back(count);
        return count;
    }
    // Shares the list with Read, so counts holds the pieces of both directions in call order.
    std::int32_t Write(const void*, std::int32_t count) override { return Read(nullptr, count); }
    StreamState ReadState() override { return kStreamOk; }
    StreamState WriteState() override { return kStreamOk; }
};

// An IStream count is an unsigned 32-bit value, while the foundation's is signed and ends at
// 0x7FFFFFFF. The write of 0x90000000 splits into 0x7FFFFFFF and 0x10000001. The read of
// 0xFFFFFFFF needs two full pieces, which make 0xFFFFFFFE, and a last piece of 1.
TEST(StreamToIStream, LargeCountsGoInPiecesTheFoundationCanCount) {
    CountingStream counting;
    auto* adapter = new CStreamToIStream(&counting);
    char any = 0;
    ULONG n = 0;
    EXPECT_EQ(adapter->Write(&any, 0x90000000u, &n), S_OK);
    EXPECT_EQ(n, 0x90000000u);
    EXPECT_EQ(adapter->Read(&any, 0xFFFFFFFFu, &n), S_OK);
    EXPECT_EQ(n, 0xFFFFFFFFu);
    EXPECT_EQ(counting.counts,
              (std::vector<std::int32_t>{0x7FFFFFFF, 0x10000001, 0x7FFFFFFF, 0x7FFFFFFF, 1}));
    adapter->Release();
}

TEST(StreamToIStream, KeepsItsStreamAlive) {
    auto* text = new StringStream;
    auto* adapter = new CStreamToIStream(text);
    // One reference belongs to the creator and one to the adapter. After the creator lets go, text
    // may still be used below only because the adapter keeps it alive.
    EXPECT_EQ(text->RefCount(), 2);
    ReleaseStream(text);  // the creator's reference
    ULONG n = 0;
    EXPECT_EQ(adapter->Write("still here", 10, &n), S_OK);
    EXPECT_EQ(text->Text(), "still here");
    adapter->Release();  // the last reference: the stream goes (the sanitizer checks)
}

TEST(CopyIStreamToStream, CopiesTheWholeStreamOrFails) {
    const std::string data = Pattern(100000, 7);
    auto* smart = new CSmartStream;
    ULONG n = 0;
    // The write leaves the position at the end of the 100000 bytes, which sets up the failing copy
    // below.
    ASSERT_EQ(smart->Write(data.data(), static_cast<ULONG>(data.size()), &n), S_OK);
    StringStream target;
    // Left at its end, the stream would send nothing of the size the peer was promised.
    EXPECT_EQ(CopyIStreamToStream(smart, &target), E_FAIL);
    EXPECT_EQ(target.Text(), "");
    // A copy starts at the current position and moves it, so each copy in this test that should
    // succeed needs a rewind first.
    ASSERT_EQ(smart->Seek(Offset(0), STREAM_SEEK_SET, nullptr), S_OK);
    EXPECT_EQ(CopyIStreamToStream(smart, &target), S_OK);
    EXPECT_EQ(target.Text(), data);
    // A target that takes only part fails the copy.
    ASSERT_EQ(smart->Seek(Offset(0), STREAM_SEEK_SET, nullptr), S_OK);
    char block[1000];
    MemoryStream small(block, sizeof block);
    EXPECT_TRUE(FAILED(CopyIStreamToStream(smart, &small)));
    // The bytes that did fit stay in the target: a failed copy is not undone, and here the first
    // 1000 bytes of the data remain.
    EXPECT_EQ(std::string(block, sizeof block), data.substr(0, sizeof block));
    smart->Release();
    EXPECT_EQ(CopyIStreamToStream(nullptr, &target), E_INVALIDARG);

    // Past 1 MiB the stream lives in a file and copies through its 1 MiB block in chunks.
    win32::test::TemporaryDirectory folder;
    // Declared after folder and so destroyed before it, which keeps the directory in place for as
    // long as TMPDIR is under this object's control.
    win32::test::ScopedEnvironment environment;
    environment.Set("TMPDIR", folder.Path());
    // Two full limits and a remainder, so the copy has to handle whole chunks as well as a shorter
    // last one.
    const std::string big = Pattern(2 * CSmartStream::kMemoryLimit + 12345, 8);
    smart = new CSmartStream;
    ASSERT_EQ(smart->Write(big.data(), static_cast<ULONG>(big.size()), &n), S_OK);
    // Confirms that the data has left memory; otherwise the checks below would repeat the
    // in-memory case.
    ASSERT_FALSE(smart->InMemory());
    ASSERT_EQ(smart->Seek(Offset(0), STREAM_SEEK_SET, nullptr), S_OK);
    StringStream bigTarget;
    EXPECT_EQ(CopyIStreamToStream(smart, &bigTarget), S_OK);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of over 2 MiB
    // each.
    EXPECT_TRUE(bigTarget.Text() == big);
    smart->Release();

    // 4 GiB is more than a literal's announced size can carry; one byte less is copied.
    auto* huge = ScriptedStream::Create();
    // This is 2 to the power 32, the first size that does not fit in 32 bits. The refusal has to
    // come before CopyTo is called, which the untouched copied count shows.
    huge->statSize = 0x100000000ULL;
    EXPECT_EQ(CopyIStreamToStream(huge, &target), E_OUTOFMEMORY);
    EXPECT_EQ(huge->copied, 0u);
    huge->statSize = 0xFFFFFFFFULL;
    EXPECT_EQ(CopyIStreamToStream(huge, &target), S_OK);
    EXPECT_EQ(huge->copied, 0xFFFFFFFFULL);
    huge->Release();
}

TEST(IStreamToStream, EndOfDataIsNotAFailure) {
    IStream* memory = NewMemory();
    const std::string data = Pattern(10000, 3);
    ULONG n = 0;
    ASSERT_EQ(memory->Write(data.data(), static_cast<ULONG>(data.size()), &n), S_OK);
    ASSERT_EQ(memory->Seek(Offset(0), STREAM_SEEK_SET, nullptr), S_OK);
    auto* adapter = new CIStreamToStream(memory);
    memory->Release();  // the adapter holds its own reference
    char buffer[16];
    // A request for nothing gives 0 without being an error.
    EXPECT_EQ(adapter->Read(buffer, 0), 0);
    // Two bytes before the end of 10000 is 9998. The next read gets those two bytes, and only the
    // one after it, which gets none, is checked for the end state.
    ASSERT_EQ(adapter->Seek(-2, kSeekEnd), 9998);
    EXPECT_EQ(adapter->Read(buffer, 16), 2);
    EXPECT_EQ(adapter->Read(buffer, 16), 0);
    EXPECT_EQ(adapter->ReadState(), kStreamEnd);
    // So the foundation's own copy runs to the end and succeeds.
    ASSERT_EQ(adapter->Seek(0, kSeekBegin), 0);
    StringStream copy;
    std::int64_t count = 0;
    EXPECT_EQ(adapter->CopyTo(copy, &count), 0);
    EXPECT_EQ(count, 10000);
    EXPECT_EQ(copy.Text(), data);

    EXPECT_EQ(adapter->Size(), 10000);
    // The three origins in turn: 5 from the start, 5 further on to 10, then the end at 10000.
    EXPECT_EQ(adapter->Seek(5, kSeekBegin), 5);
    EXPECT_EQ(adapter->Seek(5, kSeekCurrent), 10);
    EXPECT_EQ(adapter->Seek(0, kSeekEnd), 10000);
    // The value 3 is none of the three origins. It must fail with ERROR_BAD_ARGUMENTS, as the
    // negative size below does.
    EXPECT_EQ(adapter->Seek(0, 3), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(adapter->Truncate(-1), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(adapter->Truncate(100), 0);
    EXPECT_EQ(adapter->Size(), 100);
    // The creator's reference is the last one, so this ends the adapter and with it the adapter's
    // hold on the memory stream.
    ReleaseStream(adapter);
}

TEST(IStreamToStream, FailuresSetTheStateAndTheCause) {
    struct Case {
        HRESULT result;
        DWORD cause;
    };
    // The three results cover different translations. E_OUTOFMEMORY and the disk-full result carry
    // a Win32 code in their low bits, which becomes the cause. STG_E_READFAULT belongs to the
    // storage facility and has no such code, so the general ERROR_GEN_FAILURE is expected.
    for (const Case& c : {Case{E_OUTOFMEMORY, ERROR_OUTOFMEMORY}, Case{STG_E_READFAULT, ERROR_GEN_FAILURE},
                          Case{HRESULT_FROM_WIN32(ERROR_DISK_FULL), ERROR_DISK_FULL}}) {
        SCOPED_TRACE(c.result);
        auto* scripted = ScriptedStream::Create();
        scripted->readResult = c.result;
        scripted->writeResult = c.result;
        {
            // A local in its own block, so its destructor runs before the commit count is checked
            // below. The test keeps its own reference, which lets it change the script during the
            // block and read the count afterwards.
            CIStreamToStream adapter(scripted);
            char buffer[8];
            EXPECT_EQ(adapter.Read(buffer, 8), -1);
            // Read straight after the failing call, because a later call may overwrite the
            // thread's last error.
            EXPECT_EQ(GetLastError(), c.cause);
            EXPECT_EQ(adapter.ReadState(), kStreamError);
            EXPECT_EQ(adapter.Write("abc", 3), -1);
            EXPECT_EQ(GetLastError(), c.cause);
            EXPECT_EQ(adapter.WriteState(), kStreamError);
            // A later transfer that works is reported as such, not as the old failure.
            scripted->readResult = S_OK;
            scripted->readCount = 8;
            scripted->writeResult = S_OK;
            EXPECT_EQ(adapter.Read(buffer, 8), 8);
            EXPECT_EQ(adapter.ReadState(), kStreamOk);
            EXPECT_EQ(adapter.Write("abc", 3), 3);
            EXPECT_EQ(adapter.WriteState(), kStreamOk);
            // Bytes that come with S_FALSE are the last ones.
            scripted->readResult = S_FALSE;
            scripted->readCount = 3;
            // Three bytes arrive and the state already says the end, unlike a short read with
            // S_OK, after which the state stays kStreamOk.
            EXPECT_EQ(adapter.Read(buffer, 8), 3);
            EXPECT_EQ(adapter.ReadState(), kStreamEnd);
            // A count larger than the request is not believed.
            scripted->readResult = S_OK;
            scripted->readCount = 100;
            // The request bounds the result: 100 is claimed, but only 8 bytes were asked for and
            // the buffer holds no more. Passing on 100 would send the caller past its end.
            EXPECT_EQ(adapter.Read(buffer, 8), 8);
            EXPECT_EQ(adapter.Seek(0, kSeekBegin), -1);
            // The script's SetSize answers E_OUTOFMEMORY, which has to arrive as the last error
            // checked next.
            EXPECT_EQ(adapter.Truncate(0), -1);
            EXPECT_EQ(GetLastError(), ERROR_OUTOFMEMORY);
            EXPECT_EQ(scripted->commits, 0);
        }
        // The adapter's end commits the IStream once.
        EXPECT_EQ(scripted->commits, 1);
        scripted->Release();
    }
    // An adapter without an IStream reports -1 from its calls, and it must also survive its own
    // destruction at the end of the test.
    CIStreamToStream none(nullptr);
    char buffer[4];
    EXPECT_EQ(none.Read(buffer, 4), -1);
    EXPECT_EQ(none.Write("x", 1), -1);
    EXPECT_EQ(none.Size(), -1);
    EXPECT_EQ(none.Seek(0, kSeekBegin), -1);
}

// Random reads, writes, seeks and truncations through the adapter over a memory IStream and on
// the foundation's own memory stream read back alike.
TEST(IStreamToStream, ReadsBackAsAFoundationMemoryStream) {
    // A fixed seed repeats the same operations on each run of the test, so the run and step in a
    // failure's trace are enough to find it again.
    std::mt19937 random(1142);
    auto pick = [&](std::int64_t high) {
        // Both ends are included: pick(5) yields 0 to 5, and pick(size) can choose the very end of
        // the data.
        return std::uniform_int_distribution<std::int64_t>(0, high)(random);
    };
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        IStream* memory = NewMemory();
        CIStreamToStream tested(memory);
        memory->Release();
        FileInMemoryStream plain;
        std::vector<char> data(20000);
        for (int step = 0; step < 300; ++step) {
            // Six values are drawn and two of them mean a write, so the streams tend to hold data
            // for the other operations to work on.
            const int operation = static_cast<int>(pick(5));
            SCOPED_TRACE("step " + std::to_string(step) + " operation " + std::to_string(operation));
            switch (operation) {
                case 0:
                case 1: {
                    // About half the writes are at most 64 bytes and the rest go up to 20000, the
                    // size of data, so the fill loop stays inside the vector.
                    const auto count = static_cast<std::int32_t>(pick(1) ? pick(64) : pick(20000));
                    for (std::int32_t i = 0; i < count; ++i) {
                        data[static_cast<std::size_t>(i)] = static_cast<char>(random());
                    }
                    ASSERT_EQ(tested.Write(data.data(), count), plain.Write(data.data(), count));
                    break;
                }
                case 2: {
                    const auto count = static_cast<std::int32_t>(pick(1) ? pick(64) : pick(9000));
                    // The extra byte keeps the vectors from being empty when count is 0, so data()
                    // yields a usable pointer.
                    std::vector<char> x(static_cast<std::size_t>(count) + 1);
                    std::vector<char> y(static_cast<std::size_t>(count) + 1);
                    const std::int32_t a = tested.Read(x.data(), count);
                    ASSERT_EQ(a, plain.Read(y.data(), count));
                    ASSERT_EQ(std::memcmp(x.data(), y.data(), static_cast<std::size_t>(a)), 0);
                    // A read of zero bytes says nothing about the end, so its state is not
                    // compared. Otherwise the adapter should report the end only when nothing
                    // came. With 10 bytes left and 64 requested, the first read returns 10 with
                    // kStreamOk, and the next returns 0 with kStreamEnd.
                    if (count > 0) {
                        ASSERT_EQ(tested.ReadState(),
                                  plain.ReadState() == kStreamEnd && a == 0 ? kStreamEnd : kStreamOk);
                    }
                    break;
                }
                case 3: {
                    // Targets inside the data: the foundation's memory stream refuses others.
                    const int whence = static_cast<int>(pick(2));
                    const std::int64_t size = plain.Size();
                    const std::int64_t base = whence == kSeekBegin     ? 0
                                              : whence == kSeekCurrent ? plain.Position()
                                                                       : size;
                    // Draws the target first and turns it into an offset from the chosen origin.
                    // With size 100, position 40 and target 10, a seek from the current position
                    // gets -30.
                    const std::int64_t offset = pick(size) - base;
                    ASSERT_EQ(tested.Seek(offset, whence), plain.Seek(offset, whence));
                    break;
                }
                case 4: {
                    // The range reaches beyond many of the sizes that occur, so this grows the
                    // streams as well as shortening them.
                    const std::int64_t size = pick(40000);
                    ASSERT_EQ(tested.Truncate(size), plain.Truncate(size));
                    // The foundation's stream lowers its position to a shorter size; the IStream
                    // keeps it. Both go on from the same place.
                    const std::int64_t at = plain.Position();
                    ASSERT_EQ(tested.Seek(at, kSeekBegin), at);
                    break;
                }
                default:
                    ASSERT_EQ(tested.Size(), plain.Size());
                    break;
            }
        }
        ASSERT_EQ(tested.Size(), plain.Size());
        // Both streams are rewound because CopyTo starts at the current position. The full
        // contents are then compared, including parts that no random read touched.
        ASSERT_EQ(tested.Seek(0, kSeekBegin), 0);
        ASSERT_EQ(plain.Seek(0, kSeekBegin), 0);
        StringStream a;
        StringStream b;
        std::int64_t ca = 0;
        std::int64_t cb = 0;
        ASSERT_EQ(tested.CopyTo(a, &ca), 0);
        ASSERT_EQ(plain.CopyTo(b, &cb), 0);
        ASSERT_EQ(a.Text(), b.Text());
    }
}

// Random reads and writes through the adapter over the foundation's memory stream, with the
// owner moving the stream between them, read back as a memory IStream given the same calls.
TEST(StreamToIStream, ReadsBackAsAMemoryIStream) {
    std::mt19937 random(2342);
    auto pick = [&](ULONGLONG high) { return std::uniform_int_distribution<ULONGLONG>(0, high)(random); };
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        FileInMemoryStream stream;
        // The adapter and this test share one stream object, so moving the stream directly also
        // moves where the adapter's next transfer starts.
        auto* tested = new CStreamToIStream(&stream);
        IStream* plain = NewMemory();
        std::vector<char> data(20000);
        for (int step = 0; step < 300; ++step) {
            // Values 0 and 1 write, 2 reads and 3 moves both streams.
            const int operation = static_cast<int>(pick(3));
            SCOPED_TRACE("step " + std::to_string(step) + " operation " + std::to_string(operation));
            if (operation <= 1) {
                const auto count = static_cast<ULONG>(pick(1) ? pick(64) : pick(20000));
                for (ULONG i = 0; i < count; ++i) {
                    data[i] = static_cast<char>(random());
                }
                ULONG a = 0;
                ULONG b = 0;
                ASSERT_EQ(tested->Write(data.data(), count, &a), S_OK);
                ASSERT_EQ(plain->Write(data.data(), count, &b), S_OK);
                ASSERT_EQ(a, b);
            } else if (operation == 2) {
                const auto count = static_cast<ULONG>(pick(1) ? pick(64) : pick(9000));
                std::vector<char> x(count + 1);
                std::vector<char> y(count + 1);
                ULONG a = 0;
                ULONG b = 0;
                // S_OK is required even at the end of the data, where the counts compared below
                // are simply 0 on both sides.
                ASSERT_EQ(tested->Read(x.data(), count, &a), S_OK);
                ASSERT_EQ(plain->Read(y.data(), count, &b), S_OK);
                ASSERT_EQ(a, b);
                ASSERT_EQ(std::memcmp(x.data(), y.data(), a), 0);
            } else {
                // The adapter itself refuses Seek, so the owner moves the stream underneath it.
                // The target lies between 0 and the size inclusive, which the foundation's stream
                // accepts.
                const auto at = static_cast<std::int64_t>(pick(static_cast<ULONGLONG>(stream.Size())));
                ASSERT_EQ(stream.Seek(at, kSeekBegin), at);
                ASSERT_EQ(plain->Seek(Offset(at), STREAM_SEEK_SET, nullptr), S_OK);
            }
        }
        // Drops the adapter's reference while the local stream still exists; the stream is read
        // directly from here on.
        tested->Release();
        ASSERT_EQ(stream.Seek(0, kSeekBegin), 0);
        StringStream all;
        std::int64_t count = 0;
        ASSERT_EQ(stream.CopyTo(all, &count), 0);
        ASSERT_EQ(std::string(all.Text()), ReadAll(plain));
        plain->Release();
    }
}

TEST(MemoryReader, SeeksReadsAndCopies) {
    const std::string data = Pattern(3000, 5);
    auto* reader = new CMemmoryIStreamReader(data.data(), static_cast<ULONG>(data.size()));
    struct Case {
        LONGLONG offset;
        DWORD origin;
        HRESULT result;
        ULONGLONG position;  // after the call
    };
    // The cases run in order on one reader, so each starts from the position the previous one
    // left. From 150, a move of 2851 would reach 3001 and is refused, while 2850 lands exactly on
    // the size of 3000.
    const Case cases[] = {
        {100, STREAM_SEEK_SET, S_OK, 100},
        {50, STREAM_SEEK_CUR, S_OK, 150},
        {2851, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 150},  // past the end: refused, kept
        {2850, STREAM_SEEK_CUR, S_OK, 3000},
        {0, STREAM_SEEK_END, S_OK, 3000},
        {-10, STREAM_SEEK_END, STG_E_INVALIDFUNCTION, 3000},  // negative: above 0xFFFFFFFF
        {0x100000000LL, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION, 3000},
        {5000, STREAM_SEEK_SET, S_OK, 5000},  // beyond the end is accepted ...
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " from " + std::to_string(c.origin));
        ULARGE_INTEGER at{};
        // A start value that no case expects, so a position the reader did not store cannot pass
        // as correct.
        at.QuadPart = 12345;
        EXPECT_EQ(reader->Seek(Offset(c.offset), c.origin, &at), c.result);
        if (FAILED(c.result)) {
            // The position kept (inside the block here, so a move by 0 reads it).
            ASSERT_EQ(reader->Seek(Offset(0), STREAM_SEEK_CUR, &at), S_OK);
        }
        EXPECT_EQ(at.QuadPart, c.position);
    }
    // ... and a read there returns nothing.
    char buffer[10];
    ULONG n = 99;
    EXPECT_EQ(reader->Read(buffer, 10, &n), S_OK);
    EXPECT_EQ(n, 0u);
    // This reader needs somewhere to store the new position, even if the caller has no use for it;
    // hence the ignored variable below.
    EXPECT_EQ(reader->Seek(Offset(0), STREAM_SEEK_SET, nullptr), STG_E_INVALIDPOINTER);

    // CopyTo reports what moved, as every IStream does.
    ULARGE_INTEGER ignored{};
    ASSERT_EQ(reader->Seek(Offset(1000), STREAM_SEEK_SET, &ignored), S_OK);
    IStream* target = NewMemory();
    ULARGE_INTEGER read{};
    ULARGE_INTEGER written{};
    read.QuadPart = written.QuadPart = 12345;
    // Starts at 1000 and moves to 2500. The next call asks for 5000 but only 500 remain, so it
    // reports 500 and still succeeds. The target then holds the last 2000 bytes.
    EXPECT_EQ(reader->CopyTo(target, Count(1500), &read, &written), S_OK);
    EXPECT_EQ(read.QuadPart, 1500u);
    EXPECT_EQ(written.QuadPart, 1500u);
    EXPECT_EQ(reader->CopyTo(target, Count(5000), &read, &written), S_OK);
    EXPECT_EQ(read.QuadPart, 500u);
    EXPECT_EQ(written.QuadPart, 500u);
    EXPECT_EQ(ReadAll(target), data.substr(1000));
    target->Release();
    // A target that fails: its error, and the count that went.
    auto* refusing = ScriptedStream::Create();
    // The scripted Write takes nothing when it fails, so the count reported for the copy has to be
    // 0.
    refusing->writeResult = STG_E_MEDIUMFULL;
    ASSERT_EQ(reader->Seek(Offset(0), STREAM_SEEK_SET, &ignored), S_OK);
    EXPECT_EQ(reader->CopyTo(refusing, Count(100), &read, &written), STG_E_MEDIUMFULL);
    EXPECT_EQ(written.QuadPart, 0u);
    refusing->Release();
    reader->Release();
}

}  // namespace
}  // namespace sorvan
