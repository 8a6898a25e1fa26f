// A test main for tests that need the thread system: the runner's thread becomes the main
// thread, as the program's start-up thread does.
#include <gtest/gtest.h>

#include "lib/base/thread/thread.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    sorvan::InitThreadSystem();
    const int result = RUN_ALL_TESTS();
    sorvan::Thread::WaitForThreads(0, 5000);
    sorvan::ShutdownThreadSystem();
    return result;
}
