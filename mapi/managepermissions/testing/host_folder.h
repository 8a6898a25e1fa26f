// Test support of the folder operations: a host folder that only knows its EntryID text (or fails
// to give it), as the host's object model hands a folder to the add-in.
#pragma once

#include <string>
#include <utility>

#include "platform/com/dispatch_object.h"
#include "platform/outlook/outlook.h"

namespace sorvan::testing {

class HostFolder final : public com::DispatchObject<outlook::MAPIFolder> {
public:
    explicit HostFolder(std::u16string entryId, HRESULT failure = S_OK)
        : entryId_(std::move(entryId)), failure_(failure) {}
    HRESULT get_EntryID(BSTR* entryId) override {
        if (FAILED(failure_)) {
            return failure_;
        }
        *entryId = SysAllocStringLen(entryId_.data(), static_cast<UINT>(entryId_.size()));
        return S_OK;
    }
    HRESULT get_StoreID(BSTR*) override { return E_NOTIMPL; }
    HRESULT get_DefaultItemType(LONG*) override { return E_NOTIMPL; }
    HRESULT get_ShowAsOutlookAB(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT put_ShowAsOutlookAB(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT get_FolderPath(BSTR*) override { return E_NOTIMPL; }

private:
    void* Answer(REFIID riid) override {
        return riid == outlook::IID_MAPIFolder ? static_cast<outlook::MAPIFolder*>(this) : nullptr;
    }
    std::u16string entryId_;
    HRESULT failure_;
};

}  // namespace sorvan::testing
