// The names the mailbox drive gives folders and messages, shared with the logs and dumps that
// name the same objects, and the texts of a search folder's state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

// The size of the buffer a directory formats its own name into.
inline constexpr std::size_t kOlkFuseNameBuffer = 256;

// A folder's drive name: "FLD_" and its display name (or "FLDUnknown" when the name cannot be
// read), then "_%08X_%08X" (the folder's number, bytes 28-31 of a 36-byte identifier or the last
// four bytes of one of 8 bytes or more, and HashEntryId) or "_%08X" (the hash alone, identifiers
// shorter than 8 bytes). The display name is cut so that the numbers always stay within the name
// limit of 255 bytes (and the buffer), and the whole name passes the entry-name rule. Returns
// `buffer`, terminated (nothing is written for a capacity of 0).
char* OlkFuseFolderDirName(ULONG size, const BYTE* entryId, LPMAPIFOLDER folder, char* buffer,
                           std::size_t capacity);
// The same from a display name already read (null: unknown); for callers without the folder.
char* FormatFolderDirName(ULONG size, const BYTE* entryId, const char* displayName, char* buffer,
                          std::size_t capacity);
// A message's drive name: "MSG" ("AMSG" for an associated one) with the numbers as for folders.
char* OlkFuseMessageDirName(ULONG size, const BYTE* entryId, bool associated, char* buffer,
                            std::size_t capacity);

// The names of the search-state bits ("SEARCH_FOREGROUND SEARCH_RECURSIVE SEARCH_RUNNING"),
// "UNKNOWN" last for bits above the lowest four; empty for 0. `buffer` holds 1024 bytes.
inline constexpr std::size_t kSearchStateTextSize = 1024;
char* SearchStateText(ULONG state, char* buffer);

}  // namespace sorvan
