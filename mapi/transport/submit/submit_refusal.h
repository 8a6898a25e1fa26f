// The server's refusal of a submission, read for the user: which refusal it was, and the text of
// the message box that tells the user about it.
//
// A refusal of the sender gives text 8047 with "#" replaced by the sender address and "$" by the
// subject; any other refusal whose reply holds "NO VYNSUBMIT failed:" gives text 8048 with "#"
// replaced by the server's reason and "$" by the subject. The texts come from the language
// library, so a translation decides how often each mark appears: every mark is replaced, in one
// pass over the text, so a sender or subject that itself holds "#" or "$" stays as it is.
#pragma once

#include <string>
#include <string_view>

#include "platform/mapi/com.h"

namespace sorvan {

// The server refused the sender ("FROM address not allowed").
inline constexpr HRESULT SORVAN_E_SUBMIT_FROM_REFUSED = static_cast<HRESULT>(0x80041016);
// The server refused the submission for another reason.
inline constexpr HRESULT SORVAN_E_SUBMIT_REFUSED = static_cast<HRESULT>(0x8004101C);

inline constexpr std::uint32_t kTextSubmitFromRefused = 8047;
inline constexpr std::uint32_t kTextSubmitRefused = 8048;
inline constexpr std::uint32_t kTextSubmitCaption = 15037;

// The code of a refusal (the completion was NO or BAD, E_FAIL) given the reply's text:
// SORVAN_E_SUBMIT_FROM_REFUSED when it holds "FROM address not allowed", else
// SORVAN_E_SUBMIT_REFUSED.
HRESULT SubmitRefusalCode(std::string_view response);

struct SubmitRefusal {
    // E_FAIL for the two refusal codes; any other failure as it came.
    HRESULT result = S_OK;
    // The box's text (UTF-8); empty when no box is shown.
    std::string text;
};

// What a failed submission tells the user. `code` is the submission's failure,
// `response` the reply's text as read (any bytes), `sender` the sender address as sent (empty
// when none was used), `subject` the message's subject (UTF-8; "Unknown" when it has none). The
// server's reason is the text after "NO VYNSUBMIT failed:" up to the end of its line, without
// leading spaces, each control byte a space; a reason that is not UTF-8 has its bad bytes
// replaced. No box for a sender refusal without a sender, a refusal without that phrase, another
// failure, or a text missing from the language library.
SubmitRefusal ReadSubmitRefusal(HRESULT code, std::string_view response, std::string_view sender,
                                std::string_view subject);

// Replaces every "#" of `text` by `hash` and every "$" by `dollar`, in one pass.
std::string ReplaceRefusalMarks(std::string_view text, std::string_view hash, std::string_view dollar);

// Shows `text` (UTF-8) in a box captioned with text 15037 (MB_OK | MB_ICONERROR) on the calling
// thread; the button pressed. Nothing is shown for an empty text (0).
int ShowSubmitRefusal(ULONG_PTR parentWindow, const std::string& text);

}  // namespace sorvan
