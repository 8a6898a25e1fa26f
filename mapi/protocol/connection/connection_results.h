// Named result codes of a server connection that failed under a command, as the protocol stub, the
// session's commands and the store's operations report them. Included by sources only: a header
// above it that defined the same names would make them ambiguous.
#pragma once

#include "platform/mapi/com.h"
#include "platform/win32/error.h"

namespace sorvan {

// The connection went while a command was out (the stub is disconnected): whether the server
// acted on the command is unknown.
inline constexpr HRESULT kConnectionLost = HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE);
// A command completed, but bytes it did not read were left on a strict stream.
inline constexpr HRESULT kBytesLeftUnread = HRESULT_FROM_WIN32(ERROR_CONNECTION_INVALID);

}  // namespace sorvan
