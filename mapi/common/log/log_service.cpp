/*
 * Buffers log lines in memory and writes them every ten seconds or so to one file per hour inside
 * one folder per local day. Start puts its own writers into the process-wide level hooks; each
 * formats its text and hands it to the single LogServiceState, which keeps nothing until
 * OpenSyncLogs has succeeded. There is no flushing thread: a logging thread that finds the flush
 * time passed does the file work itself. Two locks are taken in a fixed order, g_serviceLock for
 * the lifetime of the service and then the monitor for its state. Shutdown restores the previous
 * writers before it drains and deletes the service.
 */
#include "mapi/common/log/log_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "lib/base/core/log_hook.h"
#include "lib/base/sync/monitor.h"
#include "lib/base/text/format.h"
#include "lib/base/thread/thread.h"
#include "mapi/common/log/log_files.h"

namespace sorvan {

namespace {

constexpr std::size_t kFolderLimit = 896;
// Counts the closing null, so a message keeps at most 4095 characters.
constexpr std::size_t kMessageBuffer = 4096;
constexpr std::int64_t kFlushInterval = 10;
constexpr std::int64_t kHour = 3600;
constexpr int kWaitStepMs = 500;
constexpr int kLevelCount = 5;
// Four characters each, so the columns line up. StripDebugLines recognises debug lines by exactly
// "DBG ", so that entry cannot change alone.
constexpr const char* kLevelPrefixes[kLevelCount] = {"DBG ", "INFO", "WARN", "ERR ", "ERR "};

// Microseconds since 1970; null means the system clock.
std::atomic<std::int64_t (*)()> g_clock{nullptr};
// Seconds added to the clock. It belongs to the process, not to one service, so it outlives Close
// and stays until a dateOffset file or SetDateOffset replaces it.
std::atomic<std::int64_t> g_dateOffset{0};

std::int64_t NowMicros() {
    if (auto* clock = g_clock.load()) {
        return clock();
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// For measuring durations only: neither the date offset nor a change of the system time affects
// it.
std::int64_t SteadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct ClockReading {
    std::int64_t seconds = 0;
    int milliseconds = 0;
    std::tm local{};
    std::int64_t dayStart = 0;
    std::int64_t hourStart = 0;
};

// The system clock plus the date offset, kept inside the years the names can show.
ClockReading ReadServiceClock() {
    const std::int64_t micros = NowMicros();
    ClockReading reading;
    std::int64_t seconds = micros / 1000000;
    std::int64_t rest = micros % 1000000;
    // Division rounds toward zero, so times before 1970 are moved to the second below: -1500000
    // gives -1 and -500000, corrected to -2 and 500000. With an offset of 60 the reading is 58
    // seconds and 500 ms.
    if (rest < 0) {
        rest += 1000000;
        --seconds;
    }
    seconds = std::clamp<std::int64_t>(seconds + g_dateOffset.load(), 0, kLatestLogSeconds);
    reading.seconds = seconds;
    reading.milliseconds = static_cast<int>(rest / 1000);
    const auto time = static_cast<std::time_t>(seconds);
    ::localtime_r(&time, &reading.local);
    // Counting back by local minutes, not rounding to 3600, keeps the hour in step with the file
    // names in zones shifted by half an hour. At 14:25:30 the hour began 1530 seconds ago and the
    // day 14 hours before that.
    const std::int64_t intoHour = reading.local.tm_min * 60 + reading.local.tm_sec;
    reading.hourStart = seconds - intoHour;
    reading.dayStart = reading.hourStart - std::int64_t{reading.local.tm_hour} * kHour;
    return reading;
}

// Program name without folder and last extension, cut to 16 characters, then the process id:
// "/usr/bin/mail.real.bin" as process 4242 gives "mail.real.004242.txt". "unknown" stands in when
// the link cannot be read or nothing is left, as for ".hidden".
std::string ProcessSuffix() {
    std::string base = "unknown";
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length > 0) {
        // readlink adds no closing null, so the length it returned must be used.
        std::string name(path, static_cast<std::size_t>(length));
        if (const std::size_t slash = name.rfind('/'); slash != std::string::npos) {
            name.erase(0, slash + 1);
        }
        if (const std::size_t dot = name.rfind('.'); dot != std::string::npos) {
            name.erase(dot);
        }
        name = name.substr(0, 16);
        if (!name.empty()) {
            base = name;
        }
    }
    return FormatToString("%s.%06d.txt", base.c_str(), static_cast<int>(::getpid()));
}

const char* ThreadNameForLog() {
    const Thread* self = Thread::Self();
    if (self == nullptr || self->Name() == nullptr || self->Name()[0] == '\0') {
        return "mainThread";
    }
    return self->Name();
}

// Opens (creating) for reading and writing at the end; -1 on failure.
int OpenHourlyFile(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_APPEND, 0600);
    return descriptor;
}


bool MakeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0) {
        return true;
    }
    struct stat status {};
    // errno is tested first because stat may overwrite it. An existing plain file under that name
    // counts as failure.
    return errno == EEXIST && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

// The open log folder, its current file and the lines not yet written. The monitor guards the
// fields but is not held during a flush's file work; instead flushing_ gives that one flush sole
// use of the descriptor, so other code must wait for it to clear before touching file_.
class LogServiceState {
public:
    LogServiceState() : suffix_(ProcessSuffix()) {}
    LogServiceState(const LogServiceState&) = delete;
    LogServiceState& operator=(const LogServiceState&) = delete;
    ~LogServiceState() {
        if (file_ >= 0) {
            ::close(file_);
        }
    }

