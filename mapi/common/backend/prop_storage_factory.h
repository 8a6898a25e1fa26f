// What OpenPropertyStream needs of the object layer, which lies above the back end, for an OLE
// attachment (placeholder kind 2): the object the caller asked for (a property stream or a
// storage, as the caller's object says) made over a stream that holds the part's bytes. The
// object layer gives the back end its implementation (CServerBackEnd::SetPropStorageFactory).
#pragma once

#include "platform/mapi/com.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class PropStorageFactory {
public:
    // `asked` is the caller's object (not released here); `content` is rewound and lives on a
    // temporary file that goes with its last reference (the made object adds its own). On
    // success *made holds one reference; on failure it is left null.
    [[nodiscard]] virtual HRESULT CreateOver(IUnknown* asked, IStream* content, IUnknown** made) = 0;

protected:
    ~PropStorageFactory() = default;
};

}  // namespace sorvan
