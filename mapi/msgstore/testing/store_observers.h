// Test support for stores opened against the mailbox test server: an advise sink that keeps what
// the store raised (the event, new mail's class and flags, the object type, an extended event's
// number).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "mapi/msgstore/ms_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/mapi_util.h"

namespace sorvan::testing {

// The store's notifications as a client's sink gets them, from any thread.
class StoreSink final : public IMAPIAdviseSink {
public:
    struct Heard {
        ULONG event = 0;
        std::string messageClass;
        ULONG messageFlags = 0;
        ULONG objectType = 0;
        ULONG extendedEvent = 0;
    };
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown || riid == IID_IMAPIAdviseSink) {
            *object = this;
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return MAPI_E_INTERFACE_NOT_SUPPORTED;
    }
    // Owned by the test: the count only tells whether the store still holds it.
    ULONG AddRef() override { return ++count_; }
    ULONG Release() override { return --count_; }
    ULONG OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) override {
        std::lock_guard lock(mutex_);
        for (ULONG k = 0; k < cNotif; ++k) {
            const NOTIFICATION& n = lpNotifications[k];
            Heard heard;
            heard.event = n.ulEventType;
            if (n.ulEventType == fnevNewMail) {
                const auto* text = reinterpret_cast<const char*>(n.info.newmail.lpszMessageClass);
                heard.messageClass = text != nullptr ? text : "";
                heard.messageFlags = n.info.newmail.ulMessageFlags;
            } else if (n.ulEventType == fnevExtended) {
                heard.extendedEvent = n.info.ext.ulEvent;
            } else {
                heard.objectType = n.info.obj.ulObjType;
            }
            heard_.push_back(heard);
        }
        return 0;
    }
    std::vector<Heard> All() {
        std::lock_guard lock(mutex_);
        return heard_;
    }
    // How many of `event` were heard (of `objectType`, but for new mail).
    std::size_t Count(ULONG event, ULONG objectType) {
        std::size_t n = 0;
        for (const Heard& h : All()) {
            n += h.event == event && (event == fnevNewMail || h.objectType == objectType) ? 1 : 0;
        }
        return n;
    }
    // The numbers of the extended events heard, in order.
    std::vector<ULONG> Extended() {
        std::vector<ULONG> out;
        for (const Heard& h : All()) {
            if (h.event == fnevExtended) {
                out.push_back(h.extendedEvent);
            }
        }
        return out;
    }

private:
    std::atomic<ULONG> count_{1};
    std::mutex mutex_;
    std::vector<Heard> heard_;
};

}  // namespace sorvan::testing
