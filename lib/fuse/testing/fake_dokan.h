// What the stand-in file-system library (fake_dokan.cpp) records, for the tests that load it.
#pragma once

#include <atomic>
#include <string>

#include "platform/win32/types.h"

struct FakeDokanState {
    // DokanMain's last arguments (the version's options and operations records).
    void* options = nullptr;
    void* operations = nullptr;
    std::atomic<int> mainCalls{0};
    std::atomic<bool> running{false};
    // With resultAtOnce DokanMain returns `result` without waiting; otherwise it returns it after
    // an unmount.
    bool resultAtOnce = false;
    int result = 0;
    std::atomic<int> unmountCalls{0};
    std::atomic<int> removeCalls{0};
    WCHAR unmountLetter = 0;
    std::u16string removedMountPoint;
};

// The library's state (exported as "FakeDokan").
using FakeDokanStateFunction = FakeDokanState* (*)();
