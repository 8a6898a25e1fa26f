// RestoreRecipientTable over stored rows built from the input by structure: row elements made of
// value elements (raw bytes with their tag, or real values serialised so their CRCs hold), or raw
// row elements. The restored table is read back whole; every block is freed after each call, so
// the live-block count must come back to where it was.
//
// The same stored rows brought into a message's recipient table that its header filled with one
// To row and one blind copy (RestoreStoredRecipients): a stored set of only blind copies replaces
// just the blind copy, a set of more than kStoredRowsLimit rows of other kinds leaves the table
// as it was, any other set replaces the table; and the rows are numbered 0 to n-1 afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "mapi/common/backend/server_back_end.h"
#include "mapi/values/prop_value.h"
#include "mapi/values/stored_rows.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace {

using namespace sorvan;
using Bytes = std::vector<BYTE>;

using fuzz::Check;
using fuzz::Input;

Bytes Serialized(const SPropValue& value, bool withTag) {
    const std::int32_t size = PropValue::SerializedSize(&value, withTag);
    if (size <= 0) {
        return {};
    }
    Bytes out(static_cast<std::size_t>(size));
    PropValue::Serialize(&value, out.data(), static_cast<ULONG>(size), withTag);
    return out;
}

// One value element: a real value serialised with its tag, or raw bytes.
Bytes ValueElement(Input& in) {
    static const ULONG kTags[] = {PR_ROWID,   PR_DISPLAY_NAME_W, PR_RECIPIENT_TYPE, PR_ENTRYID,
                                  0x6001101F, 0x60020040,        0x6003000A,        0x6004000D};
    const BYTE shape = in.Byte();
    const ULONG tag = kTags[shape % 8];
    if ((shape & 0x80) != 0) {
        Bytes raw(4);
        std::memcpy(raw.data(), &tag, 4);
        const Bytes body = in.Take(in.Byte());
        raw.insert(raw.end(), body.begin(), body.end());
        return raw;
    }
    PropValue value(tag);
    const Bytes body = in.Take(in.Byte());
    if (PropValue::Deserialize(body.data(), static_cast<ULONG>(body.size()), &value, false) != 0) {
        // Numbers need only their bytes; a short input still makes a row id.
        value.ulPropTag = PR_ROWID;
        value.Value.l = shape;
    }
    return Serialized(value, true);
}

// What a table holds: its rows, how many are blind copies, and whether their PR_ROWID values
// are 0 to n-1.
struct RowsSeen {
    ULONG count = 0;
    ULONG blind = 0;
    bool numbered = true;
};

RowsSeen ReadRows(ITableData* table) {
    RowsSeen seen;
    IMAPITable* view = nullptr;
    Check(table->HrGetView(nullptr, nullptr, 0, &view) == S_OK);
    LPSRowSet read = nullptr;
    Check(HrQueryAllRows(view, nullptr, nullptr, nullptr, 0, &read) == S_OK);
    std::vector<bool> ids(read->cRows, false);
    seen.count = read->cRows;
    for (ULONG r = 0; r < read->cRows; ++r) {
        const SRow& row = read->aRow[r];
        bool hasId = false;
        bool typed = false;
        for (ULONG v = 0; v < row.cValues; ++v) {
            const SPropValue& value = row.lpProps[v];
            // A row's first type decides.
            if (value.ulPropTag == PR_RECIPIENT_TYPE && !typed) {
                typed = true;
                seen.blind += static_cast<ULONG>(value.Value.l) == MAPI_BCC ? 1 : 0;
            }
            if (value.ulPropTag == PR_ROWID) {
                hasId = true;
                const auto id = static_cast<ULONG>(value.Value.l);
                seen.numbered = seen.numbered && id < ids.size() && !ids[id];
                if (id < ids.size()) {
                    ids[id] = true;
                }
            }
        }
        seen.numbered = seen.numbered && hasId;
    }
    FreeProws(read);
    view->Release();
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    std::vector<Bytes> rows;
    while (!in.Empty() && rows.size() < 64) {
        const BYTE op = in.Byte();
        if ((op & 3) == 0) {
            rows.push_back(in.Take(in.Byte()));  // a raw row element
            continue;
        }
        std::vector<Bytes> values;
        for (int n = op % 7; n > 0; --n) {
            values.push_back(ValueElement(in));
        }
        std::vector<SBinary> binaries;
        for (Bytes& v : values) {
            if (!v.empty()) {
                binaries.push_back({static_cast<ULONG>(v.size()), v.data()});
            }
        }
        SPropValue inner{};
        inner.ulPropTag = PR_RECIPIENTS_DATA;
        inner.Value.MVbin = {static_cast<ULONG>(binaries.size()), binaries.data()};
        rows.push_back(Serialized(inner, false));
    }
    std::vector<SBinary> elements;
    for (Bytes& r : rows) {
        elements.push_back({static_cast<ULONG>(r.size()), r.empty() ? nullptr : r.data()});
    }
    SPropValue stored{};
    stored.ulPropTag = PR_RECIPIENTS_DATA;
    stored.Value.MVbin = {static_cast<ULONG>(elements.size()), elements.data()};

    const std::int64_t before = mapi::test::LiveBlockCount();
    ITableData* table = nullptr;
    Check(CreateTable(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr, TBLTYPE_DYNAMIC,
                      PR_ROWID, nullptr, &table) == S_OK);
    // Hostile rows may be refused: what is checked is that the table reads back and nothing leaks.
    const HRESULT restored = RestoreRecipientTable(&stored, table);
    RowsSeen saved = ReadRows(table);
    // And into a message's table as its header filled it.
    ITableData* message = nullptr;
    Check(CreateTable(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr, TBLTYPE_DYNAMIC,
                      PR_ROWID, nullptr, &message) == S_OK);
    for (LONG k = 0; k < 2; ++k) {
        SPropValue values[2] = {};
        values[0].ulPropTag = PR_ROWID;
        values[0].Value.l = k;
        values[1].ulPropTag = PR_RECIPIENT_TYPE;
        values[1].Value.l = k == 0 ? MAPI_TO : MAPI_BCC;
        SRow row{0, 2, values};
        Check(message->HrModifyRow(&row) == S_OK);
    }
    if (RestoreStoredRecipients(stored, message) == S_OK && SUCCEEDED(restored)) {
        const RowsSeen after = ReadRows(message);
        const bool onlyBlind = saved.count > 0 && saved.blind == saved.count;
        const ULONG expected = onlyBlind ? 1 + saved.count : saved.count > kStoredRowsLimit ? 2 : saved.count;
        Check(after.count == expected && after.numbered);
    }
    message->Release();
    // And back into the stored form.
    PropValue again;
    (void)SerializeRecipientTable(table, PR_RECIPIENTS_DATA, &again);
    table->Release();
    Check(mapi::test::LiveBlockCount() == before);
    return 0;
}
