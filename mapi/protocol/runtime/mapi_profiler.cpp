/*
 * Keeps one profiler pointer per thread, so installing a profiler affects the calling thread
 * alone. The setter returns the pointer it replaced, which lets a caller put it back afterwards.
 */
#include "mapi/protocol/runtime/mapi_profiler.h"

#include <utility>

namespace sorvan {
namespace {

thread_local MapiProfiler* t_profiler = nullptr;

}  // namespace

int MapiProfiler::Enter(int code) {
    return 0;
}

int MapiProfiler::Leave(std::int64_t value) {
    return 0;
}

MapiProfiler& GetThreadMapiProfiler() {
    // Stateless, so one object serves every thread.
    static MapiProfiler idle;
    return t_profiler != nullptr ? *t_profiler : idle;
}

MapiProfiler* SetThreadMapiProfiler(MapiProfiler* profiler) {
    return std::exchange(t_profiler, profiler);
}

}  // namespace sorvan
