// sorvan draft: a new message made in the mailbox's Drafts folder through the profile's store, as a
// MAPI client makes one (CreateMessage, its values, its recipients and attachments, SaveChanges).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/mapi/mapi_interfaces.h"
#include "tools/sorvan/mailbox_view.h"

namespace sorvan::cli {

// A recipient named rather than addressed, as the address book resolved it.
struct ResolvedName {
    std::string name;  // UTF-8
    std::string address;
    std::vector<BYTE> entryId;  // the address book's
    std::vector<BYTE> searchKey;
};

struct DraftRequest {
    std::vector<std::string> to;  // SMTP addresses, or names found in `resolved`
    std::vector<std::string> cc;
    std::vector<std::string> bcc;
    std::string subject;  // UTF-8
    std::string body;
    std::vector<std::string> attachments;          // paths of files, attached by value under their names
    std::map<std::string, ResolvedName> resolved;  // by the text given
};

// Gives a new message the request's class, subject, text, recipients and attachments (nothing is
// saved). 0 done; otherwise 1 with *error saying which step failed.
int FillMessage(IMessage* message, const DraftRequest& request, std::string* error);

// Saves the draft into `folder` of the logged-on `store`. 0 done, with *uid the UID the server
// gave it (0 when the store is not the server's: a cached profile's local store); otherwise 1 with *error
// saying which step failed (nothing is left half-made on the client; a failed save leaves nothing on the
// server but what the server had stored).
int SaveDraft(IMsgStore* store, const EntryIdBytes& folder, const DraftRequest& request, unsigned* uid,
              std::string* error);

}  // namespace sorvan::cli
