// sorvan show: one message of a folder read through the profile's store (headers, recipients by
// type, body, attachments), marked read unless asked not to, its attachments written to a
// directory when asked.
#pragma once

#include <string>
#include <string_view>

#include "tools/sorvan/mailbox_view.h"

namespace sorvan::cli {

struct ShowRequest {
    std::string folder;     // a name or a path of names, as list takes it
    unsigned position = 0;  // as list numbers the messages: 1 the newest
    bool json = false;
    bool keepUnread = false;
    bool html = false;          // the HTML body (or the HTML an RTF-only body gives) in place of the text
    std::string saveDirectory;  // empty: the attachments (files, and messages as .eml) are not written
};

// Opens `message` in the logged-on `store` and shows it on standard output (marking it read and
// writing its attachments as `request` says). 0 done; otherwise 1 with *error saying why.
int ShowMessage(IMsgStore* store, const EntryIdBytes& message, const ShowRequest& request,
                std::string* error);

// An attachment's name made safe as a file name in one directory: path separators, a leading dot
// and what Printable makes visible (control characters, bidirectional overrides) replaced by "_",
// never empty, at most 200 bytes, ending in `extension` (added when it does not, in any case).
std::string SafeFileName(const std::string& name, std::string_view extension = {});

}  // namespace sorvan::cli
