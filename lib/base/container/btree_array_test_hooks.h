// A hook that lets tests make BTreeArray's node allocation fail, to check that the array is
// left as it was. It belongs to the thread that sets it.
#pragma once

namespace sorvan::testing {

// The calling thread's next `successes` node allocations succeed and the one after throws
// std::bad_alloc, which disarms the hook. A negative count disarms it at once.
void FailNodeAllocationAfter(int successes);

}  // namespace sorvan::testing
