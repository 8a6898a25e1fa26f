// Initialising the component library on a thread. There is no component library here: the calls
// only keep count, so that each successful CoInitialize is matched by a CoUninitialize, and a test
// can make one fail (test_hooks.h).
#pragma once

#include "platform/win32/types.h"

// 0 (S_OK) the first time on the calling thread, 1 (S_FALSE) when it is already initialised
// (each success needs its CoUninitialize), or the failure a test asked for. `reserved` must be
// null (E_INVALIDARG otherwise).
HRESULT CoInitialize(LPVOID reserved);
// Undoes one successful CoInitialize of the calling thread; nothing when there is none.
void CoUninitialize();
