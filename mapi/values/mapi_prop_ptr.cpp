/*
 * Reads property values from a MAPI object and owns the returned buffer until the next read or
 * reset. Both reads first drop what was held, then record the outcome in `result_`, and take the
 * buffer over only on success, so a failed read leaves the holder empty. Lookup and error removal
 * work directly on that buffer.
 */
#include "mapi/values/mapi_prop_ptr.h"

#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"

namespace sorvan {

MapiPropPtr::MapiPropPtr() : result_(MAPI_E_UNCONFIGURED) {}

void MapiPropPtr::Reset() {
    MAPIFreeBufferAndNull(&values_);
    count_ = 0;
    result_ = MAPI_E_UNCONFIGURED;
}

HRESULT MapiPropPtr::GetProps(LPSPropTagArray tags, LPMAPIPROP object, ULONG flags, bool missingIsError) {
    Reset();
    if (object == nullptr) {
        return result_ = MAPI_E_INVALID_PARAMETER;
    }
    ULONG count = 0;
    LPSPropValue values = nullptr;
    HRESULT hr = object->GetProps(tags, flags, &count, &values);
    if (FAILED(hr)) {
        MAPIFreeBufferAndNull(&values);
        return result_ = hr;
    }
    // A caller may match values to tags by position, so the counts must agree. Null tags give no
    // number to compare with.
    if (tags != nullptr && count != tags->cValues) {
        hr = E_FAIL;
    } else if (hr == MAPI_W_ERRORS_RETURNED && missingIsError) {
        hr = MAPI_E_NOT_FOUND;
    }
    if (FAILED(hr)) {
        MAPIFreeBufferAndNull(&values);
        return result_ = hr;
    }
    count_ = count;
    values_ = values;
    return result_ = hr;
}

HRESULT MapiPropPtr::GetOneProp(ULONG tag, LPMAPIPROP object) {
    Reset();
    LPSPropValue value = nullptr;
    const HRESULT hr = HrGetOneProp(object, tag, &value);
    if (FAILED(hr)) {
        return result_ = hr;
    }
    values_ = value;
    count_ = 1;
    return result_ = hr;
}

const SPropValue& MapiPropPtr::At(ULONG index) {
    if (values_ != nullptr && index < count_) {
        return values_[index];
    }
    // A member rather than a local, so that the returned reference outlives the call. The next
    // lookup outside the values overwrites it.
    error_ = SPropValue{};
    error_.ulPropTag = PROP_TAG(PT_ERROR, 0);
    error_.Value.err = values_ != nullptr ? E_INVALIDARG : MAPI_E_UNCONFIGURED;
    return error_;
}

void MapiPropPtr::DropErrors() {
    if (values_ == nullptr) {
        return;
    }
    ULONG kept = 0;
    for (ULONG k = 0; k < count_; ++k) {
        if (PROP_TYPE(values_[k].ulPropTag) != PT_ERROR) {
            // `kept` never passes `k`, so no unread value is overwritten: value, error, value
            // moves index 2 to index 1 and leaves a count of 2.
            values_[kept++] = values_[k];
        }
    }
    count_ = kept;
}

}  // namespace sorvan
