// What every reader of a bulk server reply shares: the input hook of its scanner, the test of the
// command's own completion line, the numbers and literals of the reply, the result that the
// rule actions build up, and the end of a run.
//
// A reader holds a counted reference to the connection stream, so a stream that a reconnect
// detaches meanwhile reads as failed (-1), never as freed memory.
//
// Every reply scanner (a flex C++ class whose parser is its yyclass) uses the frame the same way:
//   - its LexerInput returns Refill(buffer, size, PendingToken(buffer), AtResponseStart()), so it
//     never waits for bytes past the command's completion line and no token grows its buffer
//     without bound;
//   - a literal's bytes are taken with ReadLiteral, first out of the scanner's buffer
//     (TakeScannerBuffer, called from the .l file where flex's buffer fields are in reach), then
//     straight from the stream, so the buffer never holds a whole literal;
//   - its entry operations end with FinishReply.
//
// A run ends at the command's own completion line. A run that stops before it (the input ended or
// failed, or the reply could not be followed) has left bytes of the reply unread, which would make
// the next command on a strict connection fail late; FinishReply disconnects the session at once
// instead, and a reply cut short gives MAPI_E_NETWORK_ERROR, never a result that looks complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/stream/stream_ptr.h"
#include "platform/mapi/com.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {

class CProtocolStub;

// The largest piece the scanner asks the stream for at once.
inline constexpr int kReplyReadPiece = 8192;
// The longest token (a line, a string, a run of skipped text) a reply scanner holds.
inline constexpr std::size_t kReplyTokenLimit = 1u << 20;

class ReplyFrame {
public:
    // `input` gets one reference for the frame's life; `tag` is copied (at most 15 bytes; an
    // empty tag never matches).
    ReplyFrame(Stream* input, const char* tag);
    ReplyFrame(const ReplyFrame&) = delete;
    ReplyFrame& operator=(const ReplyFrame&) = delete;

    // The scanner's input: at most `max` bytes (never more than kReplyReadPiece) from the stream;
    // 0 at its end. A failed read makes the result MAPI_E_NETWORK_ERROR and reads as the end.
    int ReadInput(char* buffer, int max);

    // The scanner's refill of its buffer at `buffer` (at most `size` bytes), `pending` being the
    // part of the token it is matching, which it keeps before `buffer`. 0 (the end of input)
    // when, at the start of a response (`atResponseStart`), that token is this command's whole
    // completion line: the scanner looks one byte past a token before it accepts it, and the
    // server sends nothing after the completion. Throws ScannerError for a token longer than
    // kReplyTokenLimit. Otherwise ReadInput.
    int Refill(char* buffer, int size, std::string_view pending, bool atResponseStart);

    // Reads a literal of `count` bytes: what `takeBuffered(out, max)` hands out of the scanner's
    // buffer first, then the stream; the first `keep` bytes go to *out (emptied first; may be
    // null). False, with MAPI_E_NETWORK_ERROR, when the input ends first.
    template <typename TakeBuffered>
    bool ReadLiteral(TakeBuffered&& takeBuffered, std::uint32_t count, std::uint32_t keep, std::string* out);

    // ReadLiteral of the literal whose token ("...{n}\r\n") is `token`, its count in *count; a
    // count past 32 bits or above `limit` is MAPI_E_CORRUPT_DATA, nothing read.
    template <typename TakeBuffered>
    bool ReadLiteralToken(std::string_view token, TakeBuffered&& takeBuffered, std::uint32_t limit,
                          std::uint32_t keep, std::string* out, std::uint32_t* count);

    // Whether the completion line `line` carries this command's tag: the whole tag followed by a
    // blank ("A0000012 OK" is not the completion of "A000001").
    bool IsOwnTag(std::string_view line) const;
    // Whether `line` is this command's completion: the tag, a blank, then OK, NO or BAD.
    bool IsCompletionLine(std::string_view line) const;

    // Keeps the worse of the current result and `result`: a failure over a warning over success.
    void Note(HRESULT result);
    HRESULT Result() const { return result_; }
    void ResetResult() { result_ = S_OK; }

