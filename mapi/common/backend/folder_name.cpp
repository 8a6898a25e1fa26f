#include "mapi/common/backend/folder_name.h"

#include "mapi/values/folder_name_utf7.h"
#include "mapi/values/text_conversion.h"

namespace sorvan {

HRESULT EncodeFolderName(const SPropValue& name, std::string* encoded) {
    if (encoded == nullptr) {
        return E_INVALIDARG;
    }
    std::u16string wide;
    HRESULT result = StringValueToWide(name, &wide);
    if (FAILED(result)) {
        return result;
    }
    char text[kFolderNameCapacity];
    result = EncodeModifiedUtf7(reinterpret_cast<const WCHAR*>(wide.c_str()), text, sizeof text);
    if (FAILED(result)) {
        return result;
    }
    *encoded = text;
    return S_OK;
}

}  // namespace sorvan
