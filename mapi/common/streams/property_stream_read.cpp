/*
 * Reads a property's stream to its end in chunks of up to 16384 bytes and appends them to the
 * caller's string, giving up before the string would exceed the limit.
 */
#include "mapi/common/streams/property_stream_read.h"

#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/object_holder.h"

namespace sorvan {

HRESULT ReadWholePropertyStream(IMAPIProp* object, ULONG tag, std::size_t limit, std::string* bytes) {
    IUnknown* opened = nullptr;
    HRESULT hr = object->OpenProperty(tag, &IID_IStream, 0, 0, &opened);
    if (FAILED(hr)) {
        return hr;
    }
    const Holder<IStream> stream(static_cast<IStream*>(opened));
    char chunk[16384];
    for (;;) {
        ULONG read = 0;
        hr = stream->Read(chunk, sizeof chunk, &read);
        if (FAILED(hr)) {
            return hr;
        }
        // Only a read of no bytes ends the loop; a short read does not.
        if (read == 0) {
            return S_OK;
        }
        // A stream that claims more than it was asked for is not believed.
        if (read > sizeof chunk || bytes->size() > limit || read > limit - bytes->size()) {
            // Bytes already in the string on entry count too: with a limit of 100 and 90 held, 10
            // more fit and 11 do not.
            return E_OUTOFMEMORY;
        }
        bytes->append(chunk, read);
    }
}

}  // namespace sorvan
