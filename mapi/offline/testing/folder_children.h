// Test support: a folder's direct children read through its hierarchy table (name, type, entry
// ID), a child found by name, and a folder opened by its entry ID, on either side's store.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "mapi/values/text_conversion.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan::testing {

struct ChildFolder {
    std::u16string name;
    ULONG type = 0;
    std::vector<BYTE> id;
};

// The direct children of a folder (none when its table cannot be read); an 8-bit name is widened.
inline std::vector<ChildFolder> ChildFoldersOf(IMAPIFolder* folder) {
    std::vector<ChildFolder> out;
    IMAPITable* table = nullptr;
    if (folder->GetHierarchyTable(MAPI_UNICODE, &table) != S_OK) {
        return out;
    }
    SizedSPropTagArray<3> columns = {3, {PR_DISPLAY_NAME_W, PR_FOLDER_TYPE, PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    if (table->SetColumns(columns.AsTagArray(), 0) == S_OK && table->QueryRows(100000, 0, &rows) == S_OK) {
        for (ULONG r = 0; r < rows->cRows; ++r) {
            const SPropValue* v = rows->aRow[r].lpProps;
            ChildFolder child;
            (void)StringValueToWide(v[0], &child.name);  // an error value leaves it empty
            child.type = v[1].ulPropTag == PR_FOLDER_TYPE ? v[1].Value.ul : 0;
            if (v[2].ulPropTag == PR_ENTRYID) {
                child.id.assign(v[2].Value.bin.lpb, v[2].Value.bin.lpb + v[2].Value.bin.cb);
            }
            out.push_back(std::move(child));
        }
        FreeProws(rows);
    }
    table->Release();
    return out;
}

// The entry ID of the first child named `name`; empty when there is none.
inline std::vector<BYTE> ChildIdNamed(IMAPIFolder* folder, const std::u16string& name) {
    const std::vector<ChildFolder> children = ChildFoldersOf(folder);
    const auto it =
        std::find_if(children.begin(), children.end(), [&](const ChildFolder& c) { return c.name == name; });
    return it != children.end() ? it->id : std::vector<BYTE>{};
}

inline HRESULT OpenFolderById(IMsgStore* store, const std::vector<BYTE>& id, ULONG flags,
                              IMAPIFolder** folder) {
    ULONG type = 0;
    return store->OpenEntry(static_cast<ULONG>(id.size()),
                            reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr, flags, &type,
                            reinterpret_cast<LPUNKNOWN*>(folder));
}

}  // namespace sorvan::testing
