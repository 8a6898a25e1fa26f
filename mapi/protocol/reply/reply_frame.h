// What every reader of a bulk server reply shares: the input hook of its scanner, the test of the
// command's own completion line, the numbers and literals of the reply, the result that the
// rule actions build up, and the end of a run.
//
// A reader holds a counted reference to the connection stream, so a stream that a reconnect
// detaches meanwhile reads as failed (-1), never as freed memory.
//
// A run ends at the command's own completion line. A run that stops before it (the input ended or
// failed, or the reply could not be followed) has left bytes of the reply unread, which would make
// the next command on a strict connection fail late; FinishReply disconnects the session at once
// instead, and a reply cut short gives MAPI_E_NETWORK_ERROR, never a result that looks complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/base/stream/stream_ptr.h"
#include "platform/mapi/com.h"

namespace sorvan {

class CProtocolStub;

// The largest piece the scanner asks the stream for at once.
inline constexpr int kReplyReadPiece = 8192;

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

    // Whether the completion line `line` carries this command's tag: the whole tag followed by a
    // blank ("A0000012 OK" is not the completion of "A000001").
    bool IsOwnTag(std::string_view line) const;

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

// The decimal number of `text` (digits only, at least one): false for anything else and for a
// value past 32 bits, so that a wrapped count never passes a limit check.
bool ParseReplyNumber(std::string_view text, std::uint32_t* value);

// Which of two results is worse: failure over warning over success (the first of equals).
HRESULT WorseResult(HRESULT first, HRESULT second);

// The end of every entry operation: when the run stopped before the completion line, the stub (if
// any) is disconnected and a result that is not a failure becomes MAPI_E_NETWORK_ERROR. When it
// reached the line the connection's exchange ends. Returns the run's result.
HRESULT FinishReply(const ReplyFrame& frame, CProtocolStub* stub);

}  // namespace sorvan