    void WriteLine(int level, const char* text) {
        const std::int64_t started = SteadyMicros();
        // Each pass either appends, waits for the running flush, or flushes; a flush moves the
        // next flush time past now, so the second pass appends unless the clock jumped again.
        for (int pass = 0;; ++pass) {
            bool flush = false;
            {
                MonitorGuard guard(&monitor_);
                if (closing_ || !open_) {
                    return;
                }
                const ClockReading now = ReadServiceClock();
                // A time before hourStart_ also forces a flush, since the clock or the offset may
                // have gone back. Waits count as passes too, so from the fourth pass on the line
                // is appended whatever the clock says and no writer loops forever.
                if ((hourStart_ <= now.seconds && now.seconds < nextFlush_) || pass >= 3) {
                    Append(level, text, now);
                    // Counted from entry, so waiting for the monitor and any flush done on the way
                    // are included.
                    const std::int64_t spent = SteadyMicros() - started;
                    if (spent > 0) {
                        writingMicros_ += static_cast<std::uint64_t>(spent);
                    }
                    ++lineCount_;
                    return;
                }
                if (flushing_) {
                    (void)monitor_.Wait(0, kWaitStepMs);  // a time-out only means: look again
                    continue;
                }
                flush = true;
            }
            // Called with the monitor released, because Flush takes it itself and does slow file
            // work.
            if (flush) {
                (void)Flush();  // a failed flush still moved the next flush time on
            }
        }
    }

