// How the offline wrappers' state dumps name an entry ID. The mailbox drive, which sits above the
// wrappers, installs a describer while one of its engines exists; it names the object by its
// place on the drive. Without one an entry ID is shown as its bytes in hexadecimal.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class ProfileContext;
class Stream;

// Names what `entryId` designates into `buffer` (or answers a constant text); never fails and
// may be called from any thread.
using EntryIdDescriber = const char* (*)(ULONG size, const BYTE* entryId, ProfileContext* context,
                                         char* buffer, std::size_t bufferSize);

// Installs `describer` for the whole process (null: none). Callers that are running the old one
// finish with it: a describer must stay callable after it was replaced.
void SetEntryIdDescriber(EntryIdDescriber describer);
EntryIdDescriber GetEntryIdDescriber();

// The text a dump shows for an entry ID: the installed describer's name (at most `nameLimit`
// bytes), else the hexadecimal dump of its first `hexBytes` bytes.
std::string EntryIdDumpText(ULONG size, const BYTE* entryId, ProfileContext* context,
                            std::size_t nameLimit = 1024, std::size_t hexBytes = 1024);

// One "    %-54s - %s" line per pair with the dump texts of its two entry IDs (512 bytes each).
void WriteEntryIdPairs(Stream& stream, ProfileContext* context,
                       const std::vector<std::pair<std::vector<BYTE>, std::vector<BYTE>>>& pairs);

}  // namespace sorvan
