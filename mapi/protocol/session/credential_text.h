// The bytes a logon sends for a user name or a password.
#pragma once

#include <string>
#include <string_view>

namespace sorvan {

// The text in the process's ANSI code page when every character has a place there, so that
// accounts whose servers compare those bytes keep working; otherwise UTF-8, never a text with
// '?' in place of the characters the code page lacks (which no server could accept).
std::string CredentialBytes(std::u16string_view text);

// The text as UTF-8 (a lone surrogate becomes U+FFFD).
std::string ToUtf8(std::u16string_view text);

}  // namespace sorvan
