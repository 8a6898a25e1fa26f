// Service descriptions from hostile input: the reader accepts or refuses without reading past
// its input; a refused description leaves nothing behind, an accepted one only providers of a
// resource type it read and values whose stored form fits their tag's type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/mapi/host/service_description.h"
#include "platform/mapi/host/stored_values.h"
#include "platform/mapi/mapi_allocation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const char* service : {"SORVAN", "S"}) {
        mapi::host::ServiceDescription description;
        std::string error;
        if (!mapi::host::ParseServiceDescription(text, service, description, error)) {
            if (error.empty() || !description.providers.empty() || !description.values.empty()) {
                std::abort();
            }
            continue;
        }
        for (const mapi::host::GivenValue& value : description.values) {
            void* parent = nullptr;
            if (MAPIAllocateBuffer(1, &parent) != 0) {
                continue;
            }
            SPropValue decoded{};
            if (mapi::host::DecodeStoredValue(value.tag, value.stored, parent, decoded) != 0) {
                std::abort();
            }
            MAPIFreeBuffer(parent);
        }
    }
    return 0;
}
