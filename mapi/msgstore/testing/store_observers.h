// Test support for stores opened against the mailbox test server: an advise sink that keeps what
// the store raised (the event, new mail's class and flags, the object type, an extended event's
// number), and a contents view's rows read under the back end's lock.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/testing/table_rows.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/testing/table_sinks.h"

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

// One row of a contents view over (PR_INSTANCE_KEY, PR_MESSAGE_FLAGS, ...): the UID, the message
// flags, and the canonical texts of the index and of the whole row.
struct ContentsRow {
    ULONG uid = 0;
    LONG flags = 0;
    std::string index;
    std::string text;
};

// Every row of the view in its order, read under the back end's lock.
inline std::vector<ContentsRow> ContentsRows(CMsgStore* store, LPMAPITABLE view) {
    std::vector<ContentsRow> found;
    (void)ForEachRow(store->BackEnd(), view, [&found](const SRow& row) {
        if (row.cValues < 2) {
            return;
        }
        ContentsRow one;
        one.index = mapi::test::Canon(row.lpProps[0]);
        one.text = mapi::test::Canon(row);
        if (row.lpProps[0].ulPropTag == PR_INSTANCE_KEY && row.lpProps[0].Value.bin.cb == 8) {
            std::memcpy(&one.uid, row.lpProps[0].Value.bin.lpb, 4);
        }
        if (row.lpProps[1].ulPropTag == PR_MESSAGE_FLAGS) {
            one.flags = row.lpProps[1].Value.l;
        }
        found.push_back(one);
    });
    return found;
}

}  // namespace sorvan::testing
