// Shared by this library's sources, not part of its interface: waits that mix an event with
// descriptors (poll) register an eventfd that every SetEvent writes to.
#pragma once

#include "platform/win32/types.h"

namespace win32 {

// 1 when the event is signalled now, 0 when not (the fd hears of the next SetEvent), -1 (last
// error set) when `event` is not an event. Every successful watch is ended by UnwatchEvent.
int WatchEvent(HANDLE event, int fd);
void UnwatchEvent(HANDLE event, int fd);

}  // namespace win32