    // Takes the buffered lines under the monitor, writes them without it, then publishes the
    // resulting descriptor. Writers can go on appending to active_ meanwhile. False when another
    // flush is running, nothing is open, a write failed or no file could be opened.
    bool Flush() {
        std::string folder;
        {
            MonitorGuard guard(&monitor_);
            // Tests folder_ and not open_, because Close still flushes after it has cleared open_.
            if (flushing_ || folder_.empty()) {
                return false;
            }
            flushing_ = true;
            folder = folder_;
        }
        // Read before the clock below, so a changed offset already decides which hour and day this
        // flush opens.
        if (const auto offset = ReadDateOffset(folder + "/dateOffset")) {
            g_dateOffset.store(*offset);
        }
        bool newDay = false;
        bool newHour = false;
        std::string dayPath;
        std::string filePath;
        std::string pending;
        int file = -1;
        int keepFull = 0;
        int keepTotal = 0;
        {
            MonitorGuard guard(&monitor_);
            const ClockReading now = ReadServiceClock();
            const bool outside = now.seconds < hourStart_ || now.seconds >= hourEnd_;
            if (!pending_.empty() && outside) {
                // Lines an earlier flush could not write belong to a finished hour: dropped.
                pending_.clear();
                active_.clear();
                CloseFile();
            }
            // Lines left over from a flush without a file go out first; active_ then waits its
            // turn, which keeps the order.
            if (pending_.empty()) {
                pending_.swap(active_);
            }
            if (outside || file_ < 0) {
                dayPath = folder + "/" + DayFolderName(now.local);
                filePath = dayPath + "/" + HourlyFileName(now.local.tm_hour, suffix_);
                // A missing file counts as a new day, so that a day folder that has vanished is
                // created again.
                if (file_ < 0 || now.dayStart != dayStart_) {
                    newDay = true;
                    dayStart_ = now.dayStart;
                }
                hourStart_ = now.hourStart;
                hourEnd_ = hourStart_ + kHour;
                // Writers waiting for this flush may go on now: the new bounds and the next flush
                // time are set under the same guard, and their lines collect in active_ for the
                // new file.
                monitor_.Broadcast(0);
                newHour = true;
            }
            // Capped at the end of the hour: a flush at 14:59:55 sets 15:00:00, not 15:00:05, so
            // the first line of the new hour causes the change of file.
            nextFlush_ = std::min(now.seconds + kFlushInterval, hourEnd_);
            pending.swap(pending_);
            file = file_;
            keepFull = keepFull_;
            keepTotal = keepTotal_;
        }

        if (newDay) {
            // Must run before the folder is made, since maintenance counts the coming day folder
            // as one on top of those it lists.
            MaintainDayFolders(folder, keepFull, keepTotal);
            (void)MakeFolder(dayPath);  // an existing one is fine; a failure shows as no file
        }
        bool openedNow = false;
        if (file < 0 && !filePath.empty()) {
            file = OpenHourlyFile(filePath);
            openedNow = file >= 0;
        }
        bool ok = true;
        // At a change of hour the old file is still open here, so lines buffered at 14:59:58 land
        // in the 14 o'clock file even when the flush runs after 15:00.
        if (!pending.empty() && file >= 0) {
            if (!WriteWhole(file, pending)) {
                ::close(file);
                file = -1;
                ok = false;
            }
            // Emptied after a failed write as well, so lines that partly reached the disk are not
            // written twice.
            pending.clear();
        }
        // Only now, with the old hour's lines written, is its file replaced. A file opened above
        // is already the new one.
        if (newHour && !openedNow) {
            if (file >= 0) {
                ::close(file);
            }
            file = OpenHourlyFile(filePath);
        }
        ok = ok && file >= 0;

        MonitorGuard guard(&monitor_);
        file_ = file;
        if (!pending.empty()) {
            // With no file the lines wait for the next flush, ahead of the newer ones.
            pending_ = std::move(pending);
        }
        flushing_ = false;
        monitor_.Broadcast(0);
        return ok;
    }

