// The readers of number lists: the search, sort and id replies, and the UID set of a copy.
#include <cstring>
#include <new>
#include <string>

#include "lib/base/core/log_hook.h"
#include "lib/base/stream/line_end.h"
#include "lib/base/stream/line_tokenizer.h"
#include "mapi/protocol/connection/connection_results.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/exception_result.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

// The longest copy reply read; a longer one cannot be parsed whole.
constexpr std::size_t kCopyReplyLimit = 8u << 20;

// Reads the lines of a number-list reply byte by byte, as they arrive in pieces: the list lines
// ("* <prefix>" and numbers separated by blanks), other untagged lines (skipped: a server may
// send them at any time) and the tagged completion.
class ListReplyScanner {
public:
    enum class Verdict { kMore, kCompletion, kProtocolError };

    ListReplyScanner(std::string_view listHead, std::string_view tag, UidArray* uids)
        : listHead_(listHead), tagHead_(std::string(tag) + " "), uids_(uids) {}

    // The bytes of a line without its CR LF.
    void Feed(std::string_view bytes) {
        for (const char c : bytes) {
            switch (state_) {
                case State::kHead:
                    head_ += c;
                    if (head_.size() > std::max(listHead_.size(), tagHead_.size())) {
                        Classify(false);
                    }
                    break;
                case State::kList:
                    ListByte(c);
                    break;
                case State::kCompletion:
                    if (completion_.size() < CProtocolStub::kCheckedLineLimit) {
                        completion_ += c;
                    }
                    break;
                case State::kSkip:
                    break;
            }
        }
    }

    // The end of the line; the completion line is then in CompletionLine().
    Verdict EndLine() {
        if (state_ == State::kHead) {
            Classify(true);
        }
        Verdict verdict = Verdict::kMore;
        switch (state_) {
            case State::kList:
                EndNumber();
                break;
            case State::kCompletion:
                verdict = Verdict::kCompletion;
                break;
            case State::kSkip:
                verdict = garbage_ ? Verdict::kProtocolError : Verdict::kMore;
                break;
            case State::kHead:
                break;
        }
        state_ = State::kHead;
        head_.clear();
        return verdict;
    }

    // E_FAIL after a number that is not one, E_OUTOFMEMORY when the list could not grow.
    [[nodiscard]] HRESULT ParseStatus() const { return parseStatus_; }
    std::string CompletionLine() const { return completion_ + "\r\n"; }

private:
    enum class State { kHead, kList, kCompletion, kSkip };

    void Classify(bool lineEnded) {
        const std::string_view head(head_);
        if (head.starts_with(listHead_) &&
            ((lineEnded && head.size() == listHead_.size()) ||
             (head.size() > listHead_.size() && head[listHead_.size()] == ' '))) {
            state_ = State::kList;
            number_ = 0;
            digits_ = 0;
            const std::string rest(head.substr(listHead_.size()));
            for (const char c : rest) {
                ListByte(c);
            }
            return;
        }
        if (head.starts_with(tagHead_)) {
            state_ = State::kCompletion;
            completion_ = head_;
            return;
        }
        // Another untagged line is skipped; anything else is not this reply.
        garbage_ = !head.starts_with("* ") && !(lineEnded && head == "*");
        state_ = State::kSkip;
    }

    void ListByte(char c) {
        if (c == ' ') {
            EndNumber();
            return;
        }
        if (c < '0' || c > '9') {
            Refuse(E_FAIL);
            return;
        }
        number_ = number_ * 10 + static_cast<std::uint64_t>(c - '0');
        ++digits_;
        if (number_ > 0xFFFFFFFFull) {
            Refuse(E_FAIL);
        }
    }

    void EndNumber() {
        if (digits_ > 0 && parseStatus_ == S_OK) {
            try {
                uids_->Add(static_cast<std::uint32_t>(number_));
            } catch (const std::bad_alloc&) {
                Refuse(E_OUTOFMEMORY);
            }
        }
        number_ = 0;
        digits_ = 0;
    }

