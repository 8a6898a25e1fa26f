/*
 * Turns the server's refusal of a submission into a result code and a text for the user.
 * SubmitRefusalCode picks one of two codes from the reply; ReadSubmitRefusal later takes that
 * code, replaces it with E_FAIL and fills in a language string. An empty text means there is
 * nothing to show, and ShowSubmitRefusal then opens no box.
 */
#include "mapi/transport/submit/submit_refusal.h"

#include "mapi/runtime/language_strings.h"
#include "platform/ui/message_box.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

constexpr std::string_view kFromRefused = "FROM address not allowed";
constexpr std::string_view kRefusedPrefix = "NO VYNSUBMIT failed:";

// The server's reason after the refusal's phrase, fit for a message box: its own line only (the
// reply goes on past it), no control bytes, valid UTF-8.
std::string ServerReason(std::string_view response, std::size_t start) {
    std::string_view reason = response.substr(start);
    // Cut at the line end before skipping spaces, so that an empty reason cannot pick up text from
    // the next line.
    reason = reason.substr(0, reason.find_first_of("\r\n"));
    const std::size_t first = reason.find_first_not_of(' ');
    reason = first == std::string_view::npos ? std::string_view() : reason.substr(first);
    std::string cleaned(reason);
    for (char& c : cleaned) {
        // As a signed char, a byte from 0x80 up would be negative and count as a control byte,
        // which would blank out UTF-8 letters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            c = ' ';
        }
    }
    return win32::Utf16ToUtf8(win32::Utf8ToUtf16(cleaned));
}

std::string FilledText(std::uint32_t id, std::string_view hash, std::string_view dollar) {
    const char* text = LoadLanguageString(id);
    return text == nullptr ? std::string() : ReplaceRefusalMarks(text, hash, dollar);
}

}  // namespace

HRESULT SubmitRefusalCode(std::string_view response) {
    return response.find(kFromRefused) != std::string_view::npos ? SORVAN_E_SUBMIT_FROM_REFUSED
                                                                 : SORVAN_E_SUBMIT_REFUSED;
}

std::string ReplaceRefusalMarks(std::string_view text, std::string_view hash, std::string_view dollar) {
    std::string out;
    out.reserve(text.size() + hash.size() + dollar.size());
    // One pass over the template only, so marks inside the inserted texts stay as they are: "#: $"
    // with "cost $5" and "Hi" gives "cost $5: Hi".
    for (const char c : text) {
        if (c == '#') {
            out.append(hash);
        } else if (c == '$') {
            out.append(dollar);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

SubmitRefusal ReadSubmitRefusal(HRESULT code, std::string_view response, std::string_view sender,
                                std::string_view subject) {
    SubmitRefusal refusal;
    // Any other code passes through unchanged, with no text.
    refusal.result = code;
    if (code == SORVAN_E_SUBMIT_FROM_REFUSED) {
        refusal.result = E_FAIL;
        if (!sender.empty()) {
            refusal.text = FilledText(kTextSubmitFromRefused, sender, subject);
        }
    } else if (code == SORVAN_E_SUBMIT_REFUSED) {
        refusal.result = E_FAIL;
        // Without the prefix there is no reason to quote: the text stays empty, though the result
        // is still E_FAIL.
        if (const std::size_t at = response.find(kRefusedPrefix); at != std::string_view::npos) {
            refusal.text =
                FilledText(kTextSubmitRefused, ServerReason(response, at + kRefusedPrefix.size()), subject);
        }
    }
    return refusal;
}

int ShowSubmitRefusal(ULONG_PTR parentWindow, const std::string& text) {
    // MessageBoxW also returns 0 when it fails, so 0 means only that no button was pressed.
    if (text.empty()) {
        return 0;
    }
    const char* caption = LoadLanguageString(kTextSubmitCaption);
    const std::u16string wideCaption = win32::Utf8ToUtf16(caption == nullptr ? "" : caption);
    const std::u16string wideText = win32::Utf8ToUtf16(text);
    return MessageBoxW(reinterpret_cast<HWND>(parentWindow), reinterpret_cast<LPCWSTR>(wideText.c_str()),
                       reinterpret_cast<LPCWSTR>(wideCaption.c_str()), MB_OK | MB_ICONERROR);
}

}  // namespace sorvan
