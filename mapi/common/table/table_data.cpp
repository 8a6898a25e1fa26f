/*
 * Stores table rows through MAPI's own table data object after bringing their strings to one
 * character set. CreateTableData makes the inner object and gives its reference to a CTableData,
 * whose table methods hand their arguments straight on. ModifyRowConverted, in the shared base,
 * builds a converted copy of the row in one MAPI allocation and stores it through the virtual
 * HrModifyRow, so the derived class decides where it lands. A row passed to HrModifyRow directly
 * skips the conversion.
 */
#include "mapi/common/table/table_data.h"

#include <cstring>
#include <memory>
#include <vector>

#include "mapi/common/common_internal.h"
#include "mapi/values/exception_result.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/mapi_allocation.h"

namespace sorvan {

namespace {

constexpr UINT kTableCodePage = 20127;

}  // namespace

// Converts in two passes: the first only finds the size, the second writes into memory chained to
// `root`, so the text lives until `root` is freed. `out` is written last and stays untouched on
// failure.
HRESULT ConvertTableString(const SPropValue& value, bool toUnicode, void* root, SPropValue* out) {
    ULONG size = 0;
    // With a null buffer the size needed is stored; otherwise the text is written.
    auto convert = [&](void* buffer) {
        return toUnicode
                   ? ConvertToWide(static_cast<LPWSTR>(buffer), &size, value.Value.lpszA, kTableCodePage)
                   : ConvertToMultiByte(static_cast<LPSTR>(buffer), &size, value.Value.lpszW, kTableCodePage);
    };
    HRESULT result = convert(nullptr);
    if (FAILED(result)) {
        return result;
    }
    void* text = nullptr;
    result = MAPIAllocateMore(size, root, &text);
    if (FAILED(result)) {
        return result;
    }
    result = convert(text);
    if (FAILED(result)) {
        return result;
    }
    // Only the type half of the tag changes: 0x3001001E (narrow) becomes 0x3001001F (Unicode).
    out->ulPropTag = CHANGE_PROP_TYPE(value.ulPropTag, toUnicode ? PT_UNICODE : PT_STRING8);
    if (toUnicode) {
        out->Value.lpszW = static_cast<LPWSTR>(text);
    } else {
        out->Value.lpszA = static_cast<LPSTR>(text);
    }
    return S_OK;
}

HRESULT TableDataBase::ModifyRowConverted(const SRow& row) {
    return CatchAndMap("TableDataBase::ModifyRowConverted", [&]() -> HRESULT {
        void* block = nullptr;
        const ULONG count = row.cValues;
        // A row without values still gets room for one, so zero bytes are never asked for.
        HRESULT result =
            MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue)) * (count != 0 ? count : 1), &block);
        if (FAILED(result)) {
            return result;
        }
        // Frees the array and the strings chained to it on each return, so `converted` is valid
        // only during the HrModifyRow call.
        const std::unique_ptr<void, FreeMapiBuffer> held(block);
        auto* values = static_cast<SPropValue*>(block);
        // The form that needs converting is the one the table does not use. Multi-valued strings
        // have other type codes, so they do not match.
        const ULONG from = Unicode() ? PT_STRING8 : PT_UNICODE;
        for (ULONG k = 0; k < count; ++k) {
            // A shallow copy: pointers still lead into the caller's row, and only a converted
            // string gets memory of its own.
            values[k] = row.lpProps[k];
            if (PROP_TYPE(row.lpProps[k].ulPropTag) == from) {
                result = ConvertTableString(row.lpProps[k], Unicode(), block, &values[k]);
                if (FAILED(result)) {
                    return result;
                }
            }
        }
        SRow converted{0, count, values};
        return HrModifyRow(&converted);
    });
}

CTableData::CTableData(ITableData* inner, ULONG flags) : TableDataBase(flags), inner_(inner) {}

CTableData::~CTableData() {
    if (inner_ != nullptr) {
        inner_->Release();
    }
}

// The inner table is not asked, so an interface that only it offers cannot be reached from here.
HRESULT TableDataBase::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_INVALIDARG;
    }
    if (iid == IID_IUnknown || iid == IID_IMAPITableData) {
        AddRef();
        *object = static_cast<ITableData*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CTableData::AddRef() {
    RecursiveMutexGuard held(&lock_);
    return ++references_;
}

ULONG CTableData::Release() {
    ULONG left = 0;
    {
        // The guard must end before the delete below: the mutex is a member, and unlocking it
        // afterwards would touch a destroyed object. `left` is a local for the same reason.
        RecursiveMutexGuard held(&lock_);
        left = --references_;
    }
    if (left == 0) {
        delete this;
    }
    return left;
}

// This and the methods below take no lock of their own; lock_ guards just the reference count.
HRESULT CTableData::HrGetView(LPSSortOrderSet order, CALLERRELEASE* release, ULONG_PTR data,
                              LPMAPITABLE* view) {
    return inner_->HrGetView(order, release, data, view);
}
HRESULT CTableData::HrModifyRow(LPSRow row) {
    return inner_->HrModifyRow(row);
}
HRESULT CTableData::HrDeleteRow(LPSPropValue index) {
    return inner_->HrDeleteRow(index);
}
HRESULT CTableData::HrQueryRow(LPSPropValue index, LPSRow* row, ULONG* position) {
    return inner_->HrQueryRow(index, row, position);
}
HRESULT CTableData::HrEnumRow(ULONG position, LPSRow* row) {
    return inner_->HrEnumRow(position, row);
}
HRESULT CTableData::HrNotify(ULONG flags, ULONG count, LPSPropValue values) {
    return inner_->HrNotify(flags, count, values);
}
HRESULT CTableData::HrInsertRow(ULONG position, LPSRow row) {
    return inner_->HrInsertRow(position, row);
}
HRESULT CTableData::HrModifyRows(ULONG flags, LPSRowSet rows) {
    return inner_->HrModifyRows(flags, rows);
}
HRESULT CTableData::HrDeleteRows(ULONG flags, LPSRowSet rows, ULONG* deleted) {
    return inner_->HrDeleteRows(flags, rows, deleted);
}

HRESULT CreateTableData(const IID& iid, LPALLOCATEBUFFER allocateBuffer, LPALLOCATEMORE allocateMore,
                        LPFREEBUFFER freeBuffer, void* folder, ULONG tableType, ULONG indexColumn,
                        LPSPropTagArray columns, CTableData** table, ULONG flags) {
    if (table == nullptr) {
        return E_INVALIDARG;
    }
    *table = nullptr;
    if (folder != nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    return CatchAndMap("CreateTableData", [&]() -> HRESULT {
        ITableData* inner = nullptr;
        const HRESULT result = CreateTable(&iid, allocateBuffer, allocateMore, freeBuffer, nullptr, tableType,
                                           indexColumn, columns, &inner);
        if (FAILED(result)) {
            return result;
        }
        // The new object starts with one reference, which becomes the caller's. If it cannot be
        // allocated, nothing has taken over `inner`, so it is released here.
        auto* made = new (std::nothrow) CTableData(inner, flags);
        if (made == nullptr) {
            inner->Release();
            return E_OUTOFMEMORY;
        }
        *table = made;
        return S_OK;
    });
}

}  // namespace sorvan
