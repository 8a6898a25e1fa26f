// Test and benchmark support of the calendar mapper: a message of the in-memory store whose
// named properties are the store's, and the tags of names in that store.
#pragma once

#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/common/convertor/testing/server_message_fixture.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"

namespace sorvan::CalendarMapping::testing {

// A message of the store whose named properties are the store's (MAPI_CREATE in the test when
// it sets them), every other call going to the message it wraps.
class NamedMessage final : public sorvan::test::ForwardingMessage<IMessage, IID_IMessage> {
public:
    NamedMessage(mapi::test::MemoryStore* store, IMessage* message)
        : ForwardingMessage(message), store_(store) {}
    HRESULT CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                   LPSPropProblemArray*) override {
        return E_NOTIMPL;
    }
    HRESULT CopyProps(LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                      LPSPropProblemArray*) override {
        return E_NOTIMPL;
    }
    HRESULT GetNamesFromIDs(LPSPropTagArray* a, LPGUID b, ULONG c, ULONG* d, LPMAPINAMEID** e) override {
        return store_->GetNamesFromIDs(a, b, c, d, e);
    }
    HRESULT GetIDsFromNames(ULONG a, LPMAPINAMEID* b, ULONG c, LPSPropTagArray* d) override {
        return store_->GetIDsFromNames(a, b, c, d);
    }

private:
    mapi::test::MemoryStore* store_;
};

// The store's identifier of a name, made when missing; 0 when the store refuses it.
inline ULONG NamedTag(mapi::test::MemoryStore* store, const NamedName& name) {
    MAPINAMEID record = NameRecord(name);
    MAPINAMEID* list[] = {&record};
    SPropTagArray* tags = nullptr;
    if (store->GetIDsFromNames(1, list, MAPI_CREATE, &tags) != S_OK) {
        return 0;
    }
    const ULONG tag = tags != nullptr ? PROP_TAG(name.type, PROP_ID(tags->aulPropTag[0])) : 0;
    MAPIFreeBuffer(tags);
    return tag;
}

}  // namespace sorvan::CalendarMapping::testing
