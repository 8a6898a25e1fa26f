// The texts a part writer puts into its "Content-Type" and "Content-Disposition" parameters and
// its "Content-ID", made safe: whatever a caller hands in, the header keeps its lines.
#pragma once

#include <string>
#include <string_view>

namespace sorvan {

// A MIME token (RFC 2045): one or more printable ASCII characters other than the specials
// ()<>@,;:\"/[]?= and the blank.
bool IsMimeToken(std::string_view text);

// A value a parameter may hold: no control byte (below 0x20, or 0x7F).
bool IsParameterValue(std::string_view text);

// A Content-ID without its angle brackets: not empty, no control byte, blank, `<` or `>`.
bool IsContentId(std::string_view text);

// Appends `name=value` to `out`: the value as it stands when it is a token, quoted with a
// backslash before `"` and `\` when it is other ASCII, and as `name*=utf-8''` with every byte
// outside the RFC 2231 attribute characters percent-encoded when it holds a byte of 0x80 or above.
// The caller has checked the name (a token) and the value (IsParameterValue).
void AppendParameter(std::string& out, std::string_view name, std::string_view value);

}  // namespace sorvan
