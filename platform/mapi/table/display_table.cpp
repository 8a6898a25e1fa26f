/*
 * Turns a provider's dialog pages into a MAPI table with one row for each control.
 * BuildDisplayTable checks its arguments, creates table data indexed by PR_ROWID, has FillRows add
 * the rows and then takes a view for the caller. ShapeOf is the shared key to the control types:
 * it gives the structure's size and the fields that refer to texts, from which ControlStructure
 * builds a self-contained block with offsets in place of pointers. CheckPages has to succeed
 * before FillRows, which uses the pages' pointers and control types without looking at them again.
 */
#include "platform/mapi/table/display_table.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "platform/mapi/mapi_errors.h"

namespace {

// Where a text comes from: kLabel from the instance's string table, kFilter from the control's
// lpszFilter, kComponent from the page's lpszComponent.
enum class Text { kLabel, kFilter, kComponent };

struct TextSlot {
    std::size_t offset;  // of the ulbLpsz... field in the structure
    Text text;
};

// A control type's structure: its size and where it refers to texts.
struct ControlShape {
    std::size_t size;
    std::vector<TextSlot> texts;
};

// False for an unknown type, with *shape left as it was. CheckPages turns that into an error, so a
// new control type needs its case here before any table can hold it.
bool ShapeOf(ULONG type, ControlShape* shape) {
    switch (type) {
        case DTCT_LABEL:
            *shape = {sizeof(DTBLLABEL), {{offsetof(DTBLLABEL, ulbLpszLabelName), Text::kLabel}}};
            return true;
        case DTCT_EDIT:
            *shape = {sizeof(DTBLEDIT), {{offsetof(DTBLEDIT, ulbLpszCharsAllowed), Text::kFilter}}};
            return true;
        // No text slots: the block in the row is then a plain copy of the provider's structure.
        case DTCT_LBX:
            *shape = {sizeof(DTBLLBX), {}};
            return true;
        case DTCT_COMBOBOX:
            *shape = {sizeof(DTBLCOMBOBOX), {{offsetof(DTBLCOMBOBOX, ulbLpszCharsAllowed), Text::kFilter}}};
            return true;
        case DTCT_DDLBX:
            *shape = {sizeof(DTBLDDLBX), {}};
            return true;
        case DTCT_CHECKBOX:
            *shape = {sizeof(DTBLCHECKBOX), {{offsetof(DTBLCHECKBOX, ulbLpszLabel), Text::kLabel}}};
            return true;
        case DTCT_GROUPBOX:
            *shape = {sizeof(DTBLGROUPBOX), {{offsetof(DTBLGROUPBOX, ulbLpszLabel), Text::kLabel}}};
            return true;
        case DTCT_BUTTON:
            *shape = {sizeof(DTBLBUTTON), {{offsetof(DTBLBUTTON, ulbLpszLabel), Text::kLabel}}};
            return true;
        // The one type with two texts. They are appended in the order listed here, the label
        // before the component.
        case DTCT_PAGE:
            *shape = {sizeof(DTBLPAGE),
                      {{offsetof(DTBLPAGE, ulbLpszLabel), Text::kLabel},
                       {offsetof(DTBLPAGE, ulbLpszComponent), Text::kComponent}}};
            return true;
        case DTCT_RADIOBUTTON:
            *shape = {sizeof(DTBLRADIOBUTTON), {{offsetof(DTBLRADIOBUTTON, ulbLpszLabel), Text::kLabel}}};
            return true;
        case DTCT_MVLISTBOX:
            *shape = {sizeof(DTBLMVLISTBOX), {}};
            return true;
        case DTCT_MVDDLBX:
            *shape = {sizeof(DTBLMVDDLBX), {}};
            return true;
        default:
            return false;
    }
}

// A provider's text with its terminator, in the call's width; null gives none.
std::vector<BYTE> TextBytes(LPTSTR text, bool unicode) {
    // Null and "" differ: null gives no bytes and later an offset of 0, while "" still gives its
    // terminator and so a real offset.
    if (text == nullptr) {
        return {};
    }
    if (unicode) {
        const auto* wide = reinterpret_cast<const char16_t*>(text);
        // Counted in characters with the NUL and turned into bytes below: a two-letter text gives
        // 3 characters, 6 bytes.
        const std::size_t length = std::char_traits<char16_t>::length(wide) + 1;
        const auto* bytes = reinterpret_cast<const BYTE*>(wide);
        return {bytes, bytes + length * sizeof(char16_t)};
    }
    const auto* bytes = reinterpret_cast<const BYTE*>(text);
    return {bytes, bytes + std::strlen(text) + 1};
}

// String `id` of the instance's string table with its terminator, in the call's width; none
// when the instance has no such string.
std::vector<BYTE> LabelBytes(HINSTANCE instance, UINT id, bool unicode) {
    if (unicode) {
        // LoadString cuts a longer string to fit and still ends it with a NUL, so at most 1023
        // characters of a label arrive.
        WCHAR buffer[1024] = {};
        if (LoadStringW(instance, id, buffer, static_cast<int>(std::size(buffer))) <= 0) {
            return {};
        }
        return TextBytes(reinterpret_cast<LPTSTR>(buffer), true);
    }
    char buffer[1024] = {};
    if (LoadStringA(instance, id, buffer, static_cast<int>(sizeof buffer)) <= 0) {
        return {};
    }
    return TextBytes(buffer, false);
}

// MAKEINTRESOURCE numbers live in the pointer's low 16 bits with nothing above them.
bool IntegerResource(LPTSTR name, UINT* id) {
    const auto value = reinterpret_cast<std::uintptr_t>(name);
    // 101 passes as a number; null and 0x10000 or above do not, the latter being taken for a
    // pointer to a name.
    if (value == 0 || (value >> 16) != 0) {
        return false;
    }
    *id = static_cast<UINT>(value);
    return true;
}

// PR_CONTROL_STRUCTURE of one control: its structure, then the texts it refers to.
std::vector<BYTE> ControlStructure(const DTPAGE& page, const DTCTL& control, const ControlShape& shape,
                                   HINSTANCE instance, bool unicode) {
    const auto* start = static_cast<const BYTE*>(control.ctl.lpv);
    // Reads exactly shape.size bytes at the provider's pointer, so ulCtlType must match the
    // structure behind it. The offsets go into this copy and leave the provider's own structure
    // unchanged.
    std::vector<BYTE> bytes(start, start + shape.size);
    for (const TextSlot& slot : shape.texts) {
        std::vector<BYTE> text;
        UINT pageId = 0;
        switch (slot.text) {
            case Text::kFilter:
                text = TextBytes(control.lpszFilter, unicode);
                break;
            case Text::kComponent:
                text = TextBytes(page.lpszComponent, unicode);
                break;
            case Text::kLabel:
                // A page's label is looked up under its resource number, other controls' under
                // their item id. A page whose resource is given by name gets no label.
                if (control.ulCtlType != DTCT_PAGE) {
                    text = LabelBytes(instance, control.ulItemID, unicode);
                } else if (IntegerResource(page.lpszResourceName, &pageId)) {
                    text = LabelBytes(instance, pageId, unicode);
                }
                break;
        }
        // Taken before the text is appended, so it is where the text will start, counted from the
        // start of the block. With a 16-byte structure, a narrow label "Home" starts at 16 and,
        // being 5 bytes long, puts the component at 21. 0 means no text, and can't be mistaken for
        // one since the structure itself begins there.
        const ULONG offset = text.empty() ? 0 : static_cast<ULONG>(bytes.size());
        // Copied bytewise, as the vector's bytes need not be aligned for a ULONG. The address is
        // taken anew for each slot because the insert below may move the block.
        std::memcpy(bytes.data() + slot.offset, &offset, sizeof offset);
        bytes.insert(bytes.end(), text.begin(), text.end());
    }
    return bytes;
}

HRESULT CheckPages(UINT cPages, const DTPAGE* pages) {
    // No pages at all is allowed, even with a null pointer, and leads to an empty table; in the
    // same way a page may have no controls.
    if (cPages != 0 && pages == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    for (UINT p = 0; p < cPages; ++p) {
        if (pages[p].cctl != 0 && pages[p].lpctl == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        for (ULONG c = 0; c < pages[p].cctl; ++c) {
            ControlShape shape;
            // A null notification pointer is refused only when its byte count is not 0.
            if (!ShapeOf(pages[p].lpctl[c].ulCtlType, &shape) || pages[p].lpctl[c].ctl.lpv == nullptr ||
                (pages[p].lpctl[c].cbNotif != 0 && pages[p].lpctl[c].lpbNotif == nullptr)) {
                return MAPI_E_INVALID_PARAMETER;
            }
        }
    }
    return S_OK;
}

HRESULT FillRows(LPTABLEDATA data, HINSTANCE instance, UINT cPages, const DTPAGE* pages, bool unicode) {
    // Runs on across the pages: with 3 controls on the first and 2 on the second the ids are 0 to
    // 4. Starting again on each page would repeat values of the index column, and HrModifyRow
    // would replace earlier rows.
    ULONG rowId = 0;
    for (UINT p = 0; p < cPages; ++p) {
        for (ULONG c = 0; c < pages[p].cctl; ++c) {
            const DTCTL& control = pages[p].lpctl[c];
            ControlShape shape;
            (void)ShapeOf(control.ulCtlType, &shape);
            // Must live until HrModifyRow returns, since the row only points into it.
            std::vector<BYTE> structure = ControlStructure(pages[p], control, shape, instance, unicode);
            // Zeroed, so columns not set below keep the value 0. The numbers used as indexes
            // follow the order of kDisplayTableColumns and have to change with it.
            SPropValue values[std::size(kDisplayTableColumns)] = {};
            for (std::size_t k = 0; k < std::size(kDisplayTableColumns); ++k) {
                values[k].ulPropTag = kDisplayTableColumns[k];
            }
            values[0].Value.l = static_cast<LONG>(rowId++);
            // PR_XPOS, PR_YPOS, PR_DELTAX, PR_DELTAY: no dialog template to take them from.
            values[5].Value.l = static_cast<LONG>(control.ulCtlType);
            values[6].Value.l = static_cast<LONG>(control.ulCtlFlags);
            values[7].Value.bin = {static_cast<ULONG>(structure.size()), structure.data()};
            values[8].Value.bin = {control.cbNotif, control.lpbNotif};
            SRow row{0, static_cast<ULONG>(std::size(values)), values};
            if (const HRESULT hr = data->HrModifyRow(&row); FAILED(hr)) {
                return hr;
            }
        }
    }
    return S_OK;
}

}  // namespace

HRESULT BuildDisplayTable(LPALLOCATEBUFFER lpAllocateBuffer, LPALLOCATEMORE lpAllocateMore, LPFREEBUFFER lpFreeBuffer,
                          LPMALLOC, HINSTANCE hInstance, UINT cPages, LPDTPAGE lpPage, ULONG ulFlags,
                          LPMAPITABLE* lppTable, LPTABLEDATA* lppTblData) {
    // Cleared before any check, so the caller sees null after every failure.
    if (lppTblData != nullptr) {
        *lppTblData = nullptr;
    }
    if (lppTable == nullptr || lpAllocateBuffer == nullptr || lpAllocateMore == nullptr || lpFreeBuffer == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lppTable = nullptr;
    if ((ulFlags & ~MAPI_UNICODE) != 0) {
        return MAPI_E_UNKNOWN_FLAGS;
    }
    if (const HRESULT hr = CheckPages(cPages, lpPage); FAILED(hr)) {
        return hr;
    }
    SizedSPropTagArray<std::size(kDisplayTableColumns)> columns{};
    columns.cValues = static_cast<ULONG>(std::size(kDisplayTableColumns));
    std::copy(std::begin(kDisplayTableColumns), std::end(kDisplayTableColumns), columns.aulPropTag);
    LPTABLEDATA data = nullptr;
    HRESULT hr = CreateTable(&IID_IMAPITableData, lpAllocateBuffer, lpAllocateMore, lpFreeBuffer, nullptr,
                             TBLTYPE_SNAPSHOT, PR_ROWID, columns.AsTagArray(), &data);
    if (FAILED(hr)) {
        return hr;
    }
    // The vectors in FillRows may throw. Caught here, the exception neither leaves an HRESULT
    // function nor skips the release of the table data.
    try {
        hr = FillRows(data, hInstance, cPages, lpPage, (ulFlags & MAPI_UNICODE) != 0);
    } catch (const std::bad_alloc&) {
        hr = MAPI_E_NOT_ENOUGH_MEMORY;
    }
    LPMAPITABLE view = nullptr;
    if (SUCCEEDED(hr)) {
        // Taken only once the rows are in, with no sort order of its own.
        hr = data->HrGetView(nullptr, nullptr, 0, &view);
    }
    // Failed rows and a failed view both end here, with *lppTable still null and the half-filled
    // table data released.
    if (FAILED(hr)) {
        data->Release();
        return hr;
    }
    *lppTable = view;
    // The creation's reference goes to a caller who asked for the table data; otherwise it is
    // dropped and the view is all the caller gets.
    if (lppTblData != nullptr) {
        *lppTblData = data;
    } else {
        data->Release();
    }
    return S_OK;
}
