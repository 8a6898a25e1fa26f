// sorvan send: a message made in the Outbox on the store side of a MAPI session, saved and
// submitted there as a client does, then the session's spooler run until Sent Items holds it.
#pragma once

#include <string>
#include <vector>

#include "platform/mapi/mapi_errors.h"
#include "tools/sorvan/draft_message.h"

namespace mapi::host {
class MapiSession;
}  // namespace mapi::host

namespace sorvan::cli {

struct SendOutcome {
    bool sent = false;     // Sent Items holds the message
    HRESULT result = S_OK;  // the failed step's, or the spooler's code for the message
    std::string error;      // what failed, when not sent
    std::vector<std::string> undeliverable;  // recipients the transport did not take (UTF-8)
};

// Makes, saves and submits the message in the Outbox of `session` (both sides logged on), starts
// its spooler and waits at most `seconds` until the message is in Sent Items, a failure of the
// spooler for it, or the end of the wait (not sent, with the reason).
SendOutcome SendThroughSession(mapi::host::MapiSession& session, const DraftRequest& request, unsigned seconds);

}  // namespace sorvan::cli
