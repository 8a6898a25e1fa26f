/*
 * Drives a connection stream over a scripted raw stream and checks what is sent, what is read and
 * who still holds a reference. The scripted input plays the server, while the raw stream's output
 * and call counters show what really went out. In the replay tests a reply is registered first,
 * then the tagged command is written, and only then is the reply read. A recording profiler turns
 * the brackets around reads, writes and replays into strings such as "enter 1" and "leave 14".
 * Reference counts and LiveCount show that streams are released on replacement, removal, detach
 * and destruction.
 */
#include "mapi/protocol/connection/connection_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/base/core/hexcept.h"
#include "lib/base/stream/line_end.h"
#include "lib/base/stream/line_tokenizer.h"
#include "lib/base/stream/memory_stream.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/stream_ptr.h"
#include "mapi/protocol/connection/imap_literal_stream.h"
#include "mapi/protocol/connection/stream_test_support.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::NewMemory;
using testing::RecordingProfiler;
using testing::ScriptedStream;
using Events = std::vector<std::string>;

// A body fetched ahead, and a later command that asks for it again under another tag.
constexpr const char* kRegistered = "uid fetch 12 (uid body.peek[1])\r\n";
// The first 8 bytes are the tag with its space and the other 33 equal kRegistered apart from case,
// 41 bytes in all. The lookup therefore has to skip the tag and ignore case.
constexpr const char* kCommand = "A000007 UID FETCH 12 (UID BODY.PEEK[1])\r\n";
// The {5} announces the five bytes of "hello"; the closing parenthesis and CR LF follow the
// literal. The whole reply is 40 bytes long.
constexpr const char* kBody = "* 12 FETCH (UID 12 BODY[1] {5}\r\nhello)\r\n";
// Carries the tag of the command that fetched it, A000003, which differs from kCommand's tag, so a
// replay that forgot to rewrite it would show. It is 28 bytes long.
constexpr const char* kCompletion = "A000003 OK FETCH completed\r\n";

// Seeks to the start and reads to the end, so the stream's position is lost; a caller that still
// needs the stream read must seek back itself. A short read shortens the result instead of leaving
// zero bytes at its end.
std::string Contents(Stream* stream) {
    const std::int64_t size = stream->Size();
    std::string text(static_cast<std::size_t>(size), '\0');
    stream->Seek(0, kSeekBegin);
    text.resize(static_cast<std::size_t>(stream->ReadFully(text.data(), static_cast<std::int32_t>(size))));
    return text;
}

// A connection stream over a scripted raw stream that the test keeps a pointer to.
struct Connection {
    // The creation reference of the raw stream goes to rawRef, and the connection stream adds its
    // own. The test can therefore inspect the raw stream after the connection stream has been
    // detached or destroyed.
    explicit Connection(std::string input = {})
        : raw(new ScriptedStream(std::move(input))), rawRef(raw), stream(new ConnectionStream(raw)) {}

    // Returns the stream's own result, so a test sees the byte count, or -1 for a refused or
    // failed write.
    std::int32_t Write(const std::string& text) {
        return stream->Write(text.data(), static_cast<std::int32_t>(text.size()));
    }

    // Reads through the connection stream, not from the raw one, so bytes held by the reader come
    // first, then any replay, then the network.
    std::string ReadAll() { return testing::ReadToEnd(*stream); }

    // Registers the example's reply; the test keeps a reference on each stream.
    void RegisterExample() {
        // The holders take over the creation references and the registration below adds one more
        // to each stream, so a count of 2 means registered and 1 means released.
        body.Assign(NewMemory(kBody));
        completion.Assign(NewMemory(kCompletion));
        stream->AddPrefetchedReply(kRegistered, body.Get(), completion.Get(), true);
    }

    // The order of these members matters: they are initialised from top to bottom, so the pointer
    // is set before rawRef and stream use it. Destruction runs the other way and frees the
    // connection stream while rawRef still keeps the raw stream alive.
    ScriptedStream* raw;
    StreamPtr rawRef;
    BasicStreamPtr<ConnectionStream> stream;
    // Empty until RegisterExample runs; tests use them to look at reference counts and at the
    // rewritten completion line.
    StreamPtr body;
    StreamPtr completion;
};

// The constructor has to throw before any object exists, so there is nothing to release here.
TEST(ConnectionStreamTest, NullRawStreamThrows) {
    EXPECT_THROW(ConnectionStream(nullptr), hexcept);
}

