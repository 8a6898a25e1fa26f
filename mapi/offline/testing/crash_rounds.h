// Test support: how the offline side's crash tests end a child. The first round, and about a
// third of the others, die inside one of the local store's first commits (before or after its
// write); the others are killed after a random time.
#pragma once

#include <cstdlib>
#include <string>

#include "platform/win32/testing/crash_harness.h"

namespace sorvan::testing {

// Round `round`'s ending: a crash point within the first `commits` commits, or SIGKILL after 20 ms
// plus up to `killSpreadMs` (both drawn from random()). The first round always dies inside a
// commit, so the rounds crash at least once however fast the others run.
inline win32::test::CrashRoundOptions CommitOrKillRound(int round, int commits, int killSpreadMs) {
    win32::test::CrashRoundOptions options;
    if (round == 0 || random() % 3 == 0) {
        options.crashPoint =
            std::string(random() % 2 ? "localstore.commit.before" : "localstore.commit.after") + ":" +
            std::to_string(1 + random() % commits);
    } else {
        options.killAfterMilliseconds = 20 + static_cast<int>(random() % killSpreadMs);
    }
    return options;
}

// The round's line for a failure's trace.
inline std::string CrashRoundTrace(int round, const win32::test::CrashRoundOptions& options) {
    return "round " + std::to_string(round) + ": " +
           (options.crashPoint.empty()
                ? "killed after " + std::to_string(options.killAfterMilliseconds) + " ms"
                : options.crashPoint);
}

}  // namespace sorvan::testing
