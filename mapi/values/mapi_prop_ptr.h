// Holds the property values read from a MAPI object, in the MAPI memory the object returned,
// and frees them when reset or destroyed. Empty, its result is MAPI_E_UNCONFIGURED.
#pragma once

#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class MapiPropPtr {
public:
    MapiPropPtr();
    MapiPropPtr(const MapiPropPtr&) = delete;
    MapiPropPtr& operator=(const MapiPropPtr&) = delete;
    ~MapiPropPtr() { Reset(); }

    void Reset();
    // Reads the tags (all properties when null). Fails with the call's result (nothing held); with
    // E_FAIL when tags were given and another number of values came back; with MAPI_E_NOT_FOUND
    // when some values are errors (MAPI_W_ERRORS_RETURNED) and `missingIsError` is set.
    [[nodiscard]] HRESULT GetProps(LPSPropTagArray tags, LPMAPIPROP object, ULONG flags, bool missingIsError);
    // Reads one property; a property the object returns as an error fails with that error.
    [[nodiscard]] HRESULT GetOneProp(ULONG tag, LPMAPIPROP object);

    // The value at `index`; past the end (or when empty) an error value with identifier 0
    // carrying E_INVALIDARG (values held) or MAPI_E_UNCONFIGURED (empty).
    const SPropValue& At(ULONG index);
    // Removes the error values, keeping the order of the others.
    void DropErrors();

    [[nodiscard]] HRESULT Result() const { return result_; }
    ULONG Count() const { return count_; }
    LPSPropValue Values() const { return values_; }

private:
    HRESULT result_;
    ULONG count_ = 0;
    LPSPropValue values_ = nullptr;
    SPropValue error_{};
};

}  // namespace sorvan
