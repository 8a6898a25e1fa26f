// RestrictionFromPropArray over arrays built from the input by structure: node records with
// plausible types and counts, value entries made from real values (then perhaps damaged), raw
// elements and runs of repeats that reach the element limit. A restriction it accepts is read
// whole by the table engine's checks and matched against a row; every block is freed after each
// call, so the live-block count must come back to where it was. Every tree read is written as the
// restriction text too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "lib/base/stream/string_stream.h"
#include "mapi/runtime/property_text.h"
#include "mapi/values/prop_value.h"
#include "mapi/values/stored_restriction.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/table/row_comparison.h"

namespace {

using namespace sorvan;
using Bytes = std::vector<BYTE>;

using fuzz::Check;
using fuzz::Input;

const ULONG kTypes[] = {PT_I2,         PT_LONG,      PT_DOUBLE,   PT_BOOLEAN, PT_I8,      PT_STRING8,
                        PT_UNICODE,    PT_SYSTIME,   PT_CLSID,    PT_BINARY,  PT_MV_LONG, PT_MV_STRING8,
                        PT_MV_UNICODE, PT_MV_BINARY, PT_MV_CLSID, PT_ERROR,   PT_OBJECT,  0x0099};
const ULONG kTags[] = {0x0037001F, 0x60010003, 0x60020102, 0x0E080003, 0x60031102, 0x6004101F};

Bytes NodeRecord(Input& in) {
    static const ULONG kNodeTypes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xFFFFFFFF};
    const BYTE shape = in.Byte();
    ULONG fields[4];
    fields[0] = kNodeTypes[shape % 14];
    fields[1] = (shape & 0x80) != 0 ? in.Word() : in.Byte() % 6;
    fields[2] = (shape & 0x40) != 0 ? in.Word() : kTags[in.Byte() % 6];
    fields[3] = (shape & 0x20) != 0 ? in.Word() : 0;
    Bytes out(16);
    std::memcpy(out.data(), fields, 16);
    return out;
}

// A value entry: the flat record of a value read from the input, or a raw record.
Bytes ValueEntry(Input& in) {
    const BYTE shape = in.Byte();
    const ULONG type = kTypes[shape % (sizeof kTypes / sizeof kTypes[0])];
    const Bytes body = in.Take(in.Byte());
    PropValue value(PROP_TAG(type, 0x6001));
    Bytes out;
    ULONG size = 0;
    const void* data = nullptr;
    // A value whose data cannot be spanned is written as the raw entry below.
    if (PropValue::Deserialize(body.data(), static_cast<ULONG>(body.size()), &value, false) == 0 &&
        SUCCEEDED(PropValue::DataSpan(&value, &size, &data))) {
        out.assign(8 + kFlatHeaderSize + size, 0);
        PropValue::FlatCopy(&value, size, data, out.data() + 8);
    } else {
        out.assign(8 + kFlatHeaderSize, 0);
        const ULONG total = static_cast<ULONG>(kFlatHeaderSize + body.size());
        const ULONG tag = PROP_TAG(type, 0x6001);
        std::memcpy(out.data() + 8, &total, 4);
        std::memcpy(out.data() + 12, &tag, 4);
        out.insert(out.end(), body.begin(), body.end());
    }
    if ((shape & 0x80) != 0 && !out.empty()) {
        out[in.Byte() % out.size()] = in.Byte();  // damage one byte
    }
    if ((shape & 0x40) != 0) {
        out.resize(out.size() + (in.Byte() % 5) - 2);  // a size that no longer matches the record
    }
    return out;
}

// Reads every part of an accepted restriction.
void Walk(const SRestriction* r, int depth) {
    Check(depth <= static_cast<int>(kStoredRestrictionElementLimit));
    if (r == nullptr) {
        return;
    }
    switch (r->rt) {
        case RES_AND:
        case RES_OR:
            for (ULONG i = 0; i < r->res.resAnd.cRes; ++i) {
                Walk(&r->res.resAnd.lpRes[i], depth + 1);
            }
            return;
        case RES_NOT:
        case RES_SUBRESTRICTION:
            return Walk(r->res.resNot.lpRes, depth + 1);
        case RES_CONTENT:
        case RES_PROPERTY:
            Check(PropValue::SerializedSize(r->res.resProperty.lpProp, true) != 0);
            return;
        case RES_COMMENT:
            for (ULONG i = 0; i < r->res.resComment.cValues; ++i) {
                Check(PropValue::SerializedSize(&r->res.resComment.lpProp[i], true) != 0);
            }
            return Walk(r->res.resComment.lpRes, depth + 1);
        default:
            return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const bool withParent = (in.Byte() & 1) != 0;
    std::vector<Bytes> elements;
    while (!in.Empty() && elements.size() <= kStoredRestrictionElementLimit + 1) {
        const BYTE op = in.Byte();
        switch (op % 4) {
            case 0:
                elements.push_back(NodeRecord(in));
                break;
            case 1:
                elements.push_back(ValueEntry(in));
                break;
            case 2:
                elements.push_back(in.Take(in.Byte() % 48));
                break;
            default:
                if (!elements.empty()) {
                    const std::size_t repeat = std::size_t{in.Byte()} * 5;
                    const Bytes last = elements.back();
                    for (std::size_t i = 0;
                         i < repeat && elements.size() <= kStoredRestrictionElementLimit + 1; ++i) {
                        elements.push_back(last);
                    }
                }
        }
    }
    std::vector<SBinary> binaries;
    for (Bytes& e : elements) {
        binaries.push_back({static_cast<ULONG>(e.size()), e.empty() ? nullptr : e.data()});
    }
    const SBinaryArray array{static_cast<ULONG>(binaries.size()), binaries.data()};

    const std::int64_t before = mapi::test::LiveBlockCount();
    void* parent = nullptr;
    if (withParent) {
        Check(MAPIAllocateBuffer(8, &parent) == S_OK);
    }
    SRestriction* restriction = nullptr;
    const HRESULT hr = RestrictionFromPropArray(&array, &restriction, parent);
    if (hr == S_OK) {
        Walk(restriction, 0);
        StringStream text;
        WriteRestrictionText(text, restriction, nullptr);
        Check(!text.Text().empty());
        if (mapi::table::CheckRestriction(restriction) == S_OK) {
            SPropValue row[2] = {};
            row[0].ulPropTag = 0x60010003;
            row[0].Value.l = 7;
            row[1].ulPropTag = 0x0037001F;
            row[1].Value.lpszW = const_cast<LPWSTR>(u"subject");
            mapi::table::Matches(restriction, row, 2);
        }
    } else {
        Check(restriction == nullptr);
    }
    if (withParent) {
        MAPIFreeBuffer(parent);
    } else if (hr == S_OK) {
        MAPIFreeBuffer(restriction);
    }
    Check(mapi::test::LiveBlockCount() == before);
    return 0;
}
