#include "lib/base/stream/line_tokenizer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/stream/buffered_reader_impl.h"
#include "lib/base/stream/delimiter_rule.h"
#include "lib/base/stream/memory_stream.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/scripted_stream.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using namespace std::string_literals;
using testing::ScriptedStream;

// One token as a test sees it.
struct Token {
    bool null = false;
    std::string bytes;
    bool delimited = false;
    StreamState state = kStreamOk;

    bool operator==(const Token&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Token& token) {
    if (token.null) {
        return out << "null";
    }
    return out << ::testing::PrintToString(token.bytes) << (token.delimited ? " delimited" : " piece")
               << " state " << token.state;
}

// Takes the next token and checks the zero byte after it when the flags ask for one.
Token Next(Tokenizer& tokenizer, std::int32_t limit = 0) {
    std::int32_t count = limit;
    const char* data = tokenizer.NextToken(&count);
    Token token;
    token.state = tokenizer.ReadState();
    if (data == nullptr) {
        token.null = true;
        EXPECT_EQ(count, 0);
        EXPECT_FALSE(tokenizer.HasDelimiter());
        return token;
    }
    token.bytes.assign(data, static_cast<std::size_t>(count));
    token.delimited = tokenizer.HasDelimiter();
    auto* line = CastTo<LineTokenizer>(&tokenizer);
    if (line != nullptr && (line->Flags() & kTokenZeroTerminate) != 0) {
        EXPECT_EQ(data[count], '\0') << "token " << token;
    }
    return token;
}

Token Line(std::string bytes, bool delimited = true) {
    return Token{false, std::move(bytes), delimited, delimited ? kStreamOk : kStreamEnd};
}

Token Piece(std::string bytes) {
    return Token{false, std::move(bytes), false, kStreamOk};
}

// ---------------------------------------------------------------------------------------------
// A reference splitter: the tokens the delimiter rule (checked against its definition in its own
// test) gives on the data available, with no buffers, no scan offsets and no terminators. `reads`
// are the results of the reads the reader made of its source, in order, which is all it needs to
// know of the chunking.

class ReferenceSplitter {
public:
    // `memory`: the reader is the data itself (a memory or string stream).
    ReferenceSplitter(std::string input, std::uint32_t flags, std::int32_t bufferSize,
                      std::vector<std::int32_t> reads, bool memory)
        : input_(std::move(input)),
          flags_(flags),
          rule_(flags),
          bufferSize_(bufferSize),
          reads_(std::move(reads)),
          memory_(memory) {}

    Token Next(std::int32_t asked) {
        const std::int32_t limit = asked < 1 ? bufferSize_ : std::min(asked, bufferSize_);
        for (;;) {
            const auto n = static_cast<std::int32_t>(available_ - position_);
            std::int32_t length;
            const std::int32_t end = rule_.Find(input_.data() + position_, n, &length);
            if (end >= 0) {
                return Delimited(end, length, limit);
            }
            if (n >= bufferSize_) {
                return Undelimited(n, limit, kStreamOk);
            }
            const std::int32_t got = NextRead();
            if (got <= 0) {
                return Undelimited(n, limit, got == 0 ? kStreamEnd : lastFailure_);
            }
            available_ += static_cast<std::size_t>(got);
        }
    }

    bool UsedAllReads() const { return readIndex_ >= reads_.size(); }

private:
    std::int32_t NextRead() {
        const std::int32_t got = readIndex_ < reads_.size() ? reads_[readIndex_++] : 0;
        lastRead_ = got;
        return got;
    }

    // What the tokenizer answers once the last token had no delimiter: the reader's state.
    StreamState ReaderState() const {
        if (memory_) {
            return position_ >= input_.size() ? kStreamEnd : kStreamOk;
        }
        return lastRead_ > 0 ? kStreamOk : lastRead_ == 0 ? kStreamEnd : lastFailure_;
    }

    Token Delimited(std::int32_t end, std::int32_t length, std::int32_t limit) {
        const std::int32_t start = end - length;
        if (end > limit && start > 0) {
            return Take(std::min(start, limit), false);
        }
        Token token = Take(end, true);
        if ((flags_ & kTokenStripDelimiter) != 0) {
            token.bytes.resize(static_cast<std::size_t>(start));
        }
        return token;
    }

