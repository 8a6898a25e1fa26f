/*
 * Draws one unsigned int from getrandom, unless FailNextRandS has left failures for the calling
 * thread to use up first.
 */
#include "platform/win32/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

namespace {

thread_local int failuresPending = 0;

}  // namespace

int rand_s(unsigned int* randomValue) {
    if (randomValue == nullptr) {
        return EINVAL;
    }
    *randomValue = 0;
    if (failuresPending > 0) {
        --failuresPending;
        return EIO;
    }
    unsigned int value = 0;
    std::size_t filled = 0;
    // getrandom may be interrupted or give fewer bytes than asked: after 3 of 4, the loop draws
    // the last. The caller's value stays 0 until all are there.
    while (filled < sizeof value) {
        const ssize_t got = getrandom(reinterpret_cast<char*>(&value) + filled, sizeof value - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno != 0 ? errno : EIO;
        }
        filled += static_cast<std::size_t>(got);
    }
    *randomValue = value;
    return 0;
}

namespace win32::test {

void FailNextRandS(int count) {
    failuresPending = count;
}

}  // namespace win32::test
