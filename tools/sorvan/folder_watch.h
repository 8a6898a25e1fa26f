// What the `watch` verb does with a logged-on store: advises the store for every object
// event and the folder's contents table for its changes, and prints each notification as it comes
// (a line of text, or a JSON object a line) until the time is up or the user interrupts.
#pragma once

#include <functional>
#include <string>

#include "platform/mapi/mapi_types.h"
#include "tools/sorvan/mailbox_view.h"

namespace sorvan::cli {

struct WatchRequest {
    unsigned seconds = 30;  // bounded: the watch ends by itself
    bool json = false;
};

// One notification as a line (without its line end); "" for an event the watch does not name.
std::string DescribeNotification(const NOTIFICATION& notification, bool json);

// Watches `folder` of `store`: prints a start line, then each notification, then a closing line
// with their number. When the store's folder watcher loses its connection the watch says so at
// once (and again when it is back); a watch that ends while the connection is lost fails
// (MAPI_E_NETWORK_ERROR, `error` saying for how long it was blind) without the closing line. Ends after
// request.seconds or at SIGINT/SIGTERM (the previous handlers are restored). The failing step's result;
// `error` names the step. `opened`, when given, is called once the folder is open (and so watched by the
// store), before its contents table is read.
[[nodiscard]] HRESULT WatchFolder(IMsgStore* store, const FolderRow& folder, const WatchRequest& request,
                                  std::string* error, const std::function<void()>& opened = {});

}  // namespace sorvan::cli