    Token Undelimited(std::int32_t n, std::int32_t limit, StreamState state) {
        if (n < limit) {
            if (state == kStreamTimedOut) {
                return Token{false, input_.substr(position_, n), false, kStreamTimedOut};
            }
            if (n == 0 && state == kStreamError) {
                return Token{true, {}, false, kStreamError};
            }
            Token token = Take(n, false);
            token.state = ReaderState();
            return token;
        }
        std::int32_t piece = limit;
        const char last = input_[position_ + piece - 1];
        if (piece > 1 && (last == '\r' || last == '\n')) {
            --piece;
        }
        return Take(piece, false);
    }

    Token Take(std::int32_t length, bool delimited) {
        Token token{false, input_.substr(position_, length), delimited, kStreamOk};
        position_ += static_cast<std::size_t>(length);
        return token;
    }

public:
    StreamState lastFailure_ = kStreamTimedOut;

private:
    std::string input_;
    std::uint32_t flags_;
    DelimiterRule rule_;
    std::int32_t bufferSize_;
    std::vector<std::int32_t> reads_;
    bool memory_;
    std::size_t readIndex_ = 0;
    std::int32_t lastRead_ = 1;
    std::size_t position_ = 0;
    std::size_t available_ = 0;
};

// ---------------------------------------------------------------------------------------------

struct EdgeCase {
    const char* what;
    std::uint32_t flags;
    bool nulTerminate;
    std::string input;
    std::int32_t readChunk;  // 0: the whole input in one MemoryStream
    std::vector<std::int32_t> limits;
    std::vector<Token> expected;
};

TEST(LineTokenizerTest, SplitsAsTheRuleSays) {
    const EdgeCase cases[] = {
        {"CR LF stripped, then empty tokens at the end",
         0x84,
         false,
         "A1 OK\r\nA2 NO\r\n",
         0,
         {},
         {Line("A1 OK"), Line("A2 NO"), Line("", false), Line("", false)}},
        {"delimiter kept and zero-terminated", 0x04, true, "x\r\n", 0, {}, {Line("x\r\n"), Line("", false)}},
        {"LF or CR LF", 0x06, false, "a\nb\r\nc", 0, {}, {Line("a\n"), Line("b\r\n"), Line("c", false)}},
        {"NUL is text with 0x10", 0x16, true, "a\0b\nc"s, 0, {}, {Line("a\0b\n"s), Line("c", false)}},
        {"NUL ends a token without 0x10", 0x06, false, "a\0b\n"s, 0, {}, {Line("a\0"s), Line("b\n")}},
        {"CR or CR LF over a whole CR LF", 0x05, false, "x\r\ny", 0, {}, {Line("x\r\n"), Line("y", false)}},
        {"CR or CR LF with the LF late: the lone CR is taken",
         0x05,
         false,
         "x\r\ny",
         2,
         {},
         {Line("x\r"), Line("\ny", false)}},
        {"CR LF only with the LF late: the pair is found whole",
         0x04,
         false,
         "x\r\ny",
         2,
         {},
         {Line("x\r\n"), Line("y", false)}},
        {"CR LF or LF CR: a NUL first", 0x0C, false, "a\0b\r\n"s, 0, {}, {Line("a\0"s), Line("b\r\n")}},
        {"a 25-byte line at limit 10",
         0x84,
         false,
         "abcdefghijklmnopqrstuvwxy\r\n",
         0,
         {10, 10, 10},
         {Piece("abcdefghij"), Piece("klmnopqrst"), Line("uvwxy")}},
        {"a delimiter beginning inside the limit and ending past it",
         0x04,
         false,
         "123456789\r\n",
         0,
         {10, 10},
         {Piece("123456789"), Line("\r\n")}},
        {"a CR at the limit goes with the next piece",
         0x04,
         false,
         "abcd\rxyz",
         0,
         {5, 5},
         {Piece("abcd"), Line("\rxyz", false)}},
        // Cut before a CR LF at the read position, a limit of 1 would give empty pieces for ever.
        {"limit 1 before CR LF",
         0x04,
         false,
         "\r\nab\r\n",
         0,
         {1, 1, 1, 1},
         {Line("\r\n"), Piece("a"), Piece("b"), Line("\r\n")}},
        {"limit 1 before a lone CR",
         0x04,
         false,
         "\rX",
         0,
         {1, 1, 1},
         {Piece("\r"), Piece("X"), Line("", false)}},
        {"limit 1 stripped", 0x84, true, "\r\nab", 0, {1, 1, 1}, {Line(""), Piece("a"), Piece("b")}},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string block = c.input;
        ScriptedStream source(c.input);
        source.readChunk = c.readChunk;
        MemoryStream memory(block.data(), static_cast<std::int64_t>(block.size()));
        Stream* stream = c.readChunk == 0 ? static_cast<Stream*>(&memory) : &source;
        LineTokenizer tokenizer(stream, c.flags, c.nulTerminate);
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            const std::int32_t limit = i < c.limits.size() ? c.limits[i] : 0;
            EXPECT_EQ(Next(tokenizer, limit), c.expected[i]) << "token " << i;
        }
    }
}

