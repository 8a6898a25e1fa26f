// A connection stream shared by threads: its lock keeps every operation whole.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/stream/line_end.h"
#include "lib/base/stream/line_tokenizer.h"
#include "lib/base/stream/stream_ptr.h"
#include "lib/base/testing/eventually.h"
#include "mapi/protocol/connection/connection_stream.h"
#include "mapi/protocol/connection/stream_test_support.h"

namespace sorvan {
namespace {

using testing::NewMemory;
using testing::ScriptedStream;

std::string NextLine(LineTokenizer& lines) {
    std::int32_t count = 4096;
    const char* line = lines.NextToken(&count);
    return line == nullptr ? std::string() : std::string(line, static_cast<std::size_t>(count));
}

// One thread reads the server's lines while another registers and drops replies and asks the
// stream's state, and the main thread detaches the stream half-way: the reader sees whole lines in
// order, then failures.
TEST(ConnectionStreamThreadsTest, ADetachWhileAnotherThreadReadsEndsItsReadsCleanly) {
    constexpr int kLines = 20000;
    std::string input;
    for (int i = 0; i < kLines; ++i) {
        input += "* " + std::to_string(i) + " EXISTS\r\n";
    }
    auto* raw = new ScriptedStream(input);
    raw->readChunk = 7;
    StreamPtr rawRef(raw);
    BasicStreamPtr<ConnectionStream> stream(new ConnectionStream(raw));
    // Made here, so that reference counts change on this thread only.
    LineTokenizer lines(stream.Get(), kLineEndCrLf, true);
    std::vector<StreamPtr> replies;
    for (int i = 0; i < 64; ++i) {
        replies.emplace_back(NewMemory("* reply\r\n"));
    }

    std::atomic<int> read{0};
    std::atomic<bool> stop{false};
    bool inOrder = true;
    std::thread reader([&] {
        for (;;) {
            const std::string line = NextLine(lines);
            if (line.empty()) {
                return;
            }
            if (line != "* " + std::to_string(read.load()) + " EXISTS\r\n") {
                inOrder = false;
            }
            read.fetch_add(1);
        }
    });
    std::thread churn([&] {
        for (int i = 0; !stop.load(); i = (i + 1) % 32) {
            const std::string text = "uid fetch " + std::to_string(i) + "\r\n";
            stream->AddPrefetchedReply(text.c_str(), replies[i].Get(), replies[i + 32].Get(), true);
            stream->ReadAvailable();
            stream->Strict();
            if (i % 8 == 7) {
                stream->ClearPrefetchedReplies();
            } else {
                stream->RemovePrefetchedReply(text.c_str());
            }
        }
    });

    ASSERT_TRUE(testing::Eventually([&] { return read.load() >= 1000; }));
    stream->Detach();
    reader.join();
    stop.store(true);
    churn.join();

    EXPECT_TRUE(inOrder);
    EXPECT_GE(read.load(), 1000);
    EXPECT_LT(read.load(), kLines);
    EXPECT_TRUE(stream->IsDetached());
    EXPECT_EQ(stream->PrefetchedReplyCount(), 0);
    for (const StreamPtr& reply : replies) {
        EXPECT_EQ(reply->RefCount(), 1);
    }
    EXPECT_EQ(raw->RefCount(), 1);
}

// A command thread replays prefetched replies while another thread keeps removing them, as a
// state-changing command on the folder watcher's side would: each reply is read whole under its
// new tag, or (when it was dropped before the reader took any of it) not at all.
TEST(ConnectionStreamThreadsTest, RepliesDroppedByAnotherThreadAreReadWholeOrNotAtAll) {
    constexpr int kCommands = 2000;
    auto* raw = new ScriptedStream();
    StreamPtr rawRef(raw);
    const std::int64_t before = ConnectionStream::LiveCount();
    BasicStreamPtr<ConnectionStream> stream(new ConnectionStream(raw));
    // The tokenizer holds a reference on the stream until it goes.
    BasicStreamPtr<LineTokenizer> lines(new LineTokenizer(stream.Get(), kLineEndCrLf, true));

    std::atomic<bool> stop{false};
    int replayed = 0;
    int sent = 0;
    bool whole = true;
    std::thread commands([&] {
        for (int i = 0; i < kCommands; ++i) {
            const std::string number = std::to_string(100000 + i);
            const std::string text = "noop " + number + "\r\n";
            stream->AddPrefetchedReply(text.c_str(), NewMemory("* " + number + " replayed\r\n"),
                                       NewMemory("A000000 OK NOOP\r\n"), false);
            const std::string tag = "A" + number.substr(0, 6) + " ";
            const std::string command = tag + "NOOP " + number + "\r\n";
            if (stream->Write(command.data(), static_cast<std::int32_t>(command.size())) < 0) {
                whole = false;
                return;
            }
            const std::string first = NextLine(*lines);
            if (first.empty()) {
                ++sent;
                continue;
            }
            ++replayed;
            const std::string second = NextLine(*lines);
            if (first != "* " + number + " replayed\r\n" || second != tag + "OK NOOP\r\n") {
                whole = false;
            }
            // The end of the replay is read, and the input is back on the network.
            if (!NextLine(*lines).empty()) {
                whole = false;
            }
        }
    });
    std::thread dropper([&] {
        for (int i = 0; !stop.load(); ++i) {
            if (i % 2 == 0) {
                stream->ClearPrefetchedReplies();
            } else {
                stream->RemovePrefetchedReply(
                    ("noop " + std::to_string(100000 + i % kCommands) + "\r\n").c_str());
            }
            std::this_thread::yield();
        }
    });
    commands.join();
    stop.store(true);
    dropper.join();

    EXPECT_TRUE(whole);
    EXPECT_EQ(replayed + sent, kCommands);
    lines.Assign(nullptr);
    stream->ClearPrefetchedReplies();
    stream.Assign(nullptr);
    EXPECT_EQ(ConnectionStream::LiveCount(), before);
    EXPECT_EQ(raw->RefCount(), 1);
}

}  // namespace
}  // namespace sorvan
