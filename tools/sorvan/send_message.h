// sorvan send: a message made in the Outbox on the store side of a MAPI session, saved and
// submitted there as a client does, then the session's spooler run until Sent Items holds it;
// offline (a cached profile) the message is left waiting in the local Outbox.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_interfaces.h"
#include "tools/sorvan/draft_message.h"

namespace mapi::host {
class MapiSession;
}  // namespace mapi::host

namespace sorvan::cli {

struct SendOutcome {
    enum class Verdict {
        kSent,     // the transport handed the message to the server
        kFailed,   // not sent: refused, or nothing went out; it stays in the Outbox
        kUnknown,  // the connection was lost where the server may have taken it; it stays in the Outbox
    };
    Verdict verdict = Verdict::kFailed;
    bool sent = false;      // kSent (kept for the callers that only ask this)
    bool filed = false;     // Sent Items holds it
    HRESULT result = S_OK;  // the failed step's, or the spooler's code for the message
    std::string error;      // what failed, when not sent; when sent but not filed, why
    std::vector<std::string> undeliverable;  // recipients the transport did not take (UTF-8)
    bool queued = false;                     // QueueInOutbox: submitted, waiting in the Outbox
};

// Makes, saves and submits the message in the Outbox of `store` and returns: the message waits
// there (queued) for whoever sends the Outbox's messages (a cached profile's synchroniser, the
// next time it reaches the server), or the step that failed.
SendOutcome QueueInOutbox(LPMDB store, const DraftRequest& request);

// Makes, saves and submits the message in the Outbox of `session` (both sides logged on), starts
// its spooler and waits at most `seconds` for the transport's verdict: sent (then a little more for
// Sent Items to hold it: a message sent but not seen there is still sent), refused, or a failure
// that leaves the outcome unknown (the connection lost after the server may have taken it). A
// refusal's text is the transport's box (`refusal`: the last box shown, empty when none was).
SendOutcome SendThroughSession(mapi::host::MapiSession& session, const DraftRequest& request, unsigned seconds,
                               const std::function<std::string()>& refusal);

}  // namespace sorvan::cli
