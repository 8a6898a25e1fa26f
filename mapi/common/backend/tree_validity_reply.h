// The reply of "VYNLIST (owner folder) "" (TREEVALIDITY)": the folder's "* LIST" line, whose item
// list carries "TREEVALIDITY n", then the command's completion.
//
// The reply is read from the connection stream through a ReplyFrame, whole lines at a time up to
// the line that starts with the command's tag: a line ends at CR LF only (a bare CR or LF, a NUL
// are bytes of the line), and the literal an untagged line announces at its end ("{n}" or "{n+}")
// is read past, its data never looked at, before the line goes on. So the item is found only in
// the server's own text, outside quoted strings and literals: a folder named "TREEVALIDITY 7"
// cannot pass for it. Untagged lines of any other kind ("* NO ...") are read over to the tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/mapi/com.h"

namespace sorvan {

class CProtocolStub;
class Stream;

// The longest line (its text, literals aside), the longest literal, and the most bytes of one
// reply read; past any of them the reply is malformed.
inline constexpr std::size_t kTreeValidityLineLimit = 65536;
inline constexpr std::size_t kTreeValidityReplyLimit = 1u << 20;

// Reads the reply from `input` (the connection stream; one reference held while reading) for the
// command tagged `tag`. S_OK with *validity set to the number of the first TREEVALIDITY item
// when the completion is OK; otherwise *validity is untouched and the result is E_FAIL for a NO
// or BAD completion, MAPI_E_NOT_FOUND for an OK completion without the item, MAPI_E_CORRUPT_DATA
// for a line that belongs to no such reply (another tag, a continuation request, a line or
// literal past its limit), MAPI_E_NETWORK_ERROR when the input fails or ends first or the server
// says BYE. At the completion the connection's exchange ends; before it `stub` (may be null) is
// disconnected, since the connection is then out of step with its replies.
[[nodiscard]] HRESULT ReadTreeValidityReply(Stream* input, const char* tag, CProtocolStub* stub,
                                            std::uint32_t* validity);

// The value of the first TREEVALIDITY item in the text of one untagged line: the atom (any letter
// case) after a blank or "(", outside quoted strings, followed by one blank and a decimal number
// below 2^32 that a blank, ")", CR, LF or the end of the text ends. False when there is none.
bool FindTreeValidity(std::string_view line, std::uint32_t* validity);

}  // namespace sorvan
