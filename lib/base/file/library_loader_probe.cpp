// A library for the loader's tests, built in three forms (lib/base/CMakeLists.txt): with entry
// points whose set-up succeeds, with a set-up that refuses, and without entry points.
//   PROBE_INIT_RESULT  what lib_init returns; without it there are no entry points
//   PROBE_FINI_RESULT  what lib_fini returns, plus the number of set-ups it saw
namespace {

int g_initCalls = 0;

}  // namespace

extern "C" {

#ifdef PROBE_INIT_RESULT
__attribute__((visibility("default"))) int lib_init() {
    ++g_initCalls;
    return PROBE_INIT_RESULT;
}

__attribute__((visibility("default"))) int lib_fini() {
    return PROBE_FINI_RESULT + g_initCalls;
}
#endif

__attribute__((visibility("default"))) int probe_init_calls() {
    return g_initCalls;
}

__attribute__((visibility("default"))) int probe_answer() {
    return 42;
}

}  // extern "C"
