// The IMAPIProp half the address book's objects share: a property object, made by each object's
// Init, answers every property call under the object's lock. Each object adds its own GetProps
// where it computes values, OpenProperty, SaveChanges and its own interface.
#pragma once

#include "lib/base/sync/recursive_mutex.h"
#include "platform/mapi/com.h"
#include "platform/mapi/com_object.h"
#include "platform/mapi/prop_data.h"

namespace sorvan {

// Each call is forwarded to props_ with no null test, so a derived object must have made props_
// successfully in its Init before it hands its interface to a caller. An object whose Init failed
// may only be destroyed, which the destructor allows for. The lock covers one forwarded call at a
// time: a derived method that needs several calls to see the same state has to hold lock_ around
// them itself.
template <class Interface, const IID& kInterfaceId>
class PropObjectBase : public mapi::ComObject<Interface, kInterfaceId> {
public:
    [[nodiscard]] HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) override {
        RecursiveMutexGuard guard(&lock_);
        return props_->GetLastError(hResult, ulFlags, lppMAPIError);
    }
    [[nodiscard]] HRESULT GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                                   LPSPropValue* lppPropArray) override {
        RecursiveMutexGuard guard(&lock_);
        return props_->GetProps(lpPropTagArray, ulFlags, lpcValues, lppPropArray);
    }
    [[nodiscard]] HRESULT GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) override {
        RecursiveMutexGuard guard(&lock_);
        return props_->GetPropList(ulFlags, lppPropTagArray);
    }
    [[nodiscard]] HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray,
                                   LPSPropProblemArray* lppProblems) override {
        RecursiveMutexGuard guard(&lock_);
        return props_->SetProps(cValues, lpPropArray, lppProblems);
    }
    [[nodiscard]] HRESULT DeleteProps(LPSPropTagArray lpPropTagArray,
                                      LPSPropProblemArray* lppProblems) override {
        RecursiveMutexGuard guard(&lock_);
        return props_->DeleteProps(lpPropTagArray, lppProblems);
    }
    // The lock stays held for the whole copy, so whatever props_ calls on lpDestObj or lpProgress
    // meanwhile runs under this object's lock.
    [[nodiscard]] HRESULT CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps,
                                 ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, LPCIID lpInterface,
                                 LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems) override {
        RecursiveMutexGuard guard(&lock_);
        return props_->CopyTo(ciidExclude, rgiidExclude, lpExcludeProps, ulUIParam, lpProgress, lpInterface,
                              lpDestObj, ulFlags, lppProblems);
    }
    [[nodiscard]] HRESULT CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam,
                                    LPMAPIPROGRESS lpProgress, LPCIID lpInterface, LPVOID lpDestObj,
                                    ULONG ulFlags, LPSPropProblemArray* lppProblems) override {
        RecursiveMutexGuard guard(&lock_);
        return props_->CopyProps(lpIncludeProps, ulUIParam, lpProgress, lpInterface, lpDestObj, ulFlags,
                                 lppProblems);
    }
    [[nodiscard]] HRESULT GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags,
                                          ULONG* lpcPropNames, LPMAPINAMEID** lpppPropNames) override {
        RecursiveMutexGuard guard(&lock_);
        return props_->GetNamesFromIDs(lppPropTags, lpPropSetGuid, ulFlags, lpcPropNames, lpppPropNames);
    }
    [[nodiscard]] HRESULT GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                                          LPSPropTagArray* lppPropTags) override {
        RecursiveMutexGuard guard(&lock_);
        return props_->GetIDsFromNames(cPropNames, lppPropNames, ulFlags, lppPropTags);
    }

protected:
    PropObjectBase() = default;
    // Runs after the derived destructor's body, so derived cleanup can still use props_. The guard
    // is local to this body and lets go of the lock before lock_ itself is destroyed as a member.
    ~PropObjectBase() override {
        RecursiveMutexGuard guard(&lock_);
        // Still null when Init never ran or failed before making the property object.
        if (props_ != nullptr) {
            props_->Release();
            props_ = nullptr;
        }
    }

    // Shared with the derived classes. Being recursive, it lets an override such as a computed
    // GetProps hold it and still call the base method, which takes it again on the same thread.
    RecursiveMutex lock_;
    // Holds one reference, given back in the destructor.
    LPPROPDATA props_ GUARDED_BY(lock_) = nullptr;
};

}  // namespace sorvan