TEST(ConnectionStreamTest, BuildsItsStackOverTheRawStream) {
    // Compared as a difference, because the counter covers the whole process and need not start at
    // zero.
    const std::int64_t before = ConnectionStream::LiveCount();
    {
        Connection c;
        EXPECT_EQ(ConnectionStream::LiveCount(), before + 1);
        // The creator's, the connection's, and the prefetch input's two.
        EXPECT_EQ(c.raw->RefCount(), 4);
        EXPECT_TRUE(c.stream->Strict());
        EXPECT_FALSE(c.stream->IsDetached());
        EXPECT_EQ(c.stream->GetStream(), c.raw);
        ASSERT_NE(c.stream->PrefetchInput(), nullptr);
        EXPECT_EQ(c.stream->PrefetchInput()->NetworkInput(), c.raw);
        EXPECT_EQ(c.stream->GetBufferSize(), ConnectionStream::kReaderSize);
        // A cast to the class itself must give back the same pointer. The two bases are checked
        // for non-null only, since with multiple inheritance a base pointer may have a different
        // address.
        EXPECT_EQ(CastTo<ConnectionStream>(c.stream.Get()), c.stream.Get());
        EXPECT_NE(CastTo<BufferedReader>(c.stream.Get()), nullptr);
        EXPECT_NE(CastTo<ComposableStream>(c.stream.Get()), nullptr);
        c.stream.Assign(nullptr);
        // Dropping the last reference to the connection stream gives back three of the four
        // references at once; the fixture's own remains.
        EXPECT_EQ(c.raw->RefCount(), 1);
        EXPECT_EQ(ConnectionStream::LiveCount(), before);
    }
}

TEST(ConnectionStreamTest, WritesGoToTheRawStreamInsideAWriteBracket) {
    // Declared before the connection, so it is in place for the stream's first operation and is
    // destroyed after the stream.
    RecordingProfiler profiler;
    Connection c;
    EXPECT_EQ(c.Write("A000001 NOOP\r\n"), 14);
    EXPECT_EQ(c.raw->output, "A000001 NOOP\r\n");
    EXPECT_EQ(c.raw->writeCalls, 1);
    // The number after "leave" is the count of bytes sent: 7 for the tag, 1 for the space, 4 for
    // NOOP and 2 for CR LF.
    EXPECT_EQ(profiler.Take(), (Events{"enter 1", "leave 14"}));
}

TEST(ConnectionStreamTest, AFailedWriteIsBracketedAgainAndKeepsItsCause) {
    RecordingProfiler profiler;
    Connection c;
    // A budget of zero makes the raw stream take no bytes, and the error set next is the cause it
    // reports.
    c.raw->writeBudget = 0;
    c.raw->writeError = ERROR_CONNECTION_INVALID;
    EXPECT_EQ(c.Write("A000001 NOOP\r\n"), -1);
    // A second bracket follows the failed write, as the events below show. The error code has to
    // survive it, or the caller would see the wrong cause.
    EXPECT_EQ(GetLastError(), ERROR_CONNECTION_INVALID);
    EXPECT_EQ(c.stream->WriteState(), kStreamError);
    EXPECT_EQ(profiler.Take(), (Events{"enter 1", "leave 0", "enter 5", "leave 0"}));
}

TEST(ConnectionStreamTest, ReadsGoThroughTheReaderAndThePrefetchInput) {
    RecordingProfiler profiler;
    Connection c("* OK ready\r\nA000001 OK done\r\n");
    // Exactly the length of the first line with its CR LF, so one raw read must be enough to
    // return that line.
    c.raw->readChunk = 12;
    LineTokenizer lines(c.stream.Get(), kLineEndCrLf, true);
    std::int32_t count = 4096;
    char* line = lines.NextToken(&count);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line, static_cast<std::size_t>(count)), "* OK ready\r\n");
    // A single read bracket of 12 bytes shows that the tokenizer did not ask the network for more
    // once it had a whole line.
    EXPECT_EQ(profiler.Take(), (Events{"enter 0", "leave 12"}));
    count = 4096;
    line = lines.NextToken(&count);
    ASSERT_NE(line, nullptr);
    // Built without a length, unlike the first line, so this also needs the token to end in a zero
    // byte.
    EXPECT_EQ(std::string(line), "A000001 OK done\r\n");
    EXPECT_EQ(c.ReadAll(), "");
    EXPECT_EQ(c.stream->ReadState(), kStreamEnd);
}

