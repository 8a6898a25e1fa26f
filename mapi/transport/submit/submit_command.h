// The submit command, built whole before anything is sent:
//
//   <tag> VYNSUBMIT FROM <sender> TO (<recipient> <recipient> ...) MESSAGE (<owner> <folder> <uid>) CRLF
//   <tag> VYNSUBMIT FROM <sender> TO (<recipient> ...) DATA {<MIME size>} CRLF
//
// Each address goes as an atom when it can, otherwise as a non-synchronising literal
// ("{n+}" CRLF and the bytes), so the line needs no continuation from the server before its
// end; the DATA form's MIME text is a synchronising literal, sent after the server's
// continuation. The command never grows past kMaxLength bytes: the room is checked before every
// append, and an append that would not fit changes nothing and fails with E_OUTOFMEMORY, so the
// caller sends nothing. One command belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mapi/protocol/command/command_buffer.h"
#include "platform/mapi/com.h"

namespace sorvan {

class SubmitCommand {
public:
    // The longest command, in bytes (its terminating zero would make 102,400).
    static constexpr std::uint32_t kMaxLength = 102399;
    // The DATA form carries at most this many MIME bytes (the size goes out as 32 bits).
    static constexpr std::uint64_t kMaxMimeSize = 0xFFFFFFFFu;

    SubmitCommand() = default;
    SubmitCommand(const SubmitCommand&) = delete;
    SubmitCommand& operator=(const SubmitCommand&) = delete;

    // Begins a new command: "<tag> VYNSUBMIT FROM <sender> TO (". `tag` is the connection's next
    // tag (letters and digits). On failure the command is empty: E_OUTOFMEMORY when the start
    // does not fit; MAPI_E_INVALID_PARAMETER for an empty tag or one that is not an atom; the
    // failure of PrepareSubmitAddress for a sender that cannot be sent. *cleaned, when given,
    // receives the sender as sent (for the log).
    [[nodiscard]] HRESULT Start(std::string_view tag, std::u16string_view sender,
                                std::string* cleaned = nullptr);

    // Appends one recipient (a space before all but the first). S_OK; E_OUTOFMEMORY when it does
    // not fit; the failure of PrepareSubmitAddress when the address cannot be sent (the
    // recipient is not named, so it stays the transport's to deliver); E_UNEXPECTED before
    // Start or after a Finish. The command is unchanged on failure. *cleaned as for Start.
    [[nodiscard]] HRESULT AddRecipient(std::u16string_view address, std::string* cleaned = nullptr);

    // Ends the MESSAGE form: ") MESSAGE (<owner> <folder> <uid>)" CRLF, the stored copy's numbers.
    // E_OUTOFMEMORY when it does not fit; MAPI_E_NOT_ME when no recipient was added (the command
    // would name no one: nothing is this transport's to deliver); E_UNEXPECTED before Start or
    // after a Finish. Unchanged on failure.
    [[nodiscard]] HRESULT FinishMessage(std::uint32_t owner, std::uint32_t folder, std::uint32_t uid);
    // Ends the DATA form: ") DATA {<mimeSize>}" CRLF. E_OUTOFMEMORY for a size above
    // kMaxMimeSize or when it does not fit; MAPI_E_NOT_ME and E_UNEXPECTED as above; unchanged on
    // failure.
    [[nodiscard]] HRESULT FinishData(std::uint64_t mimeSize);

    // The command so far.
    std::string_view Text() const { return buffer_.Text(); }
    std::uint32_t RecipientCount() const { return recipients_; }
    bool Finished() const { return state_ == State::kFinished; }

private:
    enum class State { kEmpty, kRecipients, kFinished };

    // Whether the command may be ended now: S_OK, or why not.
    HRESULT CanFinish() const;

    // Appends `address` after `separator`, as an atom or a literal, when it fits.
    HRESULT AppendAddress(std::string_view separator, const std::string& address, bool atom,
                          std::string_view after);
    // Appends the text when it fits.
    HRESULT AppendText(std::string_view text);
    // Runs `write` when `needed` more bytes fit; on failure (no room, no memory) the command is
    // as it was.
    HRESULT AppendWithin(std::uint64_t needed, const std::function<void()>& write);
    // Whether `bytes` more fit.
    bool Fits(std::uint64_t bytes) const { return std::uint64_t{buffer_.Length()} + bytes <= kMaxLength; }

    CommandBuffer buffer_;
    State state_ = State::kEmpty;
    std::uint32_t recipients_ = 0;
};

}  // namespace sorvan
