// Names of charsets met in mail that the converter library does not know under that name, and
// the names it does know them by. The table maps each alias to its charset and each charset back
// to its first alias, so a charset the library lacks under its usual name is still found under
// another. Keys compare without regard to the case of ASCII letters.
#pragma once

#include <cstddef>

namespace sorvan {

// The other name of `name`, or null when the table has none (and for null).
const char* CharsetAliasLookup(const char* name);

// The number of names the table answers for, aliases and charsets together.
std::size_t CharsetAliasKeyCount();

}  // namespace sorvan