TEST(ConnectionStreamTest, TimeoutsAndQueriesReachTheirSides) {
    Connection c("0123456789");
    EXPECT_EQ(c.stream->SetReadTimeout(900000), 0);
    EXPECT_EQ(c.stream->GetReadTimeout(), 900000);
    // The raw stream has 1000 although 900000 was set and is reported back, so the long read
    // time-out is held above it. The write time-out reaches the raw stream unchanged.
    EXPECT_EQ(c.raw->readTimeout, 1000);
    EXPECT_EQ(c.stream->SetWriteTimeout(900000), 0);
    EXPECT_EQ(c.raw->writeTimeout, 900000);
    EXPECT_EQ(c.stream->GetWriteTimeout(), 900000);
    c.raw->writeBudget = 7;
    EXPECT_EQ(c.stream->WriteAvailable(), 7);
    EXPECT_EQ(c.stream->Flush(), 0);
    EXPECT_EQ(c.raw->flushCalls, 1);
    EXPECT_EQ(c.stream->ReadAvailable(), 10);

    std::int32_t count = 4;
    // Peek leaves the bytes in place, which is why the Consume that follows starts again at "0".
    char* data = c.stream->Peek(&count);
    ASSERT_EQ(count, 4);
    EXPECT_EQ(std::string(data, 4), "0123");
    count = 2;
    data = c.stream->Consume(&count);
    EXPECT_EQ(std::string(data, 2), "01");
    ScriptedStream sink;
    std::int64_t moved = 0;
    EXPECT_EQ(c.stream->CopyTo(sink, &moved), 0);
    // Ten bytes less the two consumed. The two that were only peeked at are still copied, so
    // CopyTo has to include what the reader holds.
    EXPECT_EQ(moved, 8);
    EXPECT_EQ(sink.output, "23456789");
}

