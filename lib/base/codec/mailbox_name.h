// Folder names in the modified UTF-7 form of IMAP mailbox names (RFC 3501, section 5.1.3):
// printable US-ASCII stands for itself, "&-" for '&', and any other text is a run of UTF-16
// code units in base64 (',' in place of '/') between '&' and '-'. A name is checked before a
// folder is created or renamed, and can be repaired where it must be made acceptable.
#pragma once

#include <cstdint>

namespace sorvan {

// Names of this length and longer are refused; the repair cuts a longer name to one less.
inline constexpr std::int32_t kMailboxNameLimit = 10240;
// The repair replaces hierarchy separators from this level on.
inline constexpr std::int32_t kMailboxDepthLimit = 32;

// True when the name (without hierarchy separators) is well formed and free of the characters
// the server reserves ('"', '%', '*', '~', anything outside 0x20-0x7E), is not made only of
// spaces and tabs, and every encoded run is acceptable to IsValidEncodedRun. A run closed by
// '-' must not be followed by another run; the escaped ampersand "&-" may follow it.
bool IsValidMailboxName(const char* name, std::int32_t length);

// True when the characters between '&' and '-' decode (modified base64, no padding) to whole
// UTF-16 code units of which none could have been written directly (printable ASCII, '&'),
// none is U+0000 and every surrogate half is paired.
bool IsValidEncodedRun(const char* run, std::int32_t length);

// Rewrites the name in place so that IsValidMailboxName accepts it (given replacement
// characters it accepts), and returns true when nothing had to change. `length` -1 takes the
// text's own length; a name of kMailboxNameLimit characters or more is cut to one less by a
// terminator. Reserved characters outside a run become `reserved` (so does the last character
// of a name made only of spaces and tabs); every '/' from the kMailboxDepthLimit-th hierarchy
// level on becomes `separator`; a refused run is overwritten by `fill` from its '&' to its
// '-', or to the end when it is never closed.
bool RepairMailboxName(char* name, std::int32_t length, char reserved, char separator, char fill);

}  // namespace sorvan
