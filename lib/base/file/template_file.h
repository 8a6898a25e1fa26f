// Opening the program's template files: "templates/<language>/<name>" under a base directory
// the program names through a process-wide callback.
#pragma once

#include "lib/base/file/file_stream.h"

namespace sorvan {

// The directory that relative names are joined to; null or empty for the current directory.
using DirectoryCallback = const char* (*)();

// JoinPath of the directory `callback` returns (none for a null callback) and `name`: the
// thread's path buffer, or null as JoinPath gives it.
const char* JoinWithDirectory(DirectoryCallback callback, const char* name);

// Sets the base-directory callback of OpenTemplate (null: the current directory) and returns the
// one it replaces. Set once at start-up.
DirectoryCallback SetTemplateDirectoryCallback(DirectoryCallback callback);

// The template file opened for reading, with one reference for the caller (ReleaseStream), or
// null with the last error: ERROR_BAD_ARGUMENTS for a null name or a language longer than 31
// characters; ERROR_ACCESS_DENIED for a name or language that is empty, holds '/' or '\\', or is
// "." or "..", so that neither can reach outside the templates; ERROR_FILENAME_EXCED_RANGE for a
// path that is too long; the system's error when the file cannot be opened. A null language is
// "default"; the language is lower-cased.
File* OpenTemplate(const char* name, const char* language);

}  // namespace sorvan