    // The list is wrong; the rest of the line is skipped, the reply still read to its end.
    void Refuse(HRESULT status) {
        if (parseStatus_ == S_OK) {
            parseStatus_ = status;
        }
        state_ = State::kSkip;
    }

    std::string listHead_;
    std::string tagHead_;
    UidArray* uids_;
    State state_ = State::kHead;
    std::string head_;
    std::string completion_;
    std::uint64_t number_ = 0;
    int digits_ = 0;
    bool garbage_ = false;
    HRESULT parseStatus_ = S_OK;
};

}  // namespace

HRESULT CImapStub::ParseSearchResponse(std::string_view prefix, UidArray* uids) {
    return CatchAndMap("CImapStub::ParseSearchResponse", [&]() -> HRESULT {
        if (uids == nullptr) {
            return E_INVALIDARG;
        }
        uids->RemoveAll();
        ListReplyScanner scanner("* " + std::string(prefix), Tag(), uids);
        HRESULT status = kConnectionLost;
        {
            // A NUL is a byte of the line: as a line end it would cut numbers ("12\0" read as 1).
            LineTokenizer tokenizer(CurrentStream(), std::uint32_t{kLineEndCrLf} | kTokenNulIsText, true);
            for (;;) {
                std::int32_t count = kLinePieceSize;
                const char* piece = tokenizer.NextToken(&count);
                if (piece == nullptr || count <= 0) {
                    break;
                }
                const bool ended = tokenizer.HasDelimiter();
                if (!ended) {
                    if (tokenizer.ReadState() != kStreamOk) {
                        break;
                    }
                    scanner.Feed(std::string_view(piece, static_cast<std::size_t>(count)));
                    continue;
                }
                // The delimiter is CR LF (a bare LF ends no line); the check keeps a shorter token, which
                // the tokenizer never hands out, from wrapping the length.
                const std::string_view line(piece, static_cast<std::size_t>(count));
                if (!line.ends_with("\r\n")) {
                    break;
                }
                scanner.Feed(line.substr(0, line.size() - 2));
                const ListReplyScanner::Verdict verdict = scanner.EndLine();
                if (verdict == ListReplyScanner::Verdict::kCompletion) {
                    // The whole line: cut at a NUL, "A000001 OK\0..." would pass for "A000001 OK".
                    status = CheckResponseStatus(scanner.CompletionLine());
                    // A line with the tag but no status word is no completion this reader knows.
                    if (status == kConnectionLost) {
                        status = E_FAIL;
                    }
                    break;
                }
                if (verdict == ListReplyScanner::Verdict::kProtocolError) {
                    // Out of step with the server: the next command starts on a new connection.
                    LogWarning("ParseSearchResponse(sessionId=%08X): unexpected line", SessionId());
                    Disconnect();
                    uids->RemoveAll();
                    return E_FAIL;
                }
            }
        }
        if (status == kConnectionLost) {
            LogError("ParseSearchResponse(sessionId=%08X): communication failed: %s", SessionId(),
                     FormatResult(status).Text());
            Disconnect();
            uids->RemoveAll();
            return status;
        }
        if (FAILED(scanner.ParseStatus())) {
            uids->RemoveAll();
            return scanner.ParseStatus();
        }
        if (FAILED(status)) {
            uids->RemoveAll();
        }
        return status;
    });
}

