/*
 * Turns the rows of a MAPI table into one multi-valued binary property and back. Writing nests two
 * layers: each value is serialised with its tag, the results form a binary list, and that list is
 * serialised without a tag into the element for its row. Restoring undoes the layers in the
 * opposite order and hands each rebuilt row to the target through HrModifyRow. Both directions
 * first read the table through a view, though restoring does so just to learn whether it is empty.
 * Views and row sets sit in smart pointers, so early returns release them.
 */
#include "mapi/values/stored_rows.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "mapi/values/exception_result.h"
#include "mapi/values/prop_value_list.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

struct TableReleaser {
    void operator()(IMAPITable* view) const { view->Release(); }
};
using ViewHolder = std::unique_ptr<IMAPITable, TableReleaser>;

// FreeProws frees the property array of each row along with the set, so pointers into the rows die
// with the holder.
struct RowsFreer {
    void operator()(SRowSet* rows) const { FreeProws(rows); }
};
using RowsHolder = std::unique_ptr<SRowSet, RowsFreer>;

// Every row of the view in all its columns that passes `restriction` (null: every row).
[[nodiscard]] HRESULT ReadRows(IMAPITable* view, LPSRestriction restriction, RowsHolder* rows) {
    // Starts null so that a query failing without setting it leaves the holder empty. The reset
    // also frees a set kept from an earlier read.
    LPSRowSet read = nullptr;
    const HRESULT hr = HrQueryAllRows(view, nullptr, restriction, nullptr, 0, &read);
    rows->reset(read);
    return hr;
}

// A view of the table in table-data order, and every row of it.
[[nodiscard]] HRESULT ReadTable(ITableData* table, ViewHolder* view, RowsHolder* rows) {
    IMAPITable* opened = nullptr;
    const HRESULT hr = table->HrGetView(nullptr, nullptr, 0, &opened);
    if (FAILED(hr)) {
        return hr;
    }
    // Owned before the rows are read, so the view is released even if that read fails, and the
    // caller can query it again with a restriction.
    view->reset(opened);
    return ReadRows(opened, nullptr, rows);
}

// The serialised form of `value`, in a malloc block; false when it has none.
bool SerializeToBlock(const SPropValue* value, bool withTag, SBinary* out) {
    const std::int32_t size = PropValue::SerializedSize(value, withTag);
    if (size <= 0) {
        return false;
    }
    auto* bytes = static_cast<BYTE*>(std::malloc(static_cast<std::size_t>(size)));
    if (bytes == nullptr) {
        return false;
    }
    // Success means getting the value's own tag back, even when the tag is not written; on any
    // other result the block is discarded.
    if (PropValue::Serialize(value, bytes, static_cast<ULONG>(size), withTag) != value->ulPropTag) {
        std::free(bytes);
        return false;
    }
    *out = {static_cast<ULONG>(size), bytes};
    return true;
}

// One row element: the serialised values in a PT_MV_BINARY serialised without its tag. A value
// the form cannot carry is left out, since an empty element would make the whole row
// unwritable and lose its other values. An empty element when the row itself cannot be written.
SBinary RowElement(const SRow& row, ULONG tag) {
    std::vector<SBinary> values;
    for (ULONG i = 0; i < row.cValues; ++i) {
        SBinary element{};
        if (SerializeToBlock(&row.lpProps[i], true, &element)) {
            values.push_back(element);
        }
    }
    SPropValue inner{};
    inner.ulPropTag = CHANGE_PROP_TYPE(tag, PT_MV_BINARY);
    inner.Value.MVbin.cValues = static_cast<ULONG>(values.size());
    inner.Value.MVbin.lpbin = values.data();
    SBinary out{};
    // The inner value only borrows the blocks in the vector, so they can be freed only after this
    // call has written their bytes into the outer block.
    if (values.empty() || !SerializeToBlock(&inner, false, &out)) {
        out = {};
    }
    for (SBinary& element : values) {
        std::free(element.lpb);
    }
    return out;
}

}  // namespace

