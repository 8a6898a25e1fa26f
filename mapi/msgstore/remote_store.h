// Opening a side's server store over a new connection, and the registration of that step in the
// profile context's table of services (ProfileServices::openRemoteStore), which the store
// provider's start-up makes.
#pragma once

#include "mapi/protocol/runtime/connection_settings.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/provider_interfaces.h"

namespace sorvan {

// Connects a new back end (logon and session start fill the context's identifiers), reads the
// store folder's properties, builds the side's CMsgStore, starts its watcher when it has one and
// subscribes it on the IPC key. S_OK with *store holding one reference; otherwise the failing
// step's result, *store null and nothing left behind (the back end released, the store too).
// E_INVALIDARG without an output.
[[nodiscard]] HRESULT OpenRemoteStore(ProfileContext& context, const ConnectionSettings& settings,
                                      LPMAPISUP support, LPSPropValue serviceProps, bool spoolerSide,
                                      IMsgStore** store);

// Sets ProfileServices::openRemoteStore to OpenRemoteStore, and the connection checker's hooks on
// server stores (interruptConnection, dropNotificationListener), keeping the table's other entries.
void RegisterStoreServices();

}  // namespace sorvan
