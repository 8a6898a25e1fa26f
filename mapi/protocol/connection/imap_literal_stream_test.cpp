/*
 * Checks how a literal is cut out of a server reply and where the connection stands afterwards.
 * Scripted bytes go from a ScriptedStream through a ConnectionStream into the IMAPLiteralStream. A
 * test reads part of the literal, lets Finish or the destructor consume the remainder, and then
 * reads the connection directly: what it still gives shows how far the literal went. The last test
 * uses a MemoryStream instead, whose reference count and position can be examined.
 */
#include "mapi/protocol/connection/imap_literal_stream.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "lib/base/stream/memory_stream.h"
#include "lib/base/stream/stream_ptr.h"
#include "mapi/protocol/connection/connection_stream.h"
#include "mapi/protocol/connection/stream_test_support.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::ScriptedStream;

// The rest of a FETCH reply after "{10}\r\n": the literal, the closing line and the completion.
constexpr const char* kReply = "0123456789)\r\nA000001 OK FETCH completed\r\n";

// A literal read off a connection stream over a scripted server, as the FETCH readers build it.
struct Literal {
    // Members are initialised in the order of their declaration, so raw must stay first: rawRef
    // and connection are built from it, and literal from connection.
    Literal(std::string input, std::int64_t length, std::int32_t trailingLines)
        : raw(new ScriptedStream(std::move(input))),
          rawRef(raw),
          connection(new ConnectionStream(raw)),
          literal(new IMAPLiteralStream(length, connection.Get(), trailingLines)) {}

    // Returns fewer than `count` characters when the literal ends or fails first: asking for 64 of
    // a ten-byte literal gives 10, and the text is cut to that.
    std::string Read(std::int32_t count) {
        std::string text(static_cast<std::size_t>(count), '\0');
        const std::int32_t got = literal->ReadFully(text.data(), count);
        text.resize(static_cast<std::size_t>(got));
        return text;
    }

    // What the connection still has to give.
    std::string Rest() { return testing::ReadToEnd(*connection); }

    ScriptedStream* raw;
    // Holds a reference of the test's own, so that raw stays usable for scripting failures.
    StreamPtr rawRef;
    BasicStreamPtr<ConnectionStream> connection;
    BasicStreamPtr<IMAPLiteralStream> literal;
};

// Asks for 64 bytes while the reply goes on after the tenth, so the end reported is the literal's
// and not the connection's.
TEST(IMAPLiteralStreamTest, YieldsExactlyTheLiteral) {
    Literal l(kReply, 10, 2);
    EXPECT_EQ(l.Read(64), "0123456789");
    EXPECT_EQ(l.literal->ReadState(), kStreamEnd);
    EXPECT_EQ(l.literal->Size(), 10);
    EXPECT_EQ(CastTo<IMAPLiteralStream>(l.literal.Get()), l.literal.Get());
    EXPECT_NE(CastTo<ChunkerStream>(l.literal.Get()), nullptr);
    EXPECT_EQ(l.literal->GetStream(), l.connection.Get());
}

