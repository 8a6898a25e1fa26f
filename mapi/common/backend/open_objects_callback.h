// The receiver of objects opened in one round trip (OpenAllFolders, OpenObjects): the store
// implements it and builds a folder or message object of each.
#pragma once

#include <cstdint>
#include <memory>

#include "mapi/protocol/reply/body_structure_part.h"
#include "mapi/values/prop_value_list.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

class CTableData;

class OpenObjectsCallback {
public:
    virtual ~OpenObjectsCallback() = default;
    // One object: its properties, MAPI access bits, owner, folder, message UID (-1 for a folder),
    // the message's recipient table (a reference handed over; may be null) and body structure
    // (may be null). All of it now belongs to the callback.
    virtual void OpenObject(std::unique_ptr<PropValueList> list, ULONG access, ULONG owner, ULONG folder,
                            ULONG uid, CTableData* recipients, std::unique_ptr<BodyStructurePart> tree) = 0;
    // Before a rerun: every object delivered so far is dropped.
    virtual void Reset() = 0;
};

}  // namespace sorvan
