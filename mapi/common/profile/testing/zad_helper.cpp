/*
 * Plays back a prepared answer and records the request, all through one mutex-guarded State shared
 * by the three exports. A test sets the answer, the code under test calls AutodiscoveryServerEx,
 * and the test then reads back the request and the call count. The answer is not used up: it
 * serves every call until it is set again, and setting it does not reset the count.
 */
#include "mapi/common/profile/testing/zad_helper.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

namespace {

constexpr std::size_t kRequestSize = 2048;
// 4248 - 2048 = 2200 bytes, so a caller's buffer must be at least 4248 bytes long.
constexpr std::size_t kOutputSize = 4248 - kRequestSize;

struct State {
    std::mutex lock;
    int result = -1;
    std::array<unsigned char, kOutputSize> outputs{};
    std::array<unsigned char, kRequestSize> request{};
    int calls = 0;
};

State& Shared() {
    static State state;
    return state;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int AutodiscoveryServerEx(void* buffer) {
    State& state = Shared();
    std::lock_guard guard(state.lock);
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::memcpy(state.request.data(), bytes, kRequestSize);
    std::memcpy(bytes + kRequestSize, state.outputs.data(), kOutputSize);
    ++state.calls;
    return state.result;
}

extern "C" __attribute__((visibility("default"))) void ZadTestSetNext(int result, const unsigned char* outputs,
                                                                      std::size_t size) {
    State& state = Shared();
    std::lock_guard guard(state.lock);
    state.result = result;
    // Clears the previous answer first: after 10 new bytes the other 2190 are zero, and a null
    // `outputs` leaves them all zero.
    state.outputs.fill(0);
    if (outputs != nullptr) {
        std::memcpy(state.outputs.data(), outputs, std::min(size, kOutputSize));
    }
}

extern "C" __attribute__((visibility("default"))) int ZadTestLastRequest(unsigned char* request) {
    State& state = Shared();
    std::lock_guard guard(state.lock);
    std::memcpy(request, state.request.data(), kRequestSize);
    return state.calls;
}
