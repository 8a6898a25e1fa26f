// For the add-in's tests: a new add-in object made through the library's class table, as the
// host makes it.
#pragma once

#include <gtest/gtest.h>

#include "mapi/addin/addin_connect.h"

namespace sorvan::test {

// The new object with the caller's reference; null when it cannot be made (a failure recorded).
inline CConnect* MakeAddinObject() {
    IClassFactory* factory = nullptr;
    EXPECT_EQ(AddinClassTable().GetClassObject(CLSID_Connect, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    if (factory == nullptr) {
        return nullptr;
    }
    outlook::_IDTExtensibility2* addin = nullptr;
    const HRESULT hr =
        factory->CreateInstance(nullptr, outlook::IID__IDTExtensibility2, reinterpret_cast<void**>(&addin));
    factory->Release();
    return SUCCEEDED(hr) ? static_cast<CConnect*>(addin) : nullptr;
}

}  // namespace sorvan::test