[[nodiscard]] HRESULT SerializeRecipientTable(ITableData* table, ULONG tag, PropValue* out) {
    if (table == nullptr || out == nullptr || PROP_TYPE(tag) != PT_MV_BINARY) {
        return MAPI_E_INVALID_PARAMETER;
    }
    ViewHolder view;
    RowsHolder rows;
    HRESULT hr = ReadTable(table, &view, &rows);
    if (FAILED(hr)) {
        return hr;
    }
    // A table of 100 rows is stored whole; at 101 the same view is read again for blind copies,
    // and that result replaces the full row set.
    if (rows->cRows > kStoredRowsLimit) {
        SPropValue bcc{};
        bcc.ulPropTag = PR_RECIPIENT_TYPE;
        bcc.Value.l = MAPI_BCC;
        SRestriction property{};
        property.rt = RES_PROPERTY;
        property.res.resProperty = {RELOP_EQ, PR_RECIPIENT_TYPE, &bcc};
        SRestriction both{};
        both.rt = RES_AND;
        both.res.resAnd = {1, &property};
        hr = ReadRows(view.get(), &both, &rows);
        if (FAILED(hr)) {
            return hr;
        }
        // Nothing to store: the caller deletes the property instead of storing whatever its
        // out value held before.
        if (rows == nullptr || rows->cRows == 0) {
            return MAPI_E_NOT_FOUND;
        }
    }
    const ULONG count = rows->cRows;
    // calloc may return null for zero elements, which would look like lack of memory, so an empty
    // table allocates one element and still stores a count of 0.
    auto* elements = static_cast<SBinary*>(std::calloc(count == 0 ? 1 : count, sizeof(SBinary)));
    if (elements == nullptr) {
        return E_OUTOFMEMORY;
    }
    // A row that cannot be written leaves an empty element, so element i still stands for row i.
    for (ULONG i = 0; i < count; ++i) {
        elements[i] = RowElement(rows->aRow[i], tag);
    }
    // The old value is freed only here, after the last step that can fail. From now on the out
    // value holds the array and its blocks.
    PropValue::Free(out);
    out->ulPropTag = tag;
    out->Value.MVbin.cValues = count;
    out->Value.MVbin.lpbin = elements;
    return S_OK;
}

[[nodiscard]] HRESULT RestoreRecipientTable(const SPropValue* stored, ITableData* target) {
    return CatchAndMap("RestoreRecipientTable", [&]() -> HRESULT {
        // A count of 0 with a null array passes this check and restores nothing.
        if (stored == nullptr || target == nullptr || PROP_TYPE(stored->ulPropTag) != PT_MV_BINARY ||
            (stored->Value.MVbin.cValues != 0 && stored->Value.MVbin.lpbin == nullptr)) {
            return MAPI_E_INVALID_PARAMETER;
        }
        {
            // Both holders end with this block, so the view and its rows are released before the
            // target is changed.
            ViewHolder view;
            RowsHolder rows;
            const HRESULT hr = ReadTable(target, &view, &rows);
            if (FAILED(hr)) {
                return hr;
            }
            if (rows != nullptr && rows->cRows != 0) {
                return S_OK;
            }
        }
        for (ULONG r = 0; r < stored->Value.MVbin.cValues; ++r) {
            const SBinary& element = stored->Value.MVbin.lpbin[r];
            if (element.cb == 0 || element.lpb == nullptr) {
                continue;
            }
            // The stored bytes carry no tag, so the type to decode comes from the property's own
            // tag.
            PropValue inner(stored->ulPropTag);
            if (PropValue::Deserialize(element.lpb, element.cb, &inner, false) != 0) {
                continue;
            }
            if (!PropValue::IsValid(&inner)) {
                // As an HRESULT, 1 is a success code that FAILED does not catch; a caller must
                // compare with S_OK to notice a partial restore.
                return 1;
            }
            PropValueList list;
            for (ULONG i = 0; i < inner.Value.MVbin.cValues; ++i) {
                const SBinary& value = inner.Value.MVbin.lpbin[i];
                if (value.cb != 0) {
                    list.SetSerialized(0, value.lpb, value.cb, nullptr);
                }
            }
            const std::int32_t entries = list.Count();
            if (entries <= 0) {
                continue;
            }
            std::vector<SPropValue> values(static_cast<std::size_t>(entries));
            for (std::int32_t i = 0; i < entries; ++i) {
                const SPropValue* value = list.GetAt(i, nullptr);
                if (value == nullptr) {
                    return 1;
                }
                // A shallow copy: pointers inside the value are shared with the list entry, so the
                // list must stay alive until HrModifyRow returns.
                values[static_cast<std::size_t>(i)] = *value;
            }
            SRow row{0, static_cast<ULONG>(entries), values.data()};
            const HRESULT hr = target->HrModifyRow(&row);
            if (FAILED(hr)) {
                return hr;
            }
        }
        return S_OK;
    });
}

}  // namespace sorvan