    // Opens "<base>.syncLogs" and today's file in it. False when logs are already open or closing,
    // the path is too long, or a folder or file cannot be made; open_ and folder_ are set only
    // once the file is open, so a failure leaves the service closed.
    bool OpenSyncLogs(const std::string& base, int keepFull, int keepTotal) {
        MonitorGuard guard(&monitor_);
        WaitWhileFlushing();
        if (open_ || closing_) {
            return false;
        }
        std::string folder = base + ".syncLogs";
        if (folder.size() >= kFolderLimit || !MakeFolder(folder)) {
            return false;
        }
        // Zero or less keeps the earlier count, at first 3 whole and 7 in total. Asking for 10
        // whole and 5 in total gives 5 and 5.
        if (keepTotal <= 0) {
            keepTotal = keepTotal_;
        }
        if (keepFull <= 0) {
            keepFull = keepFull_;
        }
        keepFull_ = std::min(keepFull, keepTotal);
        keepTotal_ = keepTotal;
        if (const auto offset = ReadDateOffset(folder + "/dateOffset")) {
            g_dateOffset.store(*offset);
        }
        const ClockReading now = ReadServiceClock();
        const std::string dayPath = folder + "/" + DayFolderName(now.local);
        struct stat status {};
        // Maintenance runs only when today's folder is yet to be made, so a restart on the same
        // day skips it.
        if (::stat(dayPath.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            MaintainDayFolders(folder, keepFull_, keepTotal_);
            if (!MakeFolder(dayPath)) {
                return false;
            }
        }
        const int file = OpenHourlyFile(dayPath + "/" + HourlyFileName(now.local.tm_hour, suffix_));
        if (file < 0) {
            return false;
        }
        CloseFile();
        file_ = file;
        folder_ = std::move(folder);
        hourStart_ = now.hourStart;
        // Usually already past: opened at 14:20:00 this is 14:00:10, so the first line flushes,
        // moving the time to 14:20:10, and is then appended.
        nextFlush_ = hourStart_ + kFlushInterval;
        hourEnd_ = hourStart_ + kHour;
        dayStart_ = now.dayStart;
        active_.clear();
        pending_.clear();
        open_ = true;
        return true;
    }

    // Stops new lines, writes out the buffered ones and resets the state so that OpenSyncLogs can
    // be called again. A second caller waits until the first has finished.
    void Close() {
        {
            MonitorGuard guard(&monitor_);
            WaitWhileFlushing();
            if (!open_) {
                while (closing_) {
                    (void)monitor_.Wait(0, kWaitStepMs);
                }
                return;
            }
            open_ = false;
            closing_ = true;
        }
        // One flush may not be enough: it writes either the leftover pending_ or active_, not
        // both. A failed flush ends the loop, and what remains is dropped below.
        for (;;) {
            {
                MonitorGuard guard(&monitor_);
                if (active_.empty() && pending_.empty()) {
                    break;
                }
            }
            if (!Flush()) {
                break;
            }
        }
        MonitorGuard guard(&monitor_);
        WaitWhileFlushing();
        closing_ = false;
        CloseFile();
        hourStart_ = hourEnd_ = dayStart_ = nextFlush_ = 0;
        active_.clear();
        pending_.clear();
        folder_.clear();
        monitor_.Broadcast(0);
    }

    void Statistics(std::uint32_t* lines, std::uint64_t* micros) {
        MonitorGuard guard(&monitor_);
        *lines = lineCount_;
        *micros = writingMicros_;
    }

    // Returns a copy, as folder_ may change once the monitor is released.
    std::string Folder() {
        MonitorGuard guard(&monitor_);
        return folder_;
    }

    const std::string& Suffix() const { return suffix_; }

private:
    // Adds one line such as "INFO[14:03:09.042]{ 4242,    17 - mainThread      }: text". `level`
    // indexes the prefixes unchecked and must be 0 to 4.
    void Append(int level, const char* text, const ClockReading& now) REQUIRES(monitor_) {
        char line[kMessageBuffer + 128];
        const int length = std::snprintf(
            line, sizeof line, "%s[%02d:%02d:%02d.%03d]{%5d, %5llu - %-16s}: ", kLevelPrefixes[level],
            now.local.tm_hour, now.local.tm_min, now.local.tm_sec, now.milliseconds, static_cast<int>(::getpid()),
            static_cast<unsigned long long>(Thread::CurrentId()), ThreadNameForLog());
        if (length > 0) {
            // snprintf returns the length it wanted, which a long thread name can push past the
            // buffer, hence the limit.
            active_.append(line, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof line - 1));
        }
        active_.append(text);
        active_.append("\r\n");
    }

    // Loops because a time-out, or the broadcast at a change of hour, also ends a wait while the
    // flush is still running.
    void WaitWhileFlushing() REQUIRES(monitor_) {
        while (flushing_) {
            (void)monitor_.Wait(0, kWaitStepMs);
        }
    }

    void CloseFile() REQUIRES(monitor_) {
        if (file_ >= 0) {
            ::close(file_);
            file_ = -1;
        }
    }