TEST(LineTokenizerTest, KeptDelimiterIsTerminatedInACopy) {
    std::string block = "x\r\n";
    MemoryStream memory(block.data(), 3);
    LineTokenizer tokenizer(&memory, 0x04, true);
    std::int32_t count = 0;
    const char* token = tokenizer.NextToken(&count);
    ASSERT_EQ(count, 3);
    EXPECT_TRUE(token < block.data() || token > block.data() + 3);
    EXPECT_EQ(std::string(token, 4), "x\r\n\0"s);
    EXPECT_EQ(block, "x\r\n");
}

TEST(LineTokenizerTest, SetFlagsAddsTermination) {
    LineTokenizer tokenizer(nullptr, 0x84, false);
    tokenizer.SetFlags(0x84, true);
    EXPECT_EQ(tokenizer.Flags(), 0x184u);
    tokenizer.SetFlags(0x184, false);
    EXPECT_EQ(tokenizer.Flags(), 0x84u);
    EXPECT_EQ(LineTokenizer().Flags(), 0xFFFFFFFFu);
}

// A reader time-out hands out what has arrived without taking it; the next call gives it again
// with what followed.
TEST(LineTokenizerTest, TimeOutHandsOutThePendingBytesAgain) {
    ScriptedStream source("abcdef\r\nnext\r\n");
    source.readFailures[3] = ERROR_TIMEOUT;
    LineTokenizer tokenizer(&source, 0x04, true);
    EXPECT_EQ(Next(tokenizer), (Token{false, "abc", false, kStreamTimedOut}));
    EXPECT_EQ(Next(tokenizer), Line("abcdef\r\n"));
    EXPECT_EQ(Next(tokenizer), Line("next\r\n"));
}

// Once the reader has failed and holds nothing more, the result is null, with the cause in the
// last error; bytes it delivered before the failure still come first.
TEST(LineTokenizerTest, ReaderFailureGivesNull) {
    ScriptedStream source("ab\r\ncd");
    source.endError = ERROR_ACCESS_DENIED;
    LineTokenizer tokenizer(&source, 0x04, false);
    EXPECT_EQ(Next(tokenizer), Line("ab\r\n"));
    EXPECT_EQ(Next(tokenizer), (Token{false, "cd", false, kStreamError}));
    SetLastError(0);
    EXPECT_EQ(Next(tokenizer), (Token{true, {}, false, kStreamError}));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // A tokenizer that has no source at all fails the same way.
    LineTokenizer detached;
    EXPECT_TRUE(Next(detached).null);
    ASSERT_EQ(detached.SetStream(nullptr), 0);
    SetLastError(0);
    EXPECT_TRUE(Next(detached).null);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
}

// A full buffer is cut as a full limit is, also when the caller asked for more than the buffer
// holds: a CR at the end of the buffer waits for its LF instead of being handed out alone, which
// would join this line to the next.
TEST(LineTokenizerTest, FullBufferKeepsAPairTogether) {
    ScriptedStream source("abcdefg\r\nhi\r\n");
    BasicStreamPtr<BufferedReaderImpl> reader(new BufferedReaderImpl(&source, 4096));
    LineTokenizer tokenizer(reader.Get(), 0x04, false);
    ASSERT_EQ(tokenizer.SetBufferSize(8), 0);
    EXPECT_EQ(Next(tokenizer, 100), Piece("abcdefg"));
    EXPECT_EQ(Next(tokenizer, 100), Line("\r\n"));
    EXPECT_EQ(Next(tokenizer, 100), Line("hi\r\n"));
}

