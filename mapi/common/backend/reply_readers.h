// The back end's readers of the replies it checks itself. Each reads the whole reply of the
// command just sent on `stub` (its tag is the stub's current one) with ReceiveResponse: line by
// line, literals followed, up to the line that starts with the tag, so the connection is left at
// the start of the next reply whatever the outcome. Only then is the text read; a reply cut short
// (the connection lost) or longer than the reader keeps, a refusal and a reply that does not
// have the expected form all fail, and no output is written unless the whole reply was read.
//
// Failures: HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE) when the connection was lost (the stub is
// then disconnected), E_ACCESSDENIED for a denial, and otherwise the reader's own result below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/stream/string_stream.h"
#include "mapi/common/backend/back_end.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/session/imap_stub.h"

namespace sorvan {

// The longest reply the small readers keep, and the longest free/busy reply.
inline constexpr std::size_t kSmallReplyLimit = 1u << 20;
inline constexpr std::size_t kRawReplyLimit = 16u << 20;
// The longest identifier, rights text or folder name taken from a reply, in bytes.
inline constexpr std::size_t kReplyTextLimit = 1024;
// The longest string name taken from a "VYNGETNAME" answer, in bytes of UTF-16LE.
inline constexpr std::size_t kNamedPropNameByteLimit = 1024;

// "VYNGETACL": "* VYNGETACL FLAGS ()" or "(\Recursive)" (*recursive 0 or 1), then per entry
// "* VYNGETACL" with an identifier (an atom, a quoted string or a literal) and the rights text up
// to the line's end, both decoded from modified UTF-7 and kept in UTF-8, a repeated identifier
// replacing the earlier entry. An entry before the flags line, a second flags line or a text that
// does not decode is malformed. A reply with neither (just the completion) is an empty list.
// Other untagged lines are skipped. S_OK; SORVAN_E_FAILED_VYNGETACL for a refusal or a malformed
// answer.
[[nodiscard]] HRESULT ReadAclReply(CImapStub& stub, ULONG* recursive, AclMap* acl);

// "VYNMYRIGHTSACL": the rights after "* VYNMYRIGHTSACL " up to the line's end, read with
// SplitRightsPair in granted-only mode; *rights receives the granted set. S_OK;
// SORVAN_E_FAILED_VYNMYRIGHTSACL for a refusal, a reply without that line or without rights.
[[nodiscard]] HRESULT ReadMyRightsReply(CImapStub& stub, ULONG* rights);

// "VYNLISTSHARES": the names after "* VYNLISTSHARES", each after one blank (an atom, a quoted
// string or a literal), decoded from modified UTF-7; lines of it add up; none is an empty list.
// S_OK; the completion's failure for a refusal; MAPI_E_CORRUPT_DATA for a name that breaks the
// form or does not decode.
[[nodiscard]] HRESULT ReadSharesReply(CImapStub& stub, std::vector<std::u16string>* folders);

// "VYNGETABCONTAINERS": "* VYNGETABCONTAINERS (" then "owner_folder" pairs of 32-bit decimal
// numbers separated by single blanks and ")". No such line (or "()") is an empty list. S_OK; the
// completion's failure for a refusal; MAPI_E_CORRUPT_DATA for a list that breaks the form or a
// second list.
[[nodiscard]] HRESULT ReadContainersReply(CImapStub& stub, std::vector<std::pair<ULONG, ULONG>>* containers);

// "VYNLIST (owner folder) \"\" (TREEVALIDITY)": the folder's "* LIST" line, whose item list
// carries "TREEVALIDITY n", found with FindTreeValidity in the text of each untagged line, the
// data of its literals left out (so a folder named "TREEVALIDITY 7" cannot pass for the item);
// the first one counts. S_OK with *validity set; MAPI_E_NOT_FOUND for an OK completion without
// the item; the completion's failure for a refusal; MAPI_E_CORRUPT_DATA for a line that is
// neither untagged nor the completion (another command's completion, a continuation request).
[[nodiscard]] HRESULT ReadTreeValidityReply(CImapStub& stub, std::uint32_t* validity);

// The value of the first TREEVALIDITY item in the text of one untagged line: the atom (any letter
// case) after a blank or "(", outside quoted strings, followed by one blank and a decimal number
// below 2^32 that a blank, ")", CR, LF or the end of the text ends. False when there is none.
bool FindTreeValidity(std::string_view line, std::uint32_t* validity);

// The longest refusal text RefusalText hands out, in UTF-16 units.
inline constexpr std::size_t kRefusalTextLimit = 200;

// The text of the last refusal in a reply as ReceiveResponse keeps it: what follows "NO " or
// "BAD " on the last line whose second word is NO or BAD (tagged or untagged, any letter case),
// fit to show to the user: read as UTF-8 (a broken sequence becomes U+FFFD), control characters,
// line and paragraph separators and the direction controls as '?', cut to kRefusalTextLimit
// units (a surrogate pair is never split) with "..." after a cut. Empty when no line refuses.
std::u16string RefusalText(std::string_view reply);

// The rest of the pending reply as it came (at most kRawReplyLimit bytes), rewound; null for a
// lost connection, a refusal or a longer reply.
std::unique_ptr<StringStream> ReadRawReply(CImapStub& stub);

// "VYNGETNAME": reads the reply and hands its text to ReadNamesReply. A refusal is
// SORVAN_E_FAILED_VYNGETNAME; so is a reply longer than what `count` entries can take.
[[nodiscard]] HRESULT ReadNamesResponse(CImapStub& stub, ULONG count, const ULONG* positions, MAPINAMEID* records,
                                        MAPINAMEID** results, void* parent);

// Reads the text of a "VYNGETNAME" reply into records[i], for i below `count`: "* VYNGETNAME ("
// and `count` entries separated by single blanks, ")" CR LF. An entry is NIL or a name (a decimal
// number below 2^32, or a UTF-16LE string of an even number of bytes up to
// kNamedPropNameByteLimit, quoted or a literal) and a set identifier of exactly 16 bytes (quoted or
// a literal). Strings and sets are allocated under `parent`, a string with its terminator added;
// results[positions[i]] is set once entry i is complete. Other untagged lines before the list
// are skipped. S_OK; SORVAN_E_FAILED_VYNGETNAME for anything else (too few or too many entries, a
// cut text), the entries read so far kept; the allocation's failure.
[[nodiscard]] HRESULT ReadNamesReply(std::string_view text, ULONG count, const ULONG* positions,
                                     MAPINAMEID* records, MAPINAMEID** results, void* parent);

}  // namespace sorvan
