// Hooks that let tests provoke what the platform rarely does, and see what the stand-in counts.
#pragma once

#include "platform/win32/types.h"

namespace ui::test {

// The next CoInitialize, on whichever thread, fails with `failure` (a negative HRESULT).
void FailNextCoInitialize(HRESULT failure);

// How many successful CoInitialize calls are not yet undone, over all threads.
int ComInitializations();

}  // namespace ui::test