// A line that runs past what the reader holds goes on from where the search stopped, one source
// read a refill; a time-out at a refill hands out what has arrived after that one read, not after
// asking the source again (which would wait a second time).
TEST(LineTokenizerTest, ALineRunningPastTheBufferCostsOneReadARefill) {
    ScriptedStream source("abcdefghij\r\nxy\r\n");
    source.readChunk = 4;
    source.readFailures[4] = ERROR_TIMEOUT;
    source.readFailures[8] = ERROR_TIMEOUT;
    BasicStreamPtr<BufferedReaderImpl> reader(new BufferedReaderImpl(&source, 4096));
    LineTokenizer tokenizer(reader.Get(), 0x04, false);
    const struct {
        Token token;
        int readCalls;
    } steps[] = {
        {{false, "abcd", false, kStreamTimedOut}, 2},
        {{false, "abcdefgh", false, kStreamTimedOut}, 4},
        {Line("abcdefghij\r\n"), 5},
        {Line("xy\r\n"), 6},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(Next(tokenizer), step.token);
        EXPECT_EQ(source.readCalls, step.readCalls) << step.token.bytes;
    }
}

// A source whose estimate of what is available falls short of what its read delivers.
class ShortEstimateStream : public ScriptedStream {
public:
    using ScriptedStream::ScriptedStream;
    std::int32_t ReadAvailable() override {
        return static_cast<std::int32_t>(std::min<std::size_t>(estimate, input.size() - position));
    }
    std::size_t estimate = 1;
};

TEST(LineTokenizerTest, LooksAtAllBufferedBytesBeforeReadingMore) {
    // Without it the tokenizer would wait on the source for a line end it already holds.
    ShortEstimateStream source("abc\r\ndef");
    source.readFailures[8] = ERROR_TIMEOUT;
    LineTokenizer tokenizer(&source, 0x04, false);
    EXPECT_EQ(Next(tokenizer), Line("abc\r\n"));
    EXPECT_EQ(source.readCalls, 1);

    // A lone CR at the end of what the estimate covered is not taken alone while its LF is there.
    ShortEstimateStream split("ab\r\ncd");
    split.estimate = 3;
    LineTokenizer lone(&split, 0x05, false);
    EXPECT_EQ(Next(lone), Line("ab\r\n"));
    EXPECT_EQ(Next(lone), Line("cd", false));
}

// ---------------------------------------------------------------------------------------------
// Memory the tokenizer must not write.

