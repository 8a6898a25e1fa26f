// A check for paths taken from outside before files are opened with them.
#pragma once

namespace sorvan {

// False for a null path. True (unsafe) for a path shorter than 3 characters, for one that is not
// anchored at a root, and for one holding a ".." component: ".." directly followed by the end,
// '/' or '\'. A path is anchored when it begins with an ASCII letter and ':' (a drive) or, on this
// platform, with its separator.
bool IsUnsafePath(const char* path);

}  // namespace sorvan
