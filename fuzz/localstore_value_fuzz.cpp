// The local store's value decoder over hostile bytes: the first two bytes choose the property
// type (every type, multi-valued ones, unknown ones), the rest are the stored value.
//
// Checked beyond "no crash": the quick check and the decoder agree; a value that decodes encodes
// back to exactly the bytes it came from (the encoding has one form per value), and the output is
// untouched when it does not decode.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/mapi/localstore/value_codec.h"
#include "platform/mapi/mapi_allocation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const ULONG type = static_cast<ULONG>(data[0]) | (static_cast<ULONG>(data[1]) << 8);
    const std::span<const BYTE> bytes(data + 2, size - 2);
    const HRESULT checked = mapi::localstore::CheckEncoding(type, bytes);
    void* parent = nullptr;
    if (FAILED(MAPIAllocateBuffer(8, &parent))) {
        return 0;
    }
    SPropValue value{};
    value.ulPropTag = 0xFEEDFACE;
    const HRESULT decoded = mapi::localstore::DecodeValue(PROP_TAG(type, 0x6800), bytes, parent, value);
    sorvan::fuzz::Check(SUCCEEDED(checked) == SUCCEEDED(decoded));
    if (SUCCEEDED(decoded)) {
        std::vector<BYTE> again;
        sorvan::fuzz::Check(SUCCEEDED(mapi::localstore::EncodeValue(value, again)));
        sorvan::fuzz::Check(again.size() == bytes.size() && std::equal(again.begin(), again.end(), bytes.begin()));
    } else {
        sorvan::fuzz::Check(value.ulPropTag == 0xFEEDFACE);
    }
    MAPIFreeBuffer(parent);
    return 0;
}