class ProtectedPages {
public:
    // `text` ends exactly at the end of a page, with an inaccessible page behind it.
    explicit ProtectedPages(const std::string& text) {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        pages_ = (text.size() + page_ - 1) / page_ + 1;
        mapping_ = mmap(nullptr, pages_ * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(mapping_, MAP_FAILED);
        char* guard = static_cast<char*>(mapping_) + (pages_ - 1) * page_;
        data_ = guard - text.size();
        std::memcpy(data_, text.data(), text.size());
        EXPECT_EQ(mprotect(mapping_, (pages_ - 1) * page_, PROT_READ), 0);
        EXPECT_EQ(mprotect(guard, page_, PROT_NONE), 0);
    }
    ~ProtectedPages() { munmap(mapping_, pages_ * page_); }
    const char* Data() const { return data_; }

private:
    std::size_t page_ = 0;
    std::size_t pages_ = 0;
    void* mapping_ = nullptr;
    char* data_ = nullptr;
};

// Over the caller's const block every terminated token is a copy: a write would fault here, and
// so would a read past the block's end.
TEST(LineTokenizerTest, NeverWritesAReadOnlyBlock) {
    const std::string text = "first\r\nsecond\r\n\r\nthird without end";
    ProtectedPages pages(text);
    for (std::uint32_t flags : {0x184u, 0x104u, 0x186u, 0x1FFu}) {
        ReadOnlyMemoryStream stream(pages.Data(), static_cast<std::int64_t>(text.size()));
        LineTokenizer tokenizer(&stream, flags, true);
        std::string joined;
        for (;;) {
            std::int32_t count = (flags & 0x01) != 0 ? 4 : 0;
            const char* token = tokenizer.NextToken(&count);
            ASSERT_NE(token, nullptr);
            if (count == 0 && !tokenizer.HasDelimiter()) {
                break;
            }
            EXPECT_EQ(token[count], '\0');
            joined.append(token, static_cast<std::size_t>(count));
        }
        if ((flags & kTokenStripDelimiter) == 0) {
            EXPECT_EQ(joined, text);
        }
    }
}

// Over a writable block a stripped token is terminated in place, over its consumed delimiter, and
// the byte is back by the next operation and when the tokenizer ends.
TEST(LineTokenizerTest, TerminatesInPlaceAndPutsTheByteBack) {
    std::string block = "ab\r\ncd\r\nef";
    const std::string original = block;
    {
        MemoryStream memory(block.data(), static_cast<std::int64_t>(block.size()));
        LineTokenizer tokenizer(&memory, 0x84, true);
        std::int32_t count = 0;
        const char* token = tokenizer.NextToken(&count);
        EXPECT_EQ(token, block.data());
        EXPECT_EQ(std::string(token, 3), "ab\0"s);
        // The stream faces see the data as it is.
        char buffer[16] = {};
        EXPECT_EQ(tokenizer.Seek(0, kSeekBegin), 0);
        EXPECT_EQ(block, original);
        EXPECT_EQ(tokenizer.Read(buffer, 4), 4);
        EXPECT_EQ(std::string(buffer, 4), "ab\r\n");
        EXPECT_EQ(Next(tokenizer), Line("cd"));
        EXPECT_EQ(block.substr(0, 7), "ab\r\ncd\0"s);
    }
    EXPECT_EQ(block, original);
}

// A caller that reads the shared reader directly may move unread data over the spot of a pending
// terminator: the old byte must not be written back over it.
TEST(LineTokenizerTest, DirectUseOfASharedReaderIsNotCorrupted) {
    ScriptedStream source("ab\r\ncdefghijklmnopqrstuvwxyz\r\n");
    source.readChunk = 16;
    BasicStreamPtr<BufferedReaderImpl> reader(new BufferedReaderImpl(&source, 4096));
    LineTokenizer tokenizer(reader.Get(), 0x84, true);
    ASSERT_EQ(tokenizer.GetStream(), static_cast<Stream*>(reader.Get()));
    ASSERT_EQ(tokenizer.SetBufferSize(16), 0);
    EXPECT_EQ(Next(tokenizer), Line("ab"));
    // Twelve bytes pending in a full buffer: a direct Peek moves them to its front, over the CR.
    std::int32_t count = 16;
    const char* data = reader->Peek(&count);
    ASSERT_EQ(count, 16);
    EXPECT_EQ(std::string(data, 16), "cdefghijklmnopqr");
    EXPECT_EQ(Next(tokenizer, 30), Piece("cdefghijklmnopqr"));
}

// The tokenizer keeps what its search saw of the bytes ahead of a line; bytes written there
// afterwards through the stream are searched again, so the next line ends at the new line end.
TEST(LineTokenizerTest, BytesWrittenAheadAreSearchedAgain) {
    std::string block =
        std::string(8, 'a') + "\r\n" + std::string(60, 'b') + "\r\n" + std::string(60, 'c') + "\r\n";
    MemoryStream memory(block.data(), static_cast<std::int64_t>(block.size()));
    LineTokenizer tokenizer(&memory, 0x04, false);
    EXPECT_EQ(Next(tokenizer), Line(std::string(8, 'a') + "\r\n"));
    ASSERT_EQ(memory.Write("x\r\n", 3), 3);
    ASSERT_EQ(memory.Seek(10, kSeekBegin), 10);
    EXPECT_EQ(Next(tokenizer), Line("x\r\n"));
    EXPECT_EQ(Next(tokenizer), Line(std::string(57, 'b') + "\r\n"));
    EXPECT_EQ(Next(tokenizer), Line(std::string(60, 'c') + "\r\n"));
}

// ---------------------------------------------------------------------------------------------

TEST(LineTokenizerTest, SetStreamChoosesItsReader) {
    ScriptedStream plain("p1\r\n");
    ScriptedStream first("r1\r\n");
    ScriptedStream second("s1\r\n");
    BasicStreamPtr<BufferedReaderImpl> shared(new BufferedReaderImpl(&first, 4096));
    LineTokenizer tokenizer;
    // A plain stream becomes the source of the tokenizer's own reader.
    Stream* own = tokenizer.GetStream();
    ASSERT_EQ(tokenizer.SetStream(&plain), 0);
    EXPECT_EQ(tokenizer.GetStream(), own);
    tokenizer.SetFlags(0x84, false);
    EXPECT_EQ(Next(tokenizer), Line("p1"));

    // A buffered reader is read directly, and keeps its source when another stream follows.
    ASSERT_EQ(tokenizer.SetStream(shared.Get()), 0);
    EXPECT_EQ(tokenizer.GetStream(), static_cast<Stream*>(shared.Get()));
    EXPECT_EQ(shared->RefCount(), 2);
    EXPECT_EQ(Next(tokenizer), Line("r1"));
    ASSERT_EQ(tokenizer.SetStream(&second), 0);
    EXPECT_EQ(shared->GetStream(), &first);
    EXPECT_EQ(shared->RefCount(), 1);
    EXPECT_EQ(Next(tokenizer), Line("s1"));

    SetLastError(0);
    EXPECT_EQ(tokenizer.SetStream(&tokenizer), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
}

TEST(LineTokenizerTest, AnswersItsFaces) {
    LineTokenizer tokenizer(nullptr, 0x04, false);
    EXPECT_EQ(CastTo<LineTokenizer>(&tokenizer), &tokenizer);
    EXPECT_EQ(CastTo<Tokenizer>(&tokenizer), static_cast<Tokenizer*>(&tokenizer));
    EXPECT_EQ(CastTo<BufferedReader>(&tokenizer), static_cast<BufferedReader*>(&tokenizer));
    EXPECT_EQ(CastTo<ComposableStream>(&tokenizer), static_cast<ComposableStream*>(&tokenizer));
    EXPECT_EQ(CastTo<BufferedReaderImpl>(&tokenizer), nullptr);
    // A tokenizer over a tokenizer reads it as a buffered reader.
    std::string text = "a\r\nb\r\n";
    StringStream strings;
    EXPECT_GE(strings.Write(text.data(), static_cast<std::int32_t>(text.size())), 0);
    strings.Seek(0, kSeekBegin);
    LineTokenizer inner(&strings, 0x04, false);
    LineTokenizer outer(&inner, 0x84, true);
    EXPECT_EQ(outer.GetStream(), static_cast<Stream*>(static_cast<BufferedReader*>(&inner)));
    EXPECT_EQ(Next(outer), Line("a"));
    EXPECT_EQ(Next(outer), Line("b"));
    EXPECT_EQ(std::string(strings.Text()), text);
    char name[8];
    EXPECT_STREQ(outer.GetName(name, sizeof name), "");
    SetLastError(0);
    EXPECT_EQ(outer.SetName("x"), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(outer.WriteAvailable(), 0);
}

TEST(LineTokenizerTest, HoldsOneReferenceToItsStream) {
    auto* source = new ScriptedStream("x\r\n");
    {
        LineTokenizer tokenizer(source, 0x04, false);
        // The tokenizer's buffered reader holds the source.
        EXPECT_EQ(source->RefCount(), 2);
    }
    EXPECT_EQ(source->RefCount(), 1);
    ReleaseStream(source);
}

// ---------------------------------------------------------------------------------------------

enum class ReaderKind { kBuffered, kMemory, kReadOnly, kString };

struct ModelRun {
    std::vector<std::int32_t> limits;
    std::vector<Token> tokens;
    std::vector<std::int32_t> reads;
};

std::string Describe(const std::string& input, std::uint32_t flags, bool terminate, ReaderKind kind,
                     std::int32_t chunk, std::int32_t bufferSize) {
    std::ostringstream text;
    text << "flags 0x" << std::hex << flags << std::dec << (terminate ? " terminated" : "") << " reader "
         << static_cast<int>(kind) << " chunk " << chunk << " buffer " << bufferSize << " input "
         << ::testing::PrintToString(input);
    return text.str();
}

// The tokenizers against the reference splitter: every mode, stripped or not, terminated or not,
// over buffered readers of several sizes fed in chunks with time-outs and failures on the way, and
// over the memory streams, with limits changing from call to call.
TEST(LineTokenizerModelTest, AgreesWithTheReferenceSplitter) {
    const std::uint32_t seed = 0x0142A11C;
    std::mt19937 random(seed);
    static constexpr char kAlphabet[] = {'\r', '\n', '\0', 'a', 'b', ' '};
    static constexpr std::int32_t kBufferSizes[] = {8, 12, 16, 20, 32, 64, 4096};
    for (int round = 0; round < 4000; ++round) {
        const std::uint32_t flags = (random() & kTokenModeBits) | ((random() & 1) != 0 ? 0x80u : 0u);
        const bool terminate = (random() & 1) != 0;
        // Now and then long runs between delimiters, past the wide search's 64-byte blocks.
        const bool sparse = random() % 3 == 0;
        std::string input(random() % (sparse ? 700 : 120), 'a');
        for (char& byte : input) {
            byte = sparse && random() % 40 != 0 ? 'a' : kAlphabet[random() % 6];
        }
        const auto kind = static_cast<ReaderKind>(random() % 4);
        const std::int32_t chunk = random() % 3 == 0 ? 1000 : 1 + static_cast<std::int32_t>(random() % 20);
        std::int32_t bufferSize = kBufferSizes[random() % 7];
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " round " << round << " "
                                          << Describe(input, flags, terminate, kind, chunk, bufferSize));

        ScriptedStream source(input);
        source.readChunk = chunk;
        for (int failures = random() % 3; failures > 0 && !input.empty(); --failures) {
            source.readFailures[random() % input.size()] =
                random() % 4 == 0 ? ERROR_ACCESS_DENIED : ERROR_TIMEOUT;
        }
        const bool errors = std::any_of(source.readFailures.begin(), source.readFailures.end(),
                                        [](const auto& failure) { return failure.second != ERROR_TIMEOUT; });
        // An error and a time-out differ in what follows; one run plants only one kind.
        if (errors) {
            for (auto& failure : source.readFailures) {
                failure.second = ERROR_ACCESS_DENIED;
            }
        }
        std::string block = input;
        MemoryStream memory(block.data(), static_cast<std::int64_t>(block.size()));
        ReadOnlyMemoryStream readOnly(input.data(), static_cast<std::int64_t>(input.size()));
        StringStream strings;
        EXPECT_GE(strings.Write(input.data(), static_cast<std::int32_t>(input.size())), 0);
        strings.Seek(0, kSeekBegin);

        ModelRun run;
        {
            Stream* stream = &memory;
            BasicStreamPtr<BufferedReaderImpl> buffered;
            if (kind == ReaderKind::kBuffered) {
                buffered.Assign(new BufferedReaderImpl(&source, 4096));
                stream = buffered.Get();
            } else if (kind == ReaderKind::kReadOnly) {
                stream = &readOnly;
            } else if (kind == ReaderKind::kString) {
                stream = &strings;
            }
            LineTokenizer tokenizer(stream, flags, terminate);
            if (kind == ReaderKind::kBuffered) {
                ASSERT_EQ(tokenizer.SetBufferSize(bufferSize), 0);
            } else {
                bufferSize = input.empty() ? 65536 : static_cast<std::int32_t>(input.size());
            }
            // Until the end of the data has been seen twice; time-outs may repeat tokens.
            int ends = 0;
            for (int call = 0; ends < 2 && call < 1000; ++call) {
                const std::int32_t limit =
                    random() % 3 == 0 ? 0 : 1 + static_cast<std::int32_t>(random() % 30);
                run.limits.push_back(limit);
                run.tokens.push_back(Next(tokenizer, limit));
                const Token& token = run.tokens.back();
                ends += !token.null && token.bytes.empty() && token.state == kStreamEnd;
            }
        }
        if (kind == ReaderKind::kBuffered) {
            for (std::int32_t got : source.readResults) {
                run.reads.push_back(got);
            }
        } else {
            run.reads.push_back(static_cast<std::int32_t>(input.size()));
        }
        ReferenceSplitter reference(input, flags, bufferSize, run.reads, kind != ReaderKind::kBuffered);
        reference.lastFailure_ = errors ? kStreamError : kStreamTimedOut;
        for (std::size_t i = 0; i < run.tokens.size(); ++i) {
            ASSERT_EQ(run.tokens[i], reference.Next(run.limits[i]))
                << "token " << i << " limit " << run.limits[i];
        }
        if (kind == ReaderKind::kBuffered) {
            EXPECT_TRUE(reference.UsedAllReads());
        }
        // Terminators put in place are all back.
        ASSERT_EQ(block, input);
    }
}

}  // namespace
}  // namespace sorvan
