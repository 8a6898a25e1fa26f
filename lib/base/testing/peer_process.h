// Test support: a peer program run as a child of the test, with bounded reads of its output. The
// platform layer's test launchers use the same class; foundation tests know it by this name.
#pragma once

#include "platform/win32/testing/peer_process.h"

namespace sorvan::testing {

using PeerProcess = win32::test::PeerProcess;

}  // namespace sorvan::testing
