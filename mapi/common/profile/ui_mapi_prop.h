// The property object the service's dialogs edit: the runner puts the nineteen values in, the
// dialog reads and writes them, the runner takes them back. Everything but SaveChanges and the
// name mapping is the inner property object's (CreateIProp with the given allocation routines).
#pragma once

#include <atomic>
#include <mutex>

#include "platform/mapi/prop_data.h"

namespace sorvan {

class CUIMAPIProp final : public IMAPIProp {
public:
    // A new object with one reference in *made; the inner object's failure (E_FAIL for one that
    // gave none) leaves *made null.
    static HRESULT Create(bool readOnly, LPALLOCATEBUFFER allocate, LPALLOCATEMORE more, LPFREEBUFFER release,
                          CUIMAPIProp** made);

    // IID_IMAPIProp or IID_IUnknown; else E_NOINTERFACE.
    HRESULT QueryInterface(REFIID riid, void** object) override;
    // Adds one unless the count is 0.
    ULONG AddRef() override;
    // At 0 releases the inner object and deletes itself.
    ULONG Release() override;

    HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) override;
    // S_OK; there is nothing to save to.
    HRESULT SaveChanges(ULONG ulFlags) override;
    HRESULT GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                     LPSPropValue* lppPropArray) override;
    HRESULT GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) override;
    HRESULT OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                         LPUNKNOWN* lppUnk) override;
    HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) override;
    HRESULT DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) override;
    HRESULT CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps, ULONG_PTR ulUIParam,
                   LPMAPIPROGRESS lpProgress, LPCIID lpInterface, LPVOID lpDestObj, ULONG ulFlags,
                   LPSPropProblemArray* lppProblems) override;
    HRESULT CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                      LPCIID lpInterface, LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems) override;
    // MAPI_E_NO_SUPPORT.
    HRESULT GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags, ULONG* lpcPropNames,
                            LPMAPINAMEID** lpppPropNames) override;
    HRESULT GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                            LPSPropTagArray* lppPropTags) override;

    bool ReadOnly() const { return readOnly_; }

private:
    CUIMAPIProp(LPPROPDATA inner, bool readOnly) : inner_(inner), readOnly_(readOnly) {}
    ~CUIMAPIProp();

    std::atomic<ULONG> references_{1};
    LPPROPDATA inner_;
    bool readOnly_;
    std::mutex lock_;
};

}  // namespace sorvan