    // The run reached the command's completion line.
    void MarkComplete() { complete_ = true; }
    bool Complete() const { return complete_; }

    Stream* Input() const { return input_.Get(); }

private:
    StreamPtr input_;
    char tag_[16] = {};
    std::size_t tagLength_ = 0;
    HRESULT result_ = S_OK;
    bool complete_ = false;
};

template <typename TakeBuffered>
bool ReplyFrame::ReadLiteral(TakeBuffered&& takeBuffered, std::uint32_t count, std::uint32_t keep,
                             std::string* out) {
    if (out != nullptr) {
        out->clear();
        out->reserve(count < keep ? count : keep);
    }
    char piece[kReplyReadPiece];
    for (std::uint32_t done = 0; done < count;) {
        const std::size_t want = count - done < sizeof(piece) ? count - done : sizeof(piece);
        std::size_t got = takeBuffered(piece, want);
        if (got == 0) {
            const int read = ReadInput(piece, static_cast<int>(want));
            if (read <= 0) {
                Note(MAPI_E_NETWORK_ERROR);
                return false;
            }
            got = static_cast<std::size_t>(read);
        }
        if (out != nullptr && done < keep) {
            out->append(piece, got < keep - done ? got : keep - done);
        }
        done += static_cast<std::uint32_t>(got);
    }
    return true;
}

bool ReplyLiteralCount(std::string_view token, std::uint32_t* count);

template <typename TakeBuffered>
bool ReplyFrame::ReadLiteralToken(std::string_view token, TakeBuffered&& takeBuffered, std::uint32_t limit,
                                  std::uint32_t keep, std::string* out, std::uint32_t* count) {
    if (!ReplyLiteralCount(token, count) || *count > limit) {
        Note(MAPI_E_CORRUPT_DATA);
        return false;
    }
    return ReadLiteral(takeBuffered, *count, keep, out);
}

// Takes up to `max` bytes that a flex scanner read ahead and has not scanned, and moves its
// position behind them. From the scanner's .l file, with flex's fields: its position
// (yy_c_buf_p), the byte it holds back (yy_hold_char), the end of its data
// (&yy_ch_buf[yy_n_chars]) and its line-start flag (yy_at_bol).
std::size_t TakeScannerBuffer(char** position, char* held, const char* end, int* atLineStart, char* out,
                              std::size_t max);

// The count of a literal token ("...{n}\r\n"); false when there is none or it is past 32 bits.
bool ReplyLiteralCount(std::string_view token, std::uint32_t* count);

// A scanner's whole run: `scan()` (its yylex), with what it throws turned into the run's result
// (a scanner error is MAPI_E_CORRUPT_DATA), then FinishReply. `who` names the reader in the log.
template <typename Scan>
HRESULT RunReplyScanner(ReplyFrame& frame, CProtocolStub* stub, const char* who, Scan&& scan);

// The decimal number of `text` (digits only, at least one): false for anything else and for a
// value past 32 bits, so that a wrapped count never passes a limit check.
bool ParseReplyNumber(std::string_view text, std::uint32_t* value);

// Which of two results is worse: failure over warning over success (the first of equals).
HRESULT WorseResult(HRESULT first, HRESULT second);

// The end of every entry operation: when the run stopped before the completion line, the stub (if
// any) is disconnected and a result that is not a failure becomes MAPI_E_NETWORK_ERROR. When it
// reached the line the connection's exchange ends. Returns the run's result.
HRESULT FinishReply(const ReplyFrame& frame, CProtocolStub* stub);

// The result of the exception being handled (reply_frame.cpp).
HRESULT ReplyScannerFailure(const char* who);

template <typename Scan>
HRESULT RunReplyScanner(ReplyFrame& frame, CProtocolStub* stub, const char* who, Scan&& scan) {
    try {
        scan();
    } catch (...) {
        // Whatever escapes (the scanner's, a callback's, a list's) ends the run as a failure,
        // never the caller's HRESULT boundary.
        frame.Note(ReplyScannerFailure(who));
    }
    return FinishReply(frame, stub);
}

}  // namespace sorvan
