// `sorvan mount`'s pieces around the logon: the drive letter it borrows, the two registry values
// it sets for its run and puts back (the drive the connection checker follows, and the folder the
// letter stands for), its own handlers of SIGINT, SIGTERM and SIGHUP, and the bounded waits.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "platform/win32/types.h"

namespace sorvan::cli {

// One registry value as it was before the run (absent, or its type and bytes).
struct SavedValue {
    bool present = false;
    DWORD type = 0;
    std::vector<BYTE> data;
};

// The letter of "--drive X" or "X:" (upper case), or '\0' for any other text.
char ParseDriveLetter(const std::string& text);
// The first letter from Z down that names no folder yet and has nothing mounted; '\0' when none.
char FreeDriveLetter();

// Sets "FuseDrive" to "X:" and the letter's folder to `folder` for the run; the Restore calls put
// back what was there, and the destructor does again (the provider library keeps a copy of the
// registry that its logoff may still write). Set fails when a key cannot be opened or written.
class BorrowedDrive {
public:
    BorrowedDrive() = default;
    BorrowedDrive(const BorrowedDrive&) = delete;
    BorrowedDrive& operator=(const BorrowedDrive&) = delete;
    ~BorrowedDrive() {
        RestoreDriveValue();
        RestoreFolderValue();
    }

    bool Set(char letter, const std::string& folder, std::string* error);
    // "FuseDrive" back as it was (the connection checker then stops the drive).
    void RestoreDriveValue();
    // The letter's folder back as it was; after the drive stopped, so the unmount finds it.
    void RestoreFolderValue();

private:
    char letter_ = 0;
    bool driveSet_ = false;
    bool folderSet_ = false;
    SavedValue drive_;
    SavedValue folder_;
};

// The process's handlers of SIGINT, SIGTERM and SIGHUP for the scope (set even where the process
// was started with one ignored); the previous dispositions come back at its end.
class StopSignals {
public:
    StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    ~StopSignals();
    // The signal that arrived, 0 while none has.
    static int Received();
    // Waits until `condition` holds, `milliseconds` passed (negative: no bound) or, when
    // `interruptible`, a signal arrived; in steps of at most 50 ms. Whether the condition held.
    template <typename Condition>
    static bool WaitFor(Condition condition, long milliseconds, bool interruptible = true);

private:
    static void Sleep(long milliseconds);
    static long long NowMs();
};

template <typename Condition>
bool StopSignals::WaitFor(Condition condition, long milliseconds, bool interruptible) {
    const long long end = milliseconds < 0 ? -1 : NowMs() + milliseconds;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (interruptible && Received() != 0) {
            return false;
        }
        const long long now = NowMs();
        if (end >= 0 && now >= end) {
            return false;
        }
        Sleep(end < 0 ? 50 : static_cast<long>(std::min<long long>(50, end - now)));
    }
}

// The names in `folder`, sorted, one a line ("name/" for a directory).
std::string ListFolder(const std::string& folder);

}  // namespace sorvan::cli
