// MAPILogService: the one process-wide writer behind the level writers (LogDebug ... LogCritical).
//
// Started by the global start-up, it replaces the five level writers with its own and drops
// every line until the first profile logon opens the log folder ("<base>.syncLogs"). From then
// on lines are buffered in memory and written, at most every 10 s of service clock or when
// Flush is called, to hourly files "HH.00.00-HH.59.59_<exe>.<pid>.txt" inside day folders
// "d.mm.yyyy_Www"; on each new day the older day folders are shrunk or deleted (log_files.h).
// The service clock is the system clock plus the offset in seconds read from the folder's
// "dateOffset" file at every open and flush.
//
// Line form: "<DBG |INFO|WARN|ERR >[hh:mm:ss.mmm]{pid, tid - thread}: text" CR LF.
//
// Thread-safe: every thread logs; file writes happen outside the lock by the one thread that
// flushes. Shutdown waits for writers that are still inside the service before deleting it.
#pragma once

#include <cstdint>
#include <string>

namespace sorvan {

class MAPILogService {
public:
    // Creates the service unless one exists, saving the five current level writers and
    // installing its own (the fifth, critical, writes as an error).
    static void Start();
    // Writes "Shutdown MAPILogService", restores the saved writers, closes the folder (flushing
    // what is buffered) and deletes the service. 0.
    static int Shutdown();
    static bool IsRunning();

    // Opens "<base>.syncLogs" (shorter than 896 characters) when no folder is open yet: the
    // first caller chooses, later ones get false. keepFull/keepTotal of 0 keep the current
    // counts (3 and 7); keepFull is at most keepTotal. False without a service.
    static bool OpenSyncLogs(const std::string& base, int keepFull, int keepTotal);
    // Writes the buffered lines to the current hourly file; true when a file is open and nothing
    // failed. False without a service.
    static bool FlushLogs();
    // Lines written and microseconds spent writing them. False without a service.
    static bool GetStatistics(std::uint32_t* lines, std::uint64_t* microseconds);

    // The folder in use ("" while none is open).
    static std::string CurrentFolder();
};

namespace testing {
// The clock the service reads, microseconds since 1970; null gives the system clock back.
void SetLogClock(std::int64_t (*clock)());
// The process-wide date offset, which outlives a service (0 at load); tests set it back.
void SetDateOffset(std::int64_t seconds);
// The process file suffix "<exe>.<pid>.txt" the service uses.
std::string LogProcessSuffix();
}  // namespace testing

}  // namespace sorvan
