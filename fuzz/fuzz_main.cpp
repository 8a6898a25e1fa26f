// One program for every fuzz target. build/<tree>/fuzz/<name>_fuzz is a link to it, and the name it
// was started by picks the target: each target's file has its entry points renamed after it
// (fuzz/CMakeLists.txt), and the table of names is generated there.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define SORVAN_FUZZ_TARGET(name)                                                   \
    extern "C" int sorvan_fuzz_##name##_one(const std::uint8_t*, std::size_t);     \
    extern "C" __attribute__((weak)) int sorvan_fuzz_##name##_init(int*, char***); \
    extern "C" __attribute__((weak)) const char* sorvan_fuzz_##name##_lsan();
#include "fuzz_targets.inc"
#undef SORVAN_FUZZ_TARGET

namespace {

struct Target {
    std::string_view name;
    int (*one)(const std::uint8_t*, std::size_t);
    int (*init)(int*, char***);  // null for a target without one
    const char* (*lsan)();       // the leak check's suppressions; null for a target without any
};

const Target kTargets[] = {
#define SORVAN_FUZZ_TARGET(name) \
    {#name, &sorvan_fuzz_##name##_one, &sorvan_fuzz_##name##_init, &sorvan_fuzz_##name##_lsan},
#include "fuzz_targets.inc"
#undef SORVAN_FUZZ_TARGET
};

const Target* g_target = nullptr;

// "<folder>/<name>_fuzz" to "<name>"; anything else to itself.
std::string_view TargetName(std::string_view started_as) {
    const std::size_t slash = started_as.rfind('/');
    if (slash != std::string_view::npos) {
        started_as.remove_prefix(slash + 1);
    }
    constexpr std::string_view kSuffix = "_fuzz";
    if (started_as.size() > kSuffix.size() && started_as.ends_with(kSuffix)) {
        started_as.remove_suffix(kSuffix.size());
    }
    return started_as;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    const std::string_view name = TargetName(*argc > 0 ? (*argv)[0] : "");
    for (const Target& target : kTargets) {
        if (target.name == name) {
            g_target = &target;
        }
    }
    if (g_target == nullptr) {
        std::fprintf(stderr,
                     "fuzz_targets: started as '%.*s', which names no target; start it through a "
                     "link named <target>_fuzz. The targets:\n",
                     static_cast<int>(name.size()), name.data());
        for (const Target& target : kTargets) {
            std::fprintf(stderr, "  %.*s\n", static_cast<int>(target.name.size()), target.name.data());
        }
        std::exit(2);
    }
    return g_target->init != nullptr ? g_target->init(argc, argv) : 0;
}

// Read by the leak check when it first reports, after the target was chosen.
extern "C" const char* __lsan_default_suppressions() {
    return g_target != nullptr && g_target->lsan != nullptr ? g_target->lsan() : "";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return g_target->one(data, size);
}
