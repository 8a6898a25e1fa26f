// The path separator of this platform, chosen once here. Paths in the program are joined with
// it; the other platform's backslash is not a separator here.
#pragma once

inline constexpr char kPathSeparator = '/';