    const std::string suffix_;
    Monitor monitor_{1};
    std::string folder_ GUARDED_BY(monitor_);
    int file_ GUARDED_BY(monitor_) = -1;
    bool open_ GUARDED_BY(monitor_) = false;
    // Set while Close drains the buffers: writers drop their lines and OpenSyncLogs refuses.
    bool closing_ GUARDED_BY(monitor_) = false;
    bool flushing_ GUARDED_BY(monitor_) = false;
    // Lines appended since the last flush took the buffer.
    std::string active_ GUARDED_BY(monitor_);
    // Lines a flush took but had no file for; they go out before active_.
    std::string pending_ GUARDED_BY(monitor_);
    std::int64_t hourStart_ GUARDED_BY(monitor_) = 0;
    std::int64_t hourEnd_ GUARDED_BY(monitor_) = 0;
    std::int64_t dayStart_ GUARDED_BY(monitor_) = 0;
    // Service time from which the next line triggers a flush; never beyond hourEnd_ once a flush
    // has set it.
    std::int64_t nextFlush_ GUARDED_BY(monitor_) = 0;
    int keepFull_ GUARDED_BY(monitor_) = 3;
    int keepTotal_ GUARDED_BY(monitor_) = 7;
    std::uint32_t lineCount_ GUARDED_BY(monitor_) = 0;
    std::uint64_t writingMicros_ GUARDED_BY(monitor_) = 0;
};

namespace {

// Writers hold the lock shared while they use the service, so Shutdown (exclusive) never
// deletes it under one of them.
std::shared_mutex g_serviceLock;
// Read under g_serviceLock shared, changed only under it exclusive.
LogServiceState* g_service = nullptr;
LevelWriter g_savedWriters[kLevelCount] = {};

// Formats before taking the lock, so Start and Shutdown are not held up by it. The shared lock
// lets threads log side by side; the monitor inside puts their lines in order.
void WriteAtLevel(int level, const char* format, va_list arguments) {
    char text[kMessageBuffer];
    // Longer texts are cut to 4095 characters.
    std::vsnprintf(text, sizeof text, format, arguments);
    std::shared_lock lock(g_serviceLock);
    if (g_service != nullptr) {
        g_service->WriteLine(level, text);
    }
}

void DebugWriter(const char* format, va_list arguments) {
    WriteAtLevel(kLogDebug, format, arguments);
}
void InfoWriter(const char* format, va_list arguments) {
    WriteAtLevel(kLogInfo, format, arguments);
}
void WarningWriter(const char* format, va_list arguments) {
    WriteAtLevel(kLogWarning, format, arguments);
}
void ErrorWriter(const char* format, va_list arguments) {
    WriteAtLevel(kLogError, format, arguments);
}

// Indexed by level. The last two share ErrorWriter, so level 4 is logged as kLogError.
constexpr LevelWriter kWriters[kLevelCount] = {DebugWriter, InfoWriter, WarningWriter, ErrorWriter, ErrorWriter};

}  // namespace

void MAPILogService::Start() {
    std::unique_lock lock(g_serviceLock);
    // Without this a second Start would save the service's own writers as the previous ones, and
    // Shutdown would put them back.
    if (g_service != nullptr) {
        return;
    }
    g_service = new LogServiceState();
    for (int level = 0; level < kLevelCount; ++level) {
        g_savedWriters[level] = SetLevelWriter(level, kWriters[level]);
    }
}

int MAPILogService::Shutdown() {
    // Must come before the exclusive lock: InfoWriter takes the same lock shared and would block
    // its own thread.
    LogInfo("Shutdown MAPILogService");
    LogServiceState* service = nullptr;
    {
        std::unique_lock lock(g_serviceLock);
        if (g_service != nullptr) {
            for (int level = 0; level < kLevelCount; ++level) {
                (void)SetLevelWriter(level, g_savedWriters[level]);
                g_savedWriters[level] = nullptr;
            }
        }
        service = g_service;
        g_service = nullptr;
    }
    // No thread can still be using the service: the exclusive lock waited for those inside, and
    // later ones find null. Closing outside the lock keeps other threads from waiting on the last
    // file work.
    if (service != nullptr) {
        service->Close();
        std::unique_ptr<LogServiceState> owned(service);
    }
    return 0;
}

bool MAPILogService::IsRunning() {
    std::shared_lock lock(g_serviceLock);
    return g_service != nullptr;
}

bool MAPILogService::OpenSyncLogs(const std::string& base, int keepFull, int keepTotal) {
    // Shared is enough, since the pointer is only read and the state has its own monitor.
    std::shared_lock lock(g_serviceLock);
    return g_service != nullptr && g_service->OpenSyncLogs(base, keepFull, keepTotal);
}

bool MAPILogService::FlushLogs() {
    std::shared_lock lock(g_serviceLock);
    return g_service != nullptr && g_service->Flush();
}

bool MAPILogService::GetStatistics(std::uint32_t* lines, std::uint64_t* microseconds) {
    std::shared_lock lock(g_serviceLock);
    if (g_service == nullptr || lines == nullptr || microseconds == nullptr) {
        return false;
    }
    g_service->Statistics(lines, microseconds);
    return true;
}

std::string MAPILogService::CurrentFolder() {
    std::shared_lock lock(g_serviceLock);
    return g_service != nullptr ? g_service->Folder() : std::string();
}

namespace testing {

void SetLogClock(std::int64_t (*clock)()) {
    g_clock.store(clock);
}

// Holds only until a flush or an opening finds a dateOffset file, whose value replaces it.
void SetDateOffset(std::int64_t seconds) {
    g_dateOffset.store(seconds);
}

std::string LogProcessSuffix() {
    return ProcessSuffix();
}

}  // namespace testing

}  // namespace sorvan
