// The addresses of the submit command: cleaned of the quotes or angle brackets a recipient entry
// may carry, converted to the thread's code page, and sent as an atom when they can be.
#pragma once

#include <string>
#include <string_view>

#include "platform/mapi/com.h"

namespace sorvan {

// Cleans `text` in place: a text that begins with '"' or '<' keeps what follows up to the
// matching '"' or '>' (whatever follows the closing one is dropped; without one, everything after
// the opening one stays); any other text is cut at its first space. True when the cleaned text
// may be sent as an atom (every byte an ASCII letter or digit, '.', '<', '>', '@' or '_'; the
// empty text too), false when it must go as a literal.
bool CleanSubmitAddress(std::string& text);

// An address of the submit command ready to be appended.
struct SubmitAddress {
    std::string text;  // cleaned, in the thread's code page
    bool atom = false;
};

// Converts `address` to the thread's code page and cleans it. S_OK with *out set; on failure
// *out is emptied and nothing may be sent for the address:
// HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION) when the code page has no place for one of
// its characters (a '?' in its place would name someone else); MAPI_E_INVALID_PARAMETER when the
// cleaned text is empty or holds a NUL (a literal cannot carry one), which names no one.
[[nodiscard]] HRESULT PrepareSubmitAddress(std::u16string_view address, SubmitAddress* out);

// The address the submit command names after FROM: the sent-representing address of a message
// sent on someone's behalf (`sentRepresenting`, null or empty when the message has none), except
// for a meeting request (class exactly "IPM.Schedule.Meeting.Request"), which the server must
// see coming from the user (`userAddress`) whoever it represents.
std::u16string_view ChooseSubmitSender(std::u16string_view messageClass,
                                       const std::u16string* sentRepresenting,
                                       std::u16string_view userAddress);

}  // namespace sorvan
