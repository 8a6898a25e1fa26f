#include "mapi/common/convertor/mapi_to_mime_file.h"

#include <string>

#include "mapi/common/convertor/mail_convertor.h"
#include "mapi/runtime/provider_startup.h"
#include "mapi/values/exception_result.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/win32/file.h"
#include "platform/win32/sync.h"

namespace sorvan {

namespace {

bool Widen(const char* text, std::u16string* out) {
    const int units = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (units <= 1) {
        return false;
    }
    out->assign(static_cast<std::size_t>(units), u'\0');
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, reinterpret_cast<LPWSTR>(out->data()), units) != units) {
        return false;
    }
    out->pop_back();
    return true;
}

// The stream from its start into the file, which is then cut where the text ends.
HRESULT CopyToFile(IStream* stream, const char* path) {
    const HANDLE file =
        CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return E_FAIL;
    }
    LARGE_INTEGER start{};
    HRESULT result = stream->Seek(start, STREAM_SEEK_SET, nullptr);
    char buffer[4096];
    while (SUCCEEDED(result)) {
        ULONG read = 0;
        const HRESULT hr = stream->Read(buffer, sizeof buffer, &read);
        if (FAILED(hr)) {
            result = hr;
            break;
        }
        // The bytes of a read that also says the end was reached (S_FALSE) are written too.
        DWORD written = 0;
        if (read > 0 && (!WriteFile(file, buffer, read, &written, nullptr) || written != read)) {
            result = E_FAIL;
        }
        if (hr != S_OK || read == 0) {
            break;
        }
    }
    // A file that held a longer text before keeps no tail of it after this one.
    if (SUCCEEDED(result) && !SetEndOfFile(file)) {
        result = E_FAIL;
    }
    CloseHandle(file);
    return result;
}

}  // namespace

HRESULT MapiToMimeFile(LPMESSAGE message, const char* displayName, const char* emailAddress, const char* path,
                       LPADRBOOK addressBook) {
    if (message == nullptr || displayName == nullptr || emailAddress == nullptr || path == nullptr ||
        *displayName == '\0' || *emailAddress == '\0') {
        return E_INVALIDARG;
    }
    // A caller in a process where the provider runs already (MAPI's own memory functions, which
    // this library's reach through the host's) shares that runtime; otherwise it is started here.
    if (ProviderGlobalAddRef() == 0 &&
        ProviderGlobalInit(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer) == 0) {
        return E_FAIL;
    }
    const HRESULT result = CatchAndMap("MAPIToMIMEFile", [&]() -> HRESULT {
        std::u16string name;
        std::u16string address;
        if (!Widen(displayName, &name) || !Widen(emailAddress, &address)) {
            return E_INVALIDARG;
        }
        MailConvertor convertor(nullptr, reinterpret_cast<const WCHAR*>(name.c_str()),
                                reinterpret_cast<const WCHAR*>(address.c_str()), addressBook);
        IStream* stream = nullptr;  // the convertor's
        const HRESULT converted = convertor.Convert(message, &stream, kConvertCreateStream);
        if (FAILED(converted)) {
            return converted;
        }
        return CopyToFile(stream, path);
    });
    ProviderGlobalUninit();
    return result;
}

}  // namespace sorvan