TEST(IMAPLiteralStreamTest, Finish) {
    // Longer than kPieceSize (4096), so the first token of this line comes without a delimiter and
    // Finish answers false, leaving 5000 - 4096 = 904 of the x's unread.
    const std::string longLine(5000, 'x');
    struct Case {
        const char* what;
        std::string input;
        std::int64_t length;
        std::int32_t trailingLines;
        std::int32_t readFirst;                 // bytes the consumer reads before Finish
        std::map<std::size_t, DWORD> failures;  // input position -> failure of the read there
        bool result;
        std::string rest;  // what the connection gives afterwards
    };
    // Failure positions count from the start of the input: in kReply 5 lies inside the literal,
    // while 20 is 10 literal bytes, 3 of the closing line and the 7 of "A000001", so the second
    // trailing line breaks after its tag. Inputs with a NUL are built with an explicit length (11
    // + 1 + 12 = 24, and 11 + 4 + 12 = 27), since a plain C string would end at the NUL.
    const Case cases[] = {
        {"nothing read", kReply, 10, 2, 0, {}, true, ""},
        {"part read", kReply, 10, 2, 4, {}, true, ""},
        {"all read", kReply, 10, 2, 10, {}, true, ""},
        {"one trailing line", kReply, 10, 1, 0, {}, false, "A000001 OK FETCH completed\r\n"},
        {"bytes after the last line",
         std::string(kReply) + "* 2 EXISTS\r\n",
         10,
         2,
         0,
         {},
         false,
         "* 2 EXISTS\r\n"},
        {"an empty literal", ")\r\nA000001 OK\r\n", 0, 2, 0, {}, true, ""},
        {"a missing trailing line", "0123456789)\r\n", 10, 2, 0, {}, false, ""},
        {"a trailing line without CR LF", "0123456789)\r\nA000001 OK", 10, 2, 0, {}, false, ""},
        // The first 4096 bytes of the long line are taken as one piece.
        {"a trailing line too long",
         "0123456789" + longLine + "\r\nA000001 OK\r\n",
         10,
         2,
         0,
         {},
         false,
         longLine.substr(4096) + "\r\nA000001 OK\r\n"},
        {"no trailing lines, nothing after", "0123456789", 10, 0, 0, {}, true, ""},
        {"no trailing lines, bytes after", "0123456789)\r\n", 10, 0, 0, {}, false, ")\r\n"},
        {"the source ends inside the literal", "01234", 10, 2, 0, {}, false, ""},
        {"the source ends inside the literal, no trailing lines", "01234", 10, 0, 0, {}, false, ""},
        {"the source fails inside the literal",
         kReply,
         10,
         2,
         0,
         {{5, ERROR_CONNECTION_INVALID}},
         false,
         "56789)\r\nA000001 OK FETCH completed\r\n"},
        {"the source times out inside the literal",
         kReply,
         10,
         2,
         0,
         {{5, ERROR_TIMEOUT}},
         false,
         "56789)\r\nA000001 OK FETCH completed\r\n"},
        {"the source fails in a trailing line",
         kReply,
         10,
         2,
         0,
         {{20, ERROR_CONNECTION_INVALID}},
         false,
         " OK FETCH completed\r\n"},
        {"a negative length", kReply, -1, 2, 0, {}, false, kReply},
        // A NUL is a byte of its line: the completion after it is not a trailing line of its own.
        {"a NUL in the closing line",
         std::string("0123456789)\0A000001 OK\r\n", 24),
         10,
         2,
         0,
         {},
         false,
         ""},
        {"a NUL in a trailing line",
         std::string("0123456789)\0x\r\nA000001 OK\r\n", 27),
         10,
         2,
         0,
         {},
         true,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Literal l(c.input, c.length, c.trailingLines);
        // Has to be in place before the first read, which may already reach a failing position.
        l.raw->readFailures = c.failures;
        if (c.readFirst > 0) {
            ASSERT_EQ(l.Read(c.readFirst), std::string(c.input, 0, static_cast<std::size_t>(c.readFirst)));
        }
        EXPECT_EQ(l.literal->Finish(), c.result);
        // The first call decides.
        EXPECT_EQ(l.literal->Finish(), c.result);
        // Shows that a failed Finish stops where it failed: after a broken literal the trailing
        // lines are still in the connection, and a negative length consumes nothing.
        EXPECT_EQ(l.Rest(), c.rest);
    }
}

// With three bytes read, the destructor has to drop the other seven and both trailing lines. The
// next reply is already waiting, a case in which Finish answers false, but the connection must
// stand at its start all the same.
TEST(IMAPLiteralStreamTest, TheDestructorFinishes) {
    Literal l(std::string(kReply) + "A000002 OK NOOP completed\r\n", 10, 2);
    EXPECT_EQ(l.Read(3), "012");
    // Drops the only reference, which runs the destructor while the connection is still held by
    // the test.
    l.literal.Assign(nullptr);
    EXPECT_EQ(l.Rest(), "A000002 OK NOOP completed\r\n");
}

TEST(IMAPLiteralStreamTest, HoldsOneReferenceOnItsSource) {
    const std::string text = kReply;
    auto* source = new MemoryStream(static_cast<std::int64_t>(text.size()));
    StreamPtr sourceRef(source);
    EXPECT_GE(source->Write(text.data(), static_cast<std::int32_t>(text.size())), 0);
    // Writing left the position at the end, where the literal would find nothing to read.
    source->Seek(0, kSeekBegin);
    {
        StreamPtr literal(new IMAPLiteralStream(10, source, 2));
        // One reference is sourceRef's, the other the literal's.
        EXPECT_EQ(source->RefCount(), 2);
        EXPECT_TRUE(static_cast<IMAPLiteralStream*>(literal.Get())->Finish());
    }
    // Back to one only if neither the literal nor the tokenizer that Finish used kept a reference.
    EXPECT_EQ(source->RefCount(), 1);
    // The literal's 10 bytes, 3 of the closing line and 28 of the completion make up all 41.
    EXPECT_EQ(source->Position(), static_cast<std::int64_t>(text.size()));
}

}  // namespace
}  // namespace sorvan