TEST(ConnectionStreamTest, StrictRefusesAWriteWhileReceivedBytesAreUnread) {
    RecordingProfiler profiler;
    Connection c("* 1 EXISTS\r\n");
    // Arrived, not yet read.
    SetLastError(0);
    // Nothing has been read yet, so the reader's buffer is empty. The refusal has to come from
    // bytes still waiting on the raw stream, which count as unread too.
    EXPECT_EQ(c.Write("A000002 NOOP\r\n"), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    // Read into the reader, not yet consumed.
    std::int32_t count = 1;
    // Moves the bytes from the raw stream into the reader without consuming them, which is the
    // second place where unread input can wait.
    c.stream->Peek(&count);
    EXPECT_EQ(c.Write("A000002 NOOP\r\n"), -1);
    EXPECT_EQ(c.raw->writeCalls, 0);
    EXPECT_EQ(c.ReadAll(), "* 1 EXISTS\r\n");
    // Take also empties the record, so the events of the reads are discarded and the check below
    // sees the write alone.
    profiler.Take();
    EXPECT_EQ(c.Write("A000002 NOOP\r\n"), 14);
    EXPECT_EQ(c.raw->output, "A000002 NOOP\r\n");
    EXPECT_EQ(profiler.Take(), (Events{"enter 1", "leave 14"}));
}

TEST(ConnectionStreamTest, WithoutStrictAWriteGoesOutDespiteUnreadBytes) {
    Connection c("* 1 EXISTS\r\n");
    // Must come before the write; the stream starts out strict and would refuse it with the peeked
    // bytes still unread.
    c.stream->SetStrict(false);
    EXPECT_FALSE(c.stream->Strict());
    std::int32_t count = 1;
    c.stream->Peek(&count);
    EXPECT_EQ(c.Write("A000002 IDLE\r\n"), 14);
    EXPECT_EQ(c.raw->output, "A000002 IDLE\r\n");
    // The write must not disturb the reader: the bytes buffered before it are still delivered
    // afterwards.
    EXPECT_EQ(c.ReadAll(), "* 1 EXISTS\r\n");
}

TEST(ConnectionStreamTest, APrefetchedReplyIsReplayedUnderTheNewTag) {
    RecordingProfiler profiler;
    Connection c;
    c.RegisterExample();
    EXPECT_EQ(c.body->RefCount(), 2);
    EXPECT_EQ(c.stream->PrefetchedReplyCount(), 1);

    const std::string command = kCommand;
    // The caller gets the full 41 bytes as if they had been sent, so it cannot tell a replay from
    // a real write by the result.
    EXPECT_EQ(c.Write(command), static_cast<std::int32_t>(command.size()));
    EXPECT_EQ(c.raw->writeCalls, 0);
    EXPECT_EQ(c.raw->output, "");
    EXPECT_TRUE(c.stream->PrefetchInput()->IsReplaying());
    EXPECT_EQ(profiler.Take(), (Events{"enter 3", "leave 0"}));
    // The tag is rewritten inside the registered stream itself: A000003 has become A000007 there,
    // not in a copy.
    EXPECT_EQ(Contents(c.completion.Get()).substr(0, 8), "A000007 ");
    // Contents left this stream at its end, and the replay reads this same object. Without the
    // seek the completion line would be missing from the input.
    c.completion->Seek(0, kSeekBegin);

    // The server's next bytes come after the replay.
    c.raw->input = "* 13 EXISTS\r\n";
    EXPECT_EQ(c.ReadAll(), std::string(kBody) + "A000007 OK FETCH completed\r\n* 13 EXISTS\r\n");
    // 40 bytes of body and 28 of completion line, 68 in all. They arrive in one replay bracket,
    // the next one returns 0 and ends the replay, and after that the reads go to the network.
    const std::string bodyAndCompletion =
        std::to_string(std::string(kBody).size() + std::string(kCompletion).size());
    EXPECT_EQ(profiler.Take(), (Events{"enter 2", "leave " + bodyAndCompletion, "enter 2", "leave 0",
                                       "enter 0", "leave 13", "enter 0", "leave 0"}));
    EXPECT_FALSE(c.stream->PrefetchInput()->IsReplaying());

    // The entry stays registered: the same command under another tag replays it again, from the
    // start.
    EXPECT_EQ(c.stream->PrefetchedReplyCount(), 1);
    // Both streams now stand at their ends and the completion line carries A000007, so the second
    // replay has to rewind them and write the tag again.
    EXPECT_EQ(c.Write("A000008 Uid Fetch 12 (UID BODY.PEEK[1])\r\n"),
              static_cast<std::int32_t>(command.size()));
    EXPECT_EQ(c.ReadAll(), std::string(kBody) + "A000008 OK FETCH completed\r\n");
    EXPECT_EQ(c.raw->writeCalls, 0);
}

// Which writes are taken for the registered command: only "A", six characters and a space, then
// the registered text in any case, ending in CR LF. Everything else is sent as it is.
TEST(ConnectionStreamTest, OnlyATaggedCommandWithTheRegisteredTextIsReplayed) {
    // Each case runs against a fresh connection with "noop" registered, so a replay left over from
    // one case cannot affect the next.
    struct Case {
        std::string written;
        bool replayed;
    };
    const Case cases[] = {
        {"A000007 NOOP\r\n", true},
        {"AXYZ123 noop\r\n", true},
        {"A000007 nOoP\r\n", true},
        {"a000007 NOOP\r\n", false},   // the tag starts with a capital A
        {"A00007 NOOP\r\n", false},    // no space at index 7
        {"A0000007 NOOP\r\n", false},  // nor here
        {"A000007_NOOP\r\n", false},
        {"A000007 NOOP\n", false},     // no CR LF at the end
        {"A000007 NOOP\r\nX", false},  // bytes after the CR LF
        {"A000007 NOOP \r\n", false},  // not the registered text
        {"A000007 NOO\r\n", false},    // a prefix of it
        {"A000007 NOOPS\r\n", false},  // longer than it
        {"A000007 \r\n", false},       // ten bytes, no text
        {"A000007\r\n", false},        // nine bytes
        {"A000007 ", false},           // eight
        {"A\r\n", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.written);
        Connection c;
        // Passing false hands the creation references of both new streams to the registry, so the
        // test has nothing to release.
        c.stream->AddPrefetchedReply("noop\r\n", NewMemory("* replayed\r\n"),
                                     NewMemory("A000000 OK NOOP\r\n"), false);
        // An exact copy on the heap, so that a look past its end is caught.
        std::vector<char> bytes(k.written.begin(), k.written.end());
        // The result is the full length in both cases; only the replay state and the raw output
        // tell them apart.
        EXPECT_EQ(c.stream->Write(bytes.data(), static_cast<std::int32_t>(bytes.size())),
                  static_cast<std::int32_t>(bytes.size()));
        EXPECT_EQ(c.stream->PrefetchInput()->IsReplaying(), k.replayed);
        EXPECT_EQ(c.raw->output, k.replayed ? "" : k.written);
    }
}

// A reply that cannot be prepared is abandoned and the command goes to the server.
TEST(ConnectionStreamTest, AReplayThatCannotBePreparedSendsTheCommand) {
    // The streams are made by functions, so they are created only when their case runs and their
    // creation references can go straight to the registry.
    struct Case {
        const char* what;
        std::function<Stream*()> body;
        std::function<Stream*()> completion;
    };
    // Static storage lets the lambda below use the text without capturing it and keeps the bytes
    // alive for any stream built over them.
    static const std::string completionText = kCompletion;
    const Case cases[] = {
        {"body cannot seek",
         [] {
             auto* body = new ScriptedStream(kBody);
             body->seekable = false;
             return body;
         },
         [] { return NewMemory(kCompletion); }},
        {"completion cannot seek", [] { return NewMemory(kBody); },
         [] {
             auto* completion = new ScriptedStream(kCompletion);
             completion->seekable = false;
             return completion;
         }},
        {"completion cannot be written", [] { return NewMemory(kBody); },
         [] {
             return new ReadOnlyMemoryStream(completionText.data(),
                                             static_cast<std::int64_t>(completionText.size()));
         }},
        {"completion shorter than a tag", [] { return NewMemory(kBody); }, [] { return NewMemory("A0 OK"); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        RecordingProfiler profiler;
        Connection c;
        c.stream->AddPrefetchedReply(kRegistered, k.body(), k.completion(), false);
        const std::string command = kCommand;
        EXPECT_EQ(c.Write(command), static_cast<std::int32_t>(command.size()));
        EXPECT_EQ(c.raw->output, command);
        EXPECT_FALSE(c.stream->PrefetchInput()->IsReplaying());
        // Only the ordinary write bracket appears. A successful replay opens with "enter 3", so a
        // preparation that fails must not leave such an event behind.
        EXPECT_EQ(profiler.Take(), (Events{"enter 1", "leave " + std::to_string(command.size())}));
        // The entry stays.
        EXPECT_EQ(c.stream->PrefetchedReplyCount(), 1);
    }
}

// With true the stream's count rises from 1 to 2. With false the caller must hand over a
// reference, which AddStreamRef supplies here so that the test keeps its own.
TEST(ConnectionStreamTest, AddingCountsOrTakesOverReferencesAndReplacesTheSameText) {
    Connection c;
    StreamPtr body(NewMemory("body"));
    StreamPtr completion(NewMemory("A000001 OK\r\n"));
    c.stream->AddPrefetchedReply("noop\r\n", body.Get(), completion.Get(), true);
    EXPECT_EQ(body->RefCount(), 2);
    EXPECT_EQ(completion->RefCount(), 2);

    // The same text in another case replaces the entry and releases its streams.
    StreamPtr body2(NewMemory("body2"));
    StreamPtr completion2(NewMemory("A000001 OK\r\n"));
    c.stream->AddPrefetchedReply("NOOP\r\n", AddStreamRef(body2.Get()), AddStreamRef(completion2.Get()),
                                 false);
    // The new text differs only in case, so it takes the old entry's place: the count stays at 1
    // and the first pair of streams falls back to the test's reference.
    EXPECT_EQ(c.stream->PrefetchedReplyCount(), 1);
    EXPECT_EQ(body->RefCount(), 1);
    EXPECT_EQ(completion->RefCount(), 1);
    EXPECT_EQ(body2->RefCount(), 2);

    c.stream->AddPrefetchedReply("check\r\n", body.Get(), completion.Get(), true);
    EXPECT_EQ(c.stream->PrefetchedReplyCount(), 2);
    // Two entries are still registered at this point, so destroying the stream has to release the
    // streams of both.
    c.stream.Assign(nullptr);
    EXPECT_EQ(body->RefCount(), 1);
    EXPECT_EQ(body2->RefCount(), 1);
    EXPECT_EQ(completion2->RefCount(), 1);
}

TEST(ConnectionStreamTest, ARefusedEntryReleasesTheReferencesHandedOver) {
    Connection c;
    StreamPtr body(NewMemory("body"));
    StreamPtr completion(NewMemory("A000001 OK\r\n"));
    c.stream->AddPrefetchedReply(nullptr, AddStreamRef(body.Get()), AddStreamRef(completion.Get()), false);
    c.stream->AddPrefetchedReply("noop\r\n", AddStreamRef(body.Get()), nullptr, false);
    c.stream->AddPrefetchedReply("noop\r\n", nullptr, AddStreamRef(completion.Get()), false);
    // Here the caller hands nothing over, so the refusal must leave the count unchanged; releasing
    // a reference would free a stream the test still holds.
    c.stream->AddPrefetchedReply("noop\r\n", body.Get(), nullptr, true);
    EXPECT_EQ(c.stream->PrefetchedReplyCount(), 0);
    EXPECT_EQ(body->RefCount(), 1);
    EXPECT_EQ(completion->RefCount(), 1);
}

TEST(ConnectionStreamTest, ARemovedReplyIsNoLongerReplayed) {
    Connection c;
    c.RegisterExample();
    // Neither an unknown text nor the null below may remove anything or fail.
    c.stream->RemovePrefetchedReply("UID FETCH 99\r\n");
    EXPECT_EQ(c.stream->PrefetchedReplyCount(), 1);
    c.stream->RemovePrefetchedReply(nullptr);
    // Registered in lower case and removed in upper case: removal compares texts as loosely as the
    // replay does.
    c.stream->RemovePrefetchedReply("UID FETCH 12 (UID BODY.PEEK[1])\r\n");
    EXPECT_EQ(c.stream->PrefetchedReplyCount(), 0);
    EXPECT_EQ(c.body->RefCount(), 1);
    EXPECT_EQ(c.completion->RefCount(), 1);
    EXPECT_EQ(c.Write(kCommand), static_cast<std::int32_t>(std::string(kCommand).size()));
    EXPECT_EQ(c.raw->output, kCommand);
}

// A removal drops a replay whose bytes the reader does not hold yet; bytes the reader holds are
// still delivered.
TEST(ConnectionStreamTest, ARemovalDropsAReplayTheReaderHasNotTakenYet) {
    for (const bool clear : {false, true}) {
        SCOPED_TRACE(clear ? "clear" : "remove");
        Connection c;
        c.RegisterExample();
        // The write only makes the reply the next input. No byte of it is in the reader yet, so it
        // can still be dropped whole.
        c.Write(kCommand);
        ASSERT_TRUE(c.stream->PrefetchInput()->IsReplaying());
        c.raw->input = "* network\r\n";
        if (clear) {
            c.stream->ClearPrefetchedReplies();
        } else {
            c.stream->RemovePrefetchedReply(kRegistered);
        }
        EXPECT_FALSE(c.stream->PrefetchInput()->IsReplaying());
        EXPECT_EQ(c.ReadAll(), "* network\r\n");
    }
    for (const bool clear : {false, true}) {
        SCOPED_TRACE(clear ? "clear, reader holds the replay" : "remove, reader holds the replay");
        Connection c;
        c.RegisterExample();
        c.Write(kCommand);
        // Asking for one byte makes the reader take bytes from the reply. Dropping the rest now
        // would leave the caller with half a reply, so the removal lets the replay run on.
        std::int32_t count = 1;
        c.stream->Peek(&count);
        c.raw->input = "* network\r\n";
        if (clear) {
            c.stream->ClearPrefetchedReplies();
        } else {
            c.stream->RemovePrefetchedReply(kRegistered);
        }
        EXPECT_TRUE(c.stream->PrefetchInput()->IsReplaying());
        EXPECT_EQ(c.ReadAll(), std::string(kBody) + "A000007 OK FETCH completed\r\n* network\r\n");
    }
}

TEST(ConnectionStreamTest, ClearingNoRepliesLeavesARunningReplayAlone) {
    Connection c;
    const std::string text = "* replayed\r\n";
    StreamPtr replay(NewMemory(text));
    // Sets the replay directly on the prefetch input, so one is running while the registry is
    // empty.
    c.stream->PrefetchInput()->SetStream(replay.Get());
    c.stream->ClearPrefetchedReplies();
    EXPECT_TRUE(c.stream->PrefetchInput()->IsReplaying());
    // A removal that finds nothing removes nothing either.
    c.stream->RemovePrefetchedReply("noop\r\n");
    EXPECT_TRUE(c.stream->PrefetchInput()->IsReplaying());
    EXPECT_EQ(c.ReadAll(), text);
}

TEST(ConnectionStreamTest, ClearReleasesEveryReply) {
    Connection c;
    std::vector<StreamPtr> streams;
    for (int i = 0; i < 100; ++i) {
        streams.emplace_back(NewMemory("body"));
        streams.emplace_back(NewMemory("A000001 OK\r\n"));
        const std::string text = "uid fetch " + std::to_string(i) + " body.peek[]\r\n";
        // The body is the last element but one and the completion line the last, because the two
        // were appended in that order just above.
        c.stream->AddPrefetchedReply(text.c_str(), streams[streams.size() - 2].Get(), streams.back().Get(),
                                     true);
    }
    EXPECT_EQ(c.stream->PrefetchedReplyCount(), 100);
    // Any of them is found among many.
    EXPECT_EQ(c.Write("A000009 UID FETCH 57 BODY.PEEK[]\r\n"), 34);
    EXPECT_TRUE(c.stream->PrefetchInput()->IsReplaying());
    c.ReadAll();
    c.stream->ClearPrefetchedReplies();
    EXPECT_EQ(c.stream->PrefetchedReplyCount(), 0);
    for (const StreamPtr& stream : streams) {
        // One reference each is the vector's own, so neither the registry nor the finished replay
        // still holds any of the 200 streams.
        EXPECT_EQ(stream->RefCount(), 1);
    }
}

TEST(ConnectionStreamTest, AfterDetachEveryOperationFails) {
    Connection c("* unread\r\n");
    c.RegisterExample();
    c.stream->Detach();
    // A second detach must change nothing; releasing anything twice would show in the counts
    // below.
    c.stream->Detach();
    EXPECT_TRUE(c.stream->IsDetached());
    // The replies, the prefetch input and the raw stream are released.
    EXPECT_EQ(c.raw->RefCount(), 1);
    EXPECT_EQ(c.body->RefCount(), 1);
    EXPECT_EQ(c.stream->PrefetchedReplyCount(), 0);
    EXPECT_EQ(c.stream->GetStream(), nullptr);
    EXPECT_EQ(c.stream->PrefetchInput(), nullptr);

    ConnectionStream& s = *c.stream;
    char buffer[16];
    std::int32_t size = 0;
    // Starts at a value other than zero, so the later check proves that the failing CopyTo stored
    // 0 itself.
    std::int64_t moved = 5;
    ScriptedStream sink;
    // The calls return different integer types, so they are wrapped to give a common 64-bit
    // result. ReadFully and WriteFully report failure as 0 and are mapped to -1 to fit the same
    // check. The "Replay" entry writes the command registered before the detach, which must fail
    // as well.
    struct Op {
        const char* what;
        std::function<std::int64_t()> call;
    };
    const Op failing[] = {
        {"Read", [&] { return s.Read(buffer, sizeof buffer); }},
        {"Write", [&] { return s.Write("A000001 NOOP\r\n", 14); }},
        {"Replay", [&] { return s.Write(kCommand, 41); }},
        {"Flush", [&] { return s.Flush(); }},
        {"WriteAvailable", [&] { return s.WriteAvailable(); }},
        {"CopyTo", [&] { return s.CopyTo(sink, &moved); }},
        {"GetReadTimeout", [&] { return s.GetReadTimeout(); }},
        {"GetWriteTimeout", [&] { return s.GetWriteTimeout(); }},
        {"SetReadTimeout", [&] { return s.SetReadTimeout(1); }},
        {"SetWriteTimeout", [&] { return s.SetWriteTimeout(1); }},
        {"GetBufferSize", [&] { return s.GetBufferSize(); }},
        {"SetBufferSize", [&] { return s.SetBufferSize(8192); }},
        {"ReadFully", [&] { return s.ReadFully(buffer, 4) == 0 ? -1 : 0; }},
        {"WriteFully", [&] { return s.WriteFully("abc", 3) == 0 ? -1 : 0; }},
    };
    for (const Op& op : failing) {
        SCOPED_TRACE(op.what);
        SetLastError(0);
        EXPECT_EQ(op.call(), -1);
    }
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(s.ReadAvailable(), 0);
    EXPECT_EQ(s.ReadState(), kStreamError);
    EXPECT_EQ(s.WriteState(), kStreamError);
    using Face = char* (ConnectionStream::*)(std::int32_t*);
    const std::pair<const char*, Face> faces[] = {{"Peek", &ConnectionStream::Peek},
                                                  {"Consume", &ConnectionStream::Consume},
                                                  {"PeekFully", &ConnectionStream::PeekFully},
                                                  {"ConsumeFully", &ConnectionStream::ConsumeFully},
                                                  {"GetBuffer", &ConnectionStream::GetBuffer}};
    for (const auto& [what, face] : faces) {
        SCOPED_TRACE(what);
        // Set again in each round, because a failing call overwrites it with 0.
        size = 4;
        EXPECT_EQ((s.*face)(&size), nullptr);
        EXPECT_EQ(size, 0);
    }
    // A tokenizer over it fails instead of finding an empty last line.
    LineTokenizer lines(&s, kLineEndCrLf, true);
    size = 4096;
    EXPECT_EQ(lines.NextToken(&size), nullptr);
    EXPECT_EQ(sink.writeCalls, 0);
    EXPECT_EQ(c.raw->writeCalls, 0);
    // The scripted input was never touched: neither the detach nor the failing calls went to the
    // raw stream, which is still alive through the test's reference.
    EXPECT_EQ(c.raw->readCalls, 0);

    // A reply offered to a detached stream is refused and what was handed over released.
    StreamPtr body(NewMemory("body"));
    StreamPtr completion(NewMemory("A000001 OK\r\n"));
    s.AddPrefetchedReply("noop\r\n", AddStreamRef(body.Get()), AddStreamRef(completion.Get()), false);
    EXPECT_EQ(s.PrefetchedReplyCount(), 0);
    EXPECT_EQ(body->RefCount(), 1);
    EXPECT_EQ(completion->RefCount(), 1);
}

// Bytes a parser looked at before the detach stay readable memory until the stream is freed.
TEST(ConnectionStreamTest, PeekedBytesOutliveTheDetach) {
    Connection c("* 1 EXISTS\r\n");
    std::int32_t count = 12;
    const char* peeked = c.stream->Peek(&count);
    ASSERT_EQ(count, 12);
    // Releases the raw stream but keeps the reader's buffer, so the pointer from Peek remains
    // valid as long as the fixture holds the stream.
    c.stream->Detach();
    EXPECT_EQ(std::string(peeked, 12), "* 1 EXISTS\r\n");
}

// The stub retires a stream by detaching it and dropping its own reference; a literal stream
// still reading it keeps it alive, sees failures, and frees it when it goes.
TEST(ConnectionStreamTest, ARetiredStreamLivesUntilItsLastReaderLetsGo) {
    const std::int64_t before = ConnectionStream::LiveCount();
    auto* raw = new ScriptedStream("* 1 FETCH (BODY[] {10}\r\n0123456789)\r\nA000001 OK\r\n");
    StreamPtr rawRef(raw);
    // Held by a plain pointer, so its creation reference belongs to the test until ReleaseStream
    // drops it below.
    auto* connection = new ConnectionStream(raw);
    {
        // The tokenizer also holds a reference on the stream, so it has to go before the count of
        // live streams can say anything about the literal stream. It takes the line ending in
        // {10}, which leaves the input at the first byte of the literal.
        LineTokenizer lines(connection, kLineEndCrLf, true);
        std::int32_t count = 4096;
        ASSERT_NE(lines.NextToken(&count), nullptr);
    }
    auto* literal = new IMAPLiteralStream(10, connection, 2);
    StreamPtr literalRef(literal);
    char buffer[4];
    EXPECT_EQ(literal->Read(buffer, 4), 4);

    connection->Detach();
    // The test's own reference goes here, and the literal stream's is the only one left. The
    // pointer must not be used directly after this line, because the stream's life now depends on
    // the literal stream.
    ReleaseStream(connection);
    EXPECT_EQ(ConnectionStream::LiveCount(), before + 1);
    EXPECT_EQ(raw->RefCount(), 1);
    // Four of the ten bytes were read before the detach. Asking for more must fail rather than
    // look like the end of the literal.
    EXPECT_EQ(literal->Read(buffer, 4), -1);
    EXPECT_FALSE(literal->Finish());

    // Freeing the literal stream drops the last reference, so the connection stream goes with it
    // and the live count returns to its starting value.
    literalRef.Assign(nullptr);
    EXPECT_EQ(ConnectionStream::LiveCount(), before);
}

}  // namespace
}  // namespace sorvan
