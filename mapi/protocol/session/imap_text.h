// The protocol's text as the session reads and writes it: reply lines read in the shape of a scanf
// pattern (unsigned 32-bit decimal numbers only, never past the outputs), and quoted strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sorvan {

class CommandBuffer;

// Matches `text` against `pattern` from their starts and returns how many numbers were read
// before the first mismatch. In the pattern, "%u" reads a number (leading blanks skipped, then
// at least one digit; a sign, or a value beyond 32 bits, is a mismatch) into the next element of
// `numbers`, a blank matches any run of blanks (also none), and any other character matches
// itself. Patterns hold at most numbers.size() conversions. With `matched`, *matched receives the
// length of `text` the whole pattern took, or std::string_view::npos when the pattern did not match
// to its end.
int ScanReplyNumbers(std::string_view text, std::string_view pattern, std::span<std::uint32_t> numbers,
                     std::size_t* matched = nullptr);

// The number at the start of `text` (digits only) and the length it took; 0 when `text` does not
// start with a digit or the value exceeds 32 bits.
std::size_t ReadReplyNumber(std::string_view text, std::uint32_t* value);

// Appends `text` as a quoted string: in double quotes, with a backslash before '"' and '\'.
// False, with nothing appended, for a text holding CR, LF or NUL, which a quoted string cannot.
bool AppendQuotedString(std::string* out, std::string_view text);

// Whether `text` can go as an atom: not empty, and none of the bytes an atom cannot hold (0x00 to
// 0x20, '"', '%', '(', ')', '*', '\\', '{', 0x7F and above).
bool IsImapAtom(std::string_view text);

// Appends a command argument taken from a caller or a user: as it is when it is an atom, otherwise
// as a quoted string or (when a byte needs it) a literal, so that no text ever splits into two
// arguments or starts a line of its own. Throws CAException(E_OUTOFMEMORY).
void AppendArgument(CommandBuffer* command, std::string_view text);

// Whether `text` can stand between the brackets of a FETCH section ("1.2", "HEADER.FIELDS
// (DATE)"): printable ASCII without brackets.
bool IsFetchSectionText(std::string_view text);

// Whether the untagged CAPABILITY data of `response` (its "* CAPABILITY" lines, any letter case)
// names `capability` as one of its tokens, compared without regard to case. A name elsewhere (in
// a status text, inside another token, in the completion's text) does not count.
bool NamesCapability(std::string_view response, std::string_view capability);

// Appends the UIDs joined by commas (never ranges). Throws CAException(E_OUTOFMEMORY).
void AppendUidList(CommandBuffer* command, std::span<const std::uint32_t> uids);

// Appends sorted, distinct UIDs as a set with each run of neighbours one range ("3:7,9"): what a
// command that names messages without an order (STORE, EXPUNGE, SEARCH) sends. Throws
// CAException(E_OUTOFMEMORY).
void AppendUidSet(CommandBuffer* command, std::span<const std::uint32_t> sorted);

// Reads the QUOTA line of quota root `root` from a GETQUOTA response (its lines, literal data
// inline): the root as an atom, a quoted string or a literal, then the resource list. The first
// line of that root decides: returns which resources it names (kQuotaStorage, kQuotaMessages)
// and stores their usage and limit: numbers[0] and [1] for STORAGE, [2] and [3] for MESSAGE; the
// others stay untouched. 0, with nothing stored, when there is no such line or its resource list
// is not triples of a name and two numbers (digits up to the next blank) within the line.
inline constexpr int kQuotaStorage = 1;
inline constexpr int kQuotaMessages = 2;
[[nodiscard]] int ReadQuotaReply(std::string_view response, std::string_view root,
                                 std::span<std::uint32_t, 4> numbers);

}  // namespace sorvan
