// Test support: the modifications a server store raises for one of its messages, counted.
//
// The store raises a message's modification once its processor has handled the server's push of a
// change of that message (the folder's counts from the push's block set, the message's row read
// again on the store's session). The processor handles pushes one at a time, in the order the
// watcher read them, and the server sends a watcher its pushes in the order the changes were made:
// once a push made after the others is heard here, every earlier push has been handled as well, and
// so has the work each made on the session. Tests use it to know that no late push of an earlier
// change can land on an open folder, or select a folder on the session, after that point.
//
// The push reaches the store only while the message's folder is open there and the store's watcher
// watches it.
#pragma once

#include <atomic>
#include <vector>

#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/mapi_types.h"
#include "platform/mapi/notify_functions.h"

namespace sorvan::testing {

class MessageModifiedSink {
public:
    // Advises `store` of `message` (one of its entry IDs) for fnevObjectModified; Advised() says
    // whether that worked.
    MessageModifiedSink(IMsgStore* store, const std::vector<BYTE>& message) : store_(store) {
        if (HrAllocAdviseSink(&MessageModifiedSink::OnNotify, this, &sink_) != S_OK) {
            sink_ = nullptr;
            return;
        }
        std::vector<BYTE> entry = message;
        if (store_->Advise(static_cast<ULONG>(entry.size()), reinterpret_cast<LPENTRYID>(entry.data()),
                           fnevObjectModified, sink_, &connection_) != S_OK) {
            connection_ = 0;
        }
    }
    // Unadvised: MAPI waits for a callback under way, and calls none afterwards.
    ~MessageModifiedSink() {
        if (connection_ != 0) {
            (void)store_->Unadvise(connection_);
        }
        if (sink_ != nullptr) {
            sink_->Release();
        }
    }
    MessageModifiedSink(const MessageModifiedSink&) = delete;
    MessageModifiedSink& operator=(const MessageModifiedSink&) = delete;

    bool Advised() const { return connection_ != 0; }
    // The modifications heard so far.
    int Count() const { return heard_.load(); }

private:
    static LONG OnNotify(LPVOID context, ULONG count, LPNOTIFICATION notifications) {
        auto* self = static_cast<MessageModifiedSink*>(context);
        for (ULONG k = 0; k < count; ++k) {
            if (notifications[k].ulEventType == fnevObjectModified) {
                self->heard_.fetch_add(1);
            }
        }
        return 0;
    }

    IMsgStore* store_;
    LPMAPIADVISESINK sink_ = nullptr;
    ULONG_PTR connection_ = 0;
    std::atomic<int> heard_{0};
};

}  // namespace sorvan::testing
