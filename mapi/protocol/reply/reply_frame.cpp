/*
 * Feeds a reply scanner from the connection stream and settles how its run ends. Input goes
 * through Refill, which checks the pending token before ReadInput touches the stream, while
 * literal bytes already read ahead come from TakeScannerBuffer. A failed read is kept by Note and
 * looks like the end of input; an overlong token is thrown, and ReplyScannerFailure maps it to a
 * result. FinishReply then weighs the result against the completion flag, so MarkComplete has to
 * come before it.
 */
#include "mapi/protocol/reply/reply_frame.h"

#include <algorithm>
#include <cstring>

#include "lib/base/scan/scanner_error.h"
#include "lib/base/text/ascii_case.h"
#include "mapi/protocol/connection/connection_stream.h"
#include "mapi/protocol/connection/protocol_stub.h"
#include "mapi/values/exception_result.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {

ReplyFrame::ReplyFrame(Stream* input, const char* tag) {
    input_.Assign(AddStreamRef(input));
    if (tag != nullptr) {
        tagLength_ = std::min(std::strlen(tag), sizeof(tag_) - 1);
        std::memcpy(tag_, tag, tagLength_);
    }
}

// A missing stream reads as the end with no failure noted; FinishReply still reports it when no
// completion was reached.
int ReplyFrame::ReadInput(char* buffer, int max) {
    if (!input_ || max <= 0) {
        return 0;
    }
    const std::int32_t count = input_->Read(buffer, std::min(max, kReplyReadPiece));
    if (count < 0) {
        Note(MAPI_E_NETWORK_ERROR);
        return 0;
    }
    return count;
}

int ReplyFrame::Refill(char* buffer, int size, std::string_view pending, bool atResponseStart) {
    // The first CRLF must also be the last two bytes, so exactly one whole line is pending.
    if (atResponseStart && pending.size() >= 2 && pending.find("\r\n") == pending.size() - 2 &&
        IsCompletionLine(pending)) {
        return 0;
    }
    if (pending.size() > kReplyTokenLimit) {
        ThrowScannerError("token too long");
    }
    return ReadInput(buffer, size);
}

// The scanner keeps a NUL at its position and the real byte in *held. That byte goes back first,
// or the copy would begin with the NUL; then the byte at the new position is held and overwritten
// in turn. With 5 bytes left and `max` 3, three are copied and the fourth is held.
std::size_t TakeScannerBuffer(char** position, char* held, const char* end, int* atLineStart, char* out,
                              std::size_t max) {
    if (*position == nullptr || *position > end) {
        return 0;
    }
    **position = *held;
    const std::size_t count = std::min<std::size_t>(max, static_cast<std::size_t>(end - *position));
    std::memcpy(out, *position, count);
    *position += count;
    if (count > 0) {
        *atLineStart = out[count - 1] == '\n';
    }
    *held = **position;
    **position = '\0';
    return count;
}

bool ReplyFrame::IsCompletionLine(std::string_view line) const {
    if (!IsOwnTag(line)) {
        return false;
    }
    // IsOwnTag has found a blank at tagLength_, so this start is never past the end of the line.
    const std::string_view status = line.substr(tagLength_ + 1);
    return AsciiStartsWithIgnoreCase(status, "OK") || AsciiStartsWithIgnoreCase(status, "NO") ||
           AsciiStartsWithIgnoreCase(status, "BAD");
}

bool ReplyFrame::IsOwnTag(std::string_view line) const {
    return tagLength_ > 0 && line.size() > tagLength_ && line.compare(0, tagLength_, tag_, tagLength_) == 0 &&
           line[tagLength_] == ' ';
}

HRESULT WorseResult(HRESULT first, HRESULT second) {
    const auto rank = [](HRESULT result) { return FAILED(result) ? 2 : (result != S_OK ? 1 : 0); };
    return rank(second) > rank(first) ? second : first;
}

void ReplyFrame::Note(HRESULT result) {
    result_ = WorseResult(result_, result);
}

bool ParseReplyNumber(std::string_view text, std::uint32_t* value) {
    if (text.empty()) {
        return false;
    }
    std::uint64_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so the 64-bit sum cannot wrap. "4294967296" fails at its last
        // digit: 429496729 * 10 + 6 is one over the bound.
        if (number > 0xFFFFFFFFull) {
            return false;
        }
    }
    *value = static_cast<std::uint32_t>(number);
    return true;
}

HRESULT FinishReply(const ReplyFrame& frame, CProtocolStub* stub) {
    HRESULT result = frame.Result();
    if (frame.Complete()) {
        if (stub != nullptr) {
            if (ConnectionStream* connection = stub->CurrentConnection()) {
                connection->EndExchange();
            }
        }
        return result;
    }
    if (!FAILED(result)) {
        result = MAPI_E_NETWORK_ERROR;
    }
    if (stub != nullptr) {
        stub->Disconnect();
    }
    return result;
}

bool ReplyLiteralCount(std::string_view token, std::uint32_t* count) {
    // Searching from the end passes over braces earlier in the token: "{x} {12}\r\n" gives 12.
    const std::size_t open = token.rfind('{');
    const std::size_t close = token.rfind('}');
    return open != std::string_view::npos && close != std::string_view::npos && close > open &&
           ParseReplyNumber(token.substr(open + 1, close - open - 1), count);
}

HRESULT ReplyScannerFailure(const char* who) {
    try {
        // Rethrows the exception in flight to sort it by type, so call this only from inside a
        // catch block; with none in flight, the program terminates.
        throw;
    } catch (const ScannerError&) {
        return MAPI_E_CORRUPT_DATA;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return ResultOfCurrentException(who);
    }
}

}  // namespace sorvan
