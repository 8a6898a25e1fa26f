// The local store's stored forms of restrictions and sort orders (a search folder's criteria)
// read back from hostile bytes: the first byte chooses the form, the rest are its bytes.
//
// Checked beyond "no crash": what decodes encodes back to exactly the bytes it came from (one form
// per tree), what does not decode leaves the output null, and a decoded restriction the table
// engine accepts evaluates against a row.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/mapi/localstore/restriction_codec.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/table/row_comparison.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::span<const BYTE> bytes(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        LPSRestriction restriction = reinterpret_cast<LPSRestriction>(1);
        const HRESULT hr = mapi::localstore::DecodeRestriction(bytes, nullptr, &restriction);
        if (FAILED(hr)) {
            sorvan::fuzz::Check(restriction == nullptr);
            return 0;
        }
        std::vector<BYTE> again;
        sorvan::fuzz::Check(SUCCEEDED(mapi::localstore::EncodeRestriction(restriction, again)));
        sorvan::fuzz::Check(again.size() == bytes.size() && std::equal(again.begin(), again.end(), bytes.begin()));
        if (restriction != nullptr && SUCCEEDED(mapi::table::CheckRestriction(restriction))) {
            SPropValue row[3] = {};
            row[0].ulPropTag = PR_SUBJECT_W;
            row[0].Value.lpszW = const_cast<LPWSTR>(u"fuzzed subject");
            row[1].ulPropTag = PR_IMPORTANCE;
            row[1].Value.l = 1;
            row[2].ulPropTag = PROP_TAG(PT_BOOLEAN, 0x32DE);
            row[2].Value.b = 1;
            static_cast<void>(mapi::table::Matches(restriction, row, 3));
        }
        MAPIFreeBuffer(restriction);
        return 0;
    }
    LPSSortOrderSet order = reinterpret_cast<LPSSortOrderSet>(1);
    const HRESULT hr = mapi::localstore::DecodeSortOrder(bytes, nullptr, &order);
    if (FAILED(hr)) {
        sorvan::fuzz::Check(order == nullptr);
        return 0;
    }
    std::vector<BYTE> again;
    sorvan::fuzz::Check(SUCCEEDED(mapi::localstore::EncodeSortOrder(order, again)));
    sorvan::fuzz::Check(again.size() == bytes.size() && std::equal(again.begin(), again.end(), bytes.begin()));
    MAPIFreeBuffer(order);
    return 0;
}
