// MAPI's TNEF interface (ITnef) and OpenTnefStreamEx, which opens a TNEF stream (winmail.dat) over
// a message. No TNEF reader exists here yet: OpenTnefStreamEx answers MAPI_E_NO_SUPPORT, so the
// callers take their path for a TNEF part that cannot be read (the part stays a plain
// attachment).
#pragma once

#include "platform/mapi/provider_interfaces.h"

// OpenTnefStreamEx flags.
inline constexpr ULONG TNEF_DECODE = 0x00000000;
inline constexpr ULONG TNEF_ENCODE = 0x00000002;
// ITnef::ExtractProps and AddProps flags.
inline constexpr ULONG TNEF_PROP_INCLUDE = 0x00000001;
inline constexpr ULONG TNEF_PROP_EXCLUDE = 0x00000002;

struct STnefProblem {
    ULONG ulComponent;
    ULONG ulAttribute;
    ULONG ulPropTag;
    SCODE scode;
};
struct STnefProblemArray {
    ULONG cProblem;
    STnefProblem aProblem[1];  // MAPI_DIM
};
using LPSTnefProblemArray = STnefProblemArray*;

struct ITnef : public IUnknown {
    [[nodiscard]] virtual HRESULT AddProps(ULONG ulFlags, ULONG ulElemID, LPVOID lpvData,
                                           LPSPropTagArray lpPropList) = 0;
    [[nodiscard]] virtual HRESULT ExtractProps(ULONG ulFlags, LPSPropTagArray lpPropList,
                                               LPSTnefProblemArray* lpProblems) = 0;
    [[nodiscard]] virtual HRESULT Finish(ULONG ulFlags, WORD* lpKey, LPSTnefProblemArray* lpProblem) = 0;
    [[nodiscard]] virtual HRESULT OpenTaggedBody(LPMESSAGE lpMessage, ULONG ulFlags, LPSTREAM* lppStream) = 0;
    [[nodiscard]] virtual HRESULT SetProps(ULONG ulFlags, ULONG ulElemID, ULONG cValues, LPSPropValue lpProps) = 0;
    [[nodiscard]] virtual HRESULT EncodeRecips(ULONG ulFlags, LPMAPITABLE lpRecipientTable) = 0;
    [[nodiscard]] virtual HRESULT FinishComponent(ULONG ulFlags, ULONG ulComponentID, LPSPropTagArray lpCustomPropList,
                                                  LPSPropValue lpCustomProps, LPSPropTagArray lpPropList,
                                                  LPSTnefProblemArray* lpProblems) = 0;
};
using LPITNEF = ITnef*;

// *lppTNEF null, then MAPI_E_INVALID_PARAMETER for a null stream or out pointer, otherwise
// MAPI_E_NO_SUPPORT (see above). Nothing is read from the stream.
[[nodiscard]] HRESULT OpenTnefStreamEx(LPVOID lpvSupport, LPSTREAM lpStream, LPTSTR lpszStreamName, ULONG ulFlags,
                                       LPMESSAGE lpMessage, WORD wKeyVal, LPADRBOOK lpAdressBook, LPITNEF* lppTNEF);
