// The prefetch of many body parts (or parts' stored properties) in one "UID FETCH": the reply is copied into
// a spool in memory as it arrives, and each message's part of it is registered as the reply of the
// single-message fetch that would ask for it.
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/stream/chunker_stream.h"
#include "lib/base/stream/file_in_memory_stream.h"
#include "lib/base/stream/line_end.h"
#include "lib/base/stream/line_tokenizer.h"
#include "lib/base/stream/stream_ptr.h"
#include "lib/base/text/format.h"
#include "mapi/protocol/command/command_buffer.h"
#include "mapi/protocol/connection/connection_results.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/protocol/session/imap_text.h"
#include "mapi/runtime/error_names.h"
#include "mapi/runtime/mapi_profiler.h"
#include "mapi/values/ca_exception.h"
#include "mapi/values/exception_result.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

// A reply line kept for its analysis; the bytes of a longer one still go to the spool.
constexpr std::size_t kKeptLineLimit = 65536;

struct SpooledMessage {
    std::uint32_t uid = 0;
    std::int64_t start = 0;
    std::int64_t end = -1;
};

// The UID of a line "* <n> FETCH (UID <uid> ...": true with *uid (0 when no blank follows the
// number); false when the line starts no message. *valid is false for a UID past 32 bits.
bool MessageStart(std::string_view line, std::uint32_t* uid, bool* valid) {
    constexpr std::string_view kItem = " FETCH (UID ";
    *valid = true;
    if (!line.starts_with('*')) {
        return false;
    }
    const std::size_t at = line.find(kItem);
    if (at == std::string_view::npos) {
        return false;
    }
    const std::string_view rest = line.substr(at + kItem.size());
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
        ++digits;
    }
    std::uint32_t value = 0;
    if (digits > 0 && ReadReplyNumber(rest, &value) != digits) {
        *valid = false;
        return true;
    }
    *uid = digits > 0 && rest.substr(digits, 1) == " " ? value : 0;
    return true;
}

// The size of the literal that ends `line` ("{n}" before its CR LF): -1 when there is none, -2
// when the number is past 32 bits.
std::int64_t LiteralSize(std::string_view line) {
    if (!line.ends_with("}\r\n")) {
        return -1;
    }
    const std::size_t open = line.rfind('{');
    if (open == std::string_view::npos) {
        return -1;
    }
    const std::string_view digits = line.substr(open + 1, line.size() - 3 - open - 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return -1;
    }
    std::uint32_t value = 0;
    if (ReadReplyNumber(digits, &value) != digits.size()) {
        return -2;
    }
    return value;
}

}  // namespace

HRESULT CImapStub::FetchBodies(const UidArray& uids, std::string_view section) {
    if (!uids.Empty() && !IsFetchSectionText(section)) {
        return E_INVALIDARG;
    }
    return FetchAhead(uids, "BODY.PEEK[" + std::string(section) + "]");
}

HRESULT CImapStub::FetchPartProps(const UidArray& uids, std::uint32_t part) {
    // The item FetchProps asks for a part's stored properties, so that its replies are replayed.
    return FetchAhead(uids, FormatToString("PROPS %u %u ()", part, kPartPropsLimit));
}

