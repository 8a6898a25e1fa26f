// The table data objects of the server store. Every table except a folder's normal contents table
// (hierarchy, associated contents, attachments, recipients, receive folders, outgoing queue) is a
// MAPI table data object (CreateTable) behind a CTableData, whose views are MAPI's own; the
// contents table's server-backed table data shares their base.
//
// Threading: a table data object has its own recursive lock, taken after the back end's mutex.
#pragma once

#include <atomic>

#include "lib/base/sync/recursive_mutex.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_types.h"
#include "platform/mapi/table/table_data.h"

namespace sorvan {

// The single-valued string `value` in the other form (PT_STRING8 to PT_UNICODE when `toUnicode`,
// else the reverse) in code page 20127, its text a MAPI allocation chained to `root`, written to
// *out under the same identifier. The conversion's or the allocation's failure.
[[nodiscard]] HRESULT ConvertTableString(const SPropValue& value, bool toUnicode, void* root, SPropValue* out);

// What both kinds of table data share: the character set of their string columns, and a row
// stored after its strings were converted to it.
class TableDataBase : public ITableData {
public:
    // A copy of `row` whose single-valued strings are converted to the table's set (narrow to
    // Unicode for a MAPI_UNICODE table, Unicode to narrow otherwise, both in code page 20127;
    // multi-valued strings and other values unchanged), stored with HrModifyRow. The caller's row
    // is left as it was. A failed conversion or allocation is returned and nothing is stored.
    [[nodiscard]] HRESULT ModifyRowConverted(const SRow& row);
    bool Unicode() const { return (flags_ & MAPI_UNICODE) != 0; }
    // IUnknown and IID_IMAPITableData answer with the object itself, a reference added.
    [[nodiscard]] HRESULT QueryInterface(REFIID iid, void** object) override;

protected:
    explicit TableDataBase(ULONG flags) : flags_(flags & MAPI_UNICODE) {}
    virtual ~TableDataBase() = default;

private:
    ULONG flags_;
};

class CTableData final : public TableDataBase {
public:
    // Takes over the caller's reference to `inner`.
    CTableData(ITableData* inner, ULONG flags);

    ULONG AddRef() override;
    // The last reference releases the inner table and the object.
    ULONG Release() override;

    // The inner table's, unchanged.
    [[nodiscard]] HRESULT HrGetView(LPSSortOrderSet order, CALLERRELEASE* release, ULONG_PTR data,
                                    LPMAPITABLE* view) override;
    [[nodiscard]] HRESULT HrModifyRow(LPSRow row) override;
    [[nodiscard]] HRESULT HrDeleteRow(LPSPropValue index) override;
    [[nodiscard]] HRESULT HrQueryRow(LPSPropValue index, LPSRow* row, ULONG* position) override;
    [[nodiscard]] HRESULT HrEnumRow(ULONG position, LPSRow* row) override;
    [[nodiscard]] HRESULT HrNotify(ULONG flags, ULONG count, LPSPropValue values) override;
    [[nodiscard]] HRESULT HrInsertRow(ULONG position, LPSRow row) override;
    [[nodiscard]] HRESULT HrModifyRows(ULONG flags, LPSRowSet rows) override;
    [[nodiscard]] HRESULT HrDeleteRows(ULONG flags, LPSRowSet rows, ULONG* deleted) override;

    ITableData* Inner() const { return inner_; }

private:
    ~CTableData() override;

    ITableData* inner_;
    RecursiveMutex lock_{1};
    std::atomic<ULONG> references_{1};
};

// One MAPI table data (CreateTable with `iid`, the routines, `tableType`, `indexColumn` and
// `columns`) behind a new CTableData in *table, with the MAPI_UNICODE bit of `flags`. A folder's
// server-backed contents table (`folder` not null) is not built here: MAPI_E_NO_SUPPORT. The
// failure of CreateTable, or E_OUTOFMEMORY, with nothing made; E_INVALIDARG without an output.
[[nodiscard]] HRESULT CreateTableData(const IID& iid, LPALLOCATEBUFFER allocateBuffer,
                                      LPALLOCATEMORE allocateMore, LPFREEBUFFER freeBuffer, void* folder,
                                      ULONG tableType, ULONG indexColumn, LPSPropTagArray columns,
                                      CTableData** table, ULONG flags);

}  // namespace sorvan
