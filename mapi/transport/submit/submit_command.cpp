/*
 * Builds one submit command in a buffer and guards its length and its order of calls. Start,
 * AddRecipient and the two Finish methods prepare their text and pass it through AppendText or
 * AppendAddress to AppendWithin, the one place that checks the room and undoes a failed write.
 * state_ goes from kEmpty to kRecipients to kFinished, and moves on only after the bytes are in
 * the buffer.
 */
#include "mapi/transport/submit/submit_command.h"

#include <functional>
#include <string>

#include "mapi/transport/submit/submit_address.h"
#include "mapi/values/exception_result.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {

namespace {

// The bytes "{n+}" CRLF takes before a literal of `length` bytes.
std::uint64_t LiteralHeadLength(std::uint64_t length) {
    // The five fixed bytes are "{", "+", "}", CR and LF; a length of 10 gives 2 + 5 = 7. This must
    // equal what AppendLiteral writes, or the room check is wrong.
    return std::to_string(length).size() + 5;
}

// The tag is written raw at the head of the line, so a space or line end in it would change the
// command's structure.
bool IsTag(std::string_view tag) {
    if (tag.empty()) {
        return false;
    }
    for (const char c : tag) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

HRESULT SubmitCommand::Start(std::string_view tag, std::u16string_view sender, std::string* cleaned) {
    buffer_.Free();
    state_ = State::kEmpty;
    recipients_ = 0;
    if (!IsTag(tag)) {
        return MAPI_E_INVALID_PARAMETER;
    }
    SubmitAddress address;
    if (HRESULT hr = PrepareSubmitAddress(sender, &address); FAILED(hr)) {
        return hr;
    }
    // Set before the append, so the caller has the cleaned text even when the result is
    // E_OUTOFMEMORY.
    if (cleaned != nullptr) {
        *cleaned = address.text;
    }
    const std::string head = std::string(tag) + " VYNSUBMIT FROM ";
    HRESULT hr = AppendText(head);
    if (SUCCEEDED(hr)) {
        hr = AppendAddress("", address.text, address.atom, " TO (");
    }
    // A failed AppendAddress undoes only its own bytes; the head written before it has to be freed
    // here.
    if (FAILED(hr)) {
        buffer_.Free();
        return hr;
    }
    state_ = State::kRecipients;
    return S_OK;
}

HRESULT SubmitCommand::AddRecipient(std::u16string_view recipient, std::string* cleaned) {
    if (state_ != State::kRecipients) {
        return E_UNEXPECTED;
    }
    SubmitAddress address;
    if (HRESULT hr = PrepareSubmitAddress(recipient, &address); FAILED(hr)) {
        return hr;
    }
    if (cleaned != nullptr) {
        *cleaned = address.text;
    }
    // The separator belongs to the same append as the address, so a refused recipient leaves no
    // stray space behind.
    if (HRESULT hr = AppendAddress(recipients_ == 0 ? "" : " ", address.text, address.atom, ""); FAILED(hr)) {
        return hr;
    }
    ++recipients_;
    return S_OK;
}

HRESULT SubmitCommand::CanFinish() const {
    if (state_ != State::kRecipients) {
        return E_UNEXPECTED;
    }
    return recipients_ == 0 ? MAPI_E_NOT_ME : S_OK;
}

HRESULT SubmitCommand::FinishMessage(std::uint32_t owner, std::uint32_t folder, std::uint32_t uid) {
    if (HRESULT hr = CanFinish(); FAILED(hr)) {
        return hr;
    }
    const std::string tail = ") MESSAGE (" + std::to_string(owner) + " " + std::to_string(folder) + " " +
                             std::to_string(uid) + ")\r\n";
    if (HRESULT hr = AppendText(tail); FAILED(hr)) {
        return hr;
    }
    // Reached only after the tail is in, so a command without room for it still counts as
    // unfinished.
    state_ = State::kFinished;
    return S_OK;
}

HRESULT SubmitCommand::FinishData(std::uint64_t mimeSize) {
    if (HRESULT hr = CanFinish(); FAILED(hr)) {
        return hr;
    }
    if (mimeSize > kMaxMimeSize) {
        return E_OUTOFMEMORY;
    }
    if (HRESULT hr = AppendText(") DATA {" + std::to_string(mimeSize) + "}\r\n"); FAILED(hr)) {
        return hr;
    }
    state_ = State::kFinished;
    return S_OK;
}

HRESULT SubmitCommand::AppendAddress(std::string_view separator, const std::string& address, bool atom,
                                     std::string_view after) {
    const std::uint64_t length = address.size();
    // For example, a space and "John Smith" as a literal need 1 + 7 + 10 + 0 = 18 bytes.
    const std::uint64_t needed =
        separator.size() + (atom ? 0 : LiteralHeadLength(length)) + length + after.size();
    return AppendWithin(needed, [&] {
        buffer_.AppendBytes(ByteSpan(separator));
        if (atom) {
            buffer_.AppendBytes(ByteSpan(address));
        } else {
            buffer_.AppendLiteral(ByteSpan(address));
        }
        buffer_.AppendBytes(ByteSpan(after));
    });
}

HRESULT SubmitCommand::AppendText(std::string_view text) {
    return AppendWithin(text.size(), [&] { buffer_.AppendBytes(ByteSpan(text)); });
}

HRESULT SubmitCommand::AppendWithin(std::uint64_t needed, const std::function<void()>& write) {
    if (!Fits(needed)) {
        return E_OUTOFMEMORY;
    }
    const std::uint32_t before = buffer_.Length();
    const HRESULT hr = CatchAndMap("SubmitCommand::AppendWithin", [&] {
        // Start frees the buffer, so the first append sets it up again, inside CatchAndMap so that
        // a failure here is also returned as an HRESULT.
        if (buffer_.Data() == nullptr) {
            buffer_.Init();
        }
        write();
        return S_OK;
    });
    // A growth that failed half-way leaves nothing of the append behind.
    if (FAILED(hr)) {
        buffer_.Truncate(before);
    }
    return hr;
}

}  // namespace sorvan