namespace {

// The next number of a UID set at `*position`; false when there is none or it exceeds 32 bits.
bool SetNumber(std::string_view set, std::size_t* position, std::uint32_t* value) {
    std::uint64_t number = 0;
    const std::size_t start = *position;
    while (*position < set.size() && set[*position] >= '0' && set[*position] <= '9') {
        number = number * 10 + static_cast<std::uint64_t>(set[*position] - '0');
        if (number > 0xFFFFFFFFull) {
            return false;
        }
        ++*position;
    }
    *value = static_cast<std::uint32_t>(number);
    return *position > start;
}

struct UidRange {
    std::uint32_t first;
    std::uint32_t last;
};

// The items of a UID set ("4,9:11"; "0" for none): E_FAIL when it is not one or names UID 0 among
// others, MAPI_E_TOO_BIG when it names more than `limit` UIDs; the count in *total.
[[nodiscard]] HRESULT ParseUidSet(std::string_view set, std::size_t limit, std::vector<UidRange>* ranges,
                                  std::uint64_t* total) {
    *total = 0;
    // A copy of nothing names the set "0": no new UIDs, where reading it as a set would hand out
    // UID 0, which no message has.
    if (set == "0") {
        return S_OK;
    }
    std::size_t position = 0;
    for (;;) {
        UidRange range{};
        if (!SetNumber(set, &position, &range.first) || range.first == 0) {
            return E_FAIL;
        }
        range.last = range.first;
        if (position < set.size() && set[position] == ':') {
            ++position;
            if (!SetNumber(set, &position, &range.last) || range.last == 0) {
                return E_FAIL;
            }
            if (range.last < range.first) {
                std::swap(range.first, range.last);  // "11:9" is the same set as "9:11"
            }
        }
        // Counted before anything is allocated: "1:4294967295" must not become 4 billion UIDs.
        *total += static_cast<std::uint64_t>(range.last) - range.first + 1;
        if (*total > limit) {
            return MAPI_E_TOO_BIG;
        }
        ranges->push_back(range);
        if (position == set.size()) {
            return S_OK;
        }
        if (set[position] != ',') {
            return E_FAIL;
        }
        ++position;
    }
}

}  // namespace

HRESULT CImapStub::ReadCopyResponse(UidArray* uids) {
    return CatchAndMap("CImapStub::ReadCopyResponse", [&]() -> HRESULT {
        if (uids == nullptr) {
            return E_INVALIDARG;
        }
        std::string text;
        HRESULT status = ReceiveResponse(&text, kCopyReplyLimit);
        if (FAILED(status)) {
            return status;
        }
        if (text.size() >= kCopyReplyLimit) {
            return MAPI_E_TOO_BIG;
        }
        // The set follows the fourth blank of the completion line ("<tag> OK VYNCOPY <n> <set> ...")
        // and ends at the next blank (or bracket, or the line's end). Untagged lines the server sends
        // before it do not move it. Lines end only at CR LF: a bare LF inside the completion is one of
        // its bytes, not the start of another line.
        std::string_view completion(text);
        if (!completion.ends_with("\r\n")) {
            return E_FAIL;
        }
        completion.remove_suffix(2);
        if (const std::size_t previous = completion.rfind("\r\n"); previous != std::string_view::npos) {
            completion.remove_prefix(previous + 2);
        }
        std::size_t start = 0;
        for (int spaces = 0; spaces < 4; ++spaces) {
            start = completion.find(' ', start);
            if (start == std::string_view::npos) {
                return E_FAIL;
            }
            ++start;
        }
        const std::size_t end = std::min(completion.find_first_of(" ]", start), completion.size());
        const std::string_view set = completion.substr(start, end - start);
        const std::size_t before = uids->Size();
        try {
            std::vector<UidRange> ranges;
            std::uint64_t total = 0;
            const HRESULT parsed = ParseUidSet(set, kMaxCopiedUids, &ranges, &total);
            if (FAILED(parsed)) {
                LogWarning("ReadCopyResponse(sessionId=%08X): invalid UID set: %s", SessionId(),
                           FormatResult(parsed).Text());
                return parsed;
            }
            uids->Reserve(before + static_cast<std::size_t>(total));
            for (const UidRange& range : ranges) {
                for (std::uint64_t uid = range.first; uid <= range.last; ++uid) {
                    uids->Add(static_cast<std::uint32_t>(uid));
                }
            }
        } catch (const std::bad_alloc&) {
            uids->Truncate(before);
            return E_OUTOFMEMORY;
        }
        return status;
    });
}

}  // namespace sorvan