HRESULT CImapStub::FetchAhead(const UidArray& uids, const std::string& item) {
    // The whole prefetch in one bracket, closed with the bytes spooled.
    struct Bracket {
        Bracket() : profiler(GetThreadMapiProfiler()) { profiler.Enter(kProfileFetchBodies); }
        ~Bracket() { profiler.Leave(spooled); }
        MapiProfiler& profiler;
        std::int64_t spooled = 0;
    } bracket;
    return CatchAndMap("CImapStub::FetchAhead", [&]() -> HRESULT {
        if (uids.Empty()) {
            return S_OK;
        }
        const std::vector<std::uint32_t> list = uids.Logical();
        HRESULT result = S_OK;
        CommandBuffer command;
        command.Init();
        command.Grow(static_cast<std::uint32_t>(list.size() * 11 + item.size() + 64));
        command.Append(NextTag(1)).Append(" UID FETCH ");
        AppendUidList(&command, list);
        command.Append(" (UID ").AppendBytes(ByteSpan(item)).Append(")\r\n");
        result = SendCommand(command.Text(), true);
        if (FAILED(result)) {
            return result;
        }

        auto* file = new FileInMemoryStream();
        StreamPtr spool(file);
        std::vector<SpooledMessage> messages;
        std::int64_t completionStart = -1;
        std::int64_t completionLength = 0;
        const auto abort = [&](const char* why) {
            LogWarning("FetchBodies(sessionId=%08X): aborted: %s", SessionId(), why);
            // The reply was not read to its end: the connection is out of step.
            Disconnect();
            return kPrefetchAborted;
        };
        const auto closeLast = [&](std::int64_t end) {
            if (!messages.empty() && messages.back().end < 0) {
                messages.back().end = end;
            }
        };
        {
            // A NUL is a byte of the line, as in ReceiveResponse; literal data goes through the same
            // tokenizer, counted, so that no byte of it is read as a line.
            LineTokenizer tokenizer(CurrentStream(), std::uint32_t{kLineEndCrLf} | kTokenNulIsText, false);
            // The reply line in progress without its literals' data, where it started in the spool,
            // and whether its start was looked at.
            std::string line;
            std::int64_t lineStart = 0;
            bool examined = false;
            // The text of the physical line since the last literal, where a "{n}" is.
            std::string tail;
            std::int64_t literalLeft = 0;
            for (bool done = false; !done;) {
                std::int32_t count = kLinePieceSize;
                const char* piece = tokenizer.NextToken(&count);
                if (piece == nullptr || count <= 0) {
                    return abort("the connection ended");
                }
                if (line.empty() && tail.empty() && literalLeft == 0 && !examined) {
                    lineStart = file->Size();
                }
                if (file->Write(piece, count) != count) {
                    return abort("the spool is full");
                }
                const std::int32_t skip =
                    static_cast<std::int32_t>(std::min<std::int64_t>(literalLeft, count));
                literalLeft -= skip;
                const std::string_view text(piece + skip, static_cast<std::size_t>(count - skip));
                if (line.size() < kKeptLineLimit) {
                    line.append(text.substr(0, std::min(text.size(), kKeptLineLimit - line.size())));
                }
                tail.append(text.substr(text.size() > 32 ? text.size() - 32 : 0));
                if (tail.size() > 32) {
                    tail.erase(0, tail.size() - 32);
                }
                // A CR LF whose CR is the literal's last byte ends no line.
                if (!tokenizer.HasDelimiter() || count - skip < 2) {
                    if (!tokenizer.HasDelimiter() && tokenizer.ReadState() != kStreamOk) {
                        return abort("the connection failed");
                    }
                    continue;
                }
                const std::string_view whole(line);
                if (whole.starts_with('*')) {
                    if (!examined) {
                        examined = true;
                        std::uint32_t uid = 0;
                        bool valid = true;
                        if (MessageStart(whole, &uid, &valid)) {
                            if (!valid) {
                                return abort("a UID past 32 bits");
                            }
                            closeLast(lineStart);
                            messages.push_back({uid, lineStart, -1});
                        }
                    }
                    const std::int64_t size = LiteralSize(tail);
                    tail.clear();
                    if (size == -2 || size > FileInMemoryStream::kMaxSize - file->Size()) {
                        return abort("a literal past the spool's limit");
                    }
                    if (size >= 0) {
                        literalLeft = size;  // the line goes on after the literal's data
                        continue;
                    }
                } else {
                    tail.clear();
                    const HRESULT status = CheckResponseStatus(whole);
                    if (status != kConnectionLost) {
                        if (FAILED(status)) {
                            return status;
                        }
                        closeLast(lineStart);
                        completionStart = lineStart;
                        completionLength = file->Size() - lineStart;
                        done = true;
                    }
                }
                line.clear();
                examined = false;
            }
        }
        if (completionStart < 0) {
            return abort("no completion");
        }
        bracket.spooled = file->Size();
        StreamPtr completion(new ChunkerStream(spool.Get(), completionStart, completionLength));
        for (const SpooledMessage& message : messages) {
            if (message.uid == 0) {
                continue;
            }
            Stream* body = new ChunkerStream(spool.Get(), message.start, message.end - message.start);
            const std::string text = FormatToString("UID FETCH %u (UID ", message.uid) + item + ")\r\n";
            // The registry takes over the body's reference and one of the shared completion's.
            AddPrefetchedReply(text.c_str(), body, AddStreamRef(completion.Get()), false);
        }
        return S_OK;
    });
}

}  // namespace sorvan
