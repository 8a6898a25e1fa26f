/*
 * Keeps a folder of daily log folders within limits: the oldest are deleted, the next oldest lose
 * their debug lines and the newest stay whole. MaintainDayFolders parses the folder names into
 * records, sorts them by date and hands those due for shrinking to ShrinkDayFolder, which rewrites
 * the hourly files through StripDebugLines and then renames the folder. The functions that build
 * names and those that recognise them must agree, since a folder whose name does not parse is left
 * alone. Separately, a date offset is read from a small text file, with a missing file told apart
 * from an unusable one.
 */
#include "mapi/common/log/log_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "lib/base/text/format.h"
#include "lib/base/text/text_checks.h"

namespace sorvan {

namespace {

// Nine digits give at most 999999999, which fits a 32-bit int, so the sum in ReadNumber cannot
// overflow. Leading zeros count towards the nine.
constexpr int kMaxNumberDigits = 9;
constexpr std::int64_t kLargestOffset = kLatestLogSeconds;
constexpr std::size_t kDateOffsetBytes = 255;
constexpr std::string_view kShrunkSuffix = "-shrinked";

// Called by StripDebugLines after each line it keeps; null, the initial value, means no call.
std::atomic<void (*)()> g_stripLineHook{nullptr};

// A non-zero decimal number of at most 9 digits at `text`; advances `position`.
std::optional<int> ReadNumber(std::string_view text, std::size_t* position) {
    std::size_t at = *position;
    int value = 0;
    int digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        if (++digits > kMaxNumberDigits) {
            return std::nullopt;
        }
        value = value * 10 + (text[at] - '0');
        ++at;
    }
    if (digits == 0 || value == 0) {
        return std::nullopt;
    }
    *position = at;
    return value;
}

bool Expect(std::string_view text, std::size_t* position, char wanted) {
    if (*position < text.size() && text[*position] == wanted) {
        ++*position;
        return true;
    }
    return false;
}

// "d.m.y" from `position`; the position after it.
std::optional<DayFolderRecord> ReadDate(std::string_view text, std::size_t* position) {
    DayFolderRecord record;
    const auto day = ReadNumber(text, position);
    if (!day || !Expect(text, position, '.')) {
        return std::nullopt;
    }
    const auto month = ReadNumber(text, position);
    if (!month || !Expect(text, position, '.')) {
        return std::nullopt;
    }
    const auto year = ReadNumber(text, position);
    if (!year) {
        return std::nullopt;
    }
    record.day = *day;
    record.month = *month;
    record.year = *year;
    return record;
}

// lstat does not follow symbolic links, so a link to a directory does not count as one and
// maintenance passes over it.
bool IsDirectory(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool IsFile(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}


// The temporary files of an interrupted shrink: hidden, so no listing takes them for a log.
constexpr std::string_view kStripPrefix = ".strip-";

void RemoveInterruptedStrips(const std::string& folder) {
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr) {
        return;
    }
    // The paths are collected first and unlinked after the listing is closed, so the directory
    // does not change under readdir.
    std::vector<std::string> leftovers;
    while (const dirent* entry = ::readdir(directory)) {
        if (std::string_view(entry->d_name).rfind(kStripPrefix, 0) == 0) {
            leftovers.push_back(folder + "/" + entry->d_name);
        }
    }
    ::closedir(directory);
    for (const std::string& path : leftovers) {
        ::unlink(path.c_str());
    }
}

// Strips the hourly files of one day folder, then marks it as done through its new name. The
// rename comes last: after an interruption the folder still has its old name, so a later
// maintenance pass can take it up again.
void ShrinkDayFolder(const std::string& folder, const DayFolderRecord& record) {
    const std::string path = folder + "/" + record.name;
    RemoveInterruptedStrips(path);
    for (int hour = 0; hour < 24; ++hour) {
        if (record.legacy) {
            const std::string file = path + "/" + FormatToString("%02d.00.00-%02d.59.59.txt", hour, hour);
            if (IsFile(file)) {
                StripDebugLines(file);
            }
            continue;
        }
        const std::string prefix = FormatToString("%02d.00.00-%02d.59.59_", hour, hour);
        DIR* directory = ::opendir(path.c_str());
        if (directory == nullptr) {
            return;
        }
        // StripDebugLines creates and renames files in this same directory, so the names are
        // gathered before the first file is rewritten.
        std::vector<std::string> files;
        while (const dirent* entry = ::readdir(directory)) {
            const std::string_view name(entry->d_name);
            // The size test asks for at least one character between prefix and extension:
            // "05.00.00-05.59.59_a.txt" matches, "05.00.00-05.59.59_.txt" does not.
            if (name.size() > prefix.size() + 4 && name.rfind(prefix, 0) == 0 &&
                name.substr(name.size() - 4) == ".txt") {
                files.push_back(path + "/" + std::string(name));
            }
        }
        ::closedir(directory);
        for (const std::string& file : files) {
            if (IsFile(file)) {
                StripDebugLines(file);
            }
        }
    }
    const std::string shrunk = path + std::string(kShrunkSuffix);
    std::error_code ignored;
    // A directory cannot be renamed onto one that has entries, so an earlier folder of the target
    // name is removed first.
    std::filesystem::remove_all(shrunk, ignored);
    std::filesystem::rename(path, shrunk, ignored);
}

}  // namespace

// write may take only part of the data: when 4 of 10 bytes go out, the next call gets the other 6.
// An interrupted call is repeated; another error returns false, possibly with a part already
// written.
bool WriteWhole(int descriptor, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(descriptor, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Accepts two layouts: "5.03.2024_Tue" begins with the date, while "app_5.3.2024" has it after the
// first underscore and is marked legacy, which makes ShrinkDayFolder look for one fixed file name
// per hour. What follows the date is not checked, so a name with the shrunk suffix still parses to
// the same day.
std::optional<DayFolderRecord> ParseDayFolderName(std::string_view name) {
    std::size_t position = 0;
    if (auto record = ReadDate(name, &position); record && Expect(name, &position, '_')) {
        record->name = std::string(name);
        return record;
    }
    const std::size_t underscore = name.find('_');
    if (underscore == std::string_view::npos) {
        return std::nullopt;
    }
    position = underscore + 1;
    if (auto record = ReadDate(name, &position)) {
        record->name = std::string(name);
        record->legacy = true;
        return record;
    }
    return std::nullopt;
}

// Compares the numbers because the day in a name is not padded: as text, "10.02.2024_Sat" would
// sort before "9.02.2024_Fri". The name settles equal dates, which keeps the order of distinct
// folders fixed.
bool DayFolderBefore(const DayFolderRecord& a, const DayFolderRecord& b) {
    if (a.year != b.year) {
        return a.year < b.year;
    }
    if (a.month != b.month) {
        return a.month < b.month;
    }
    if (a.day != b.day) {
        return a.day < b.day;
    }
    return a.name < b.name;  // std::string compares bytes as unsigned char
}

// The prefix picks the base: "10" is 10, "010" is 8, "0x10" is 16 and "-0x10" is -16. Reading
// stops at the first character that is no digit of the base, so a trailing newline does no harm.
// Without a digit, or above the limit, there is no value.
std::optional<std::int64_t> ParseDateOffset(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n' ||
                                text[at] == '\v' || text[at] == '\f')) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    int base = 10;
    if (at + 1 < text.size() && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        base = 16;
        at += 2;
    } else if (at < text.size() && text[at] == '0') {
        // The leading 0 is not skipped, so it counts as a digit and a plain "0" yields zero
        // instead of no value.
        base = 8;
    }
    std::int64_t value = 0;
    int digits = 0;
    for (; at < text.size(); ++at) {
        const std::uint8_t digit = HexDigitValue(text[at]);
        if (digit >= base) {
            break;  // not a digit (255), or not one of this base
        }
        value = value * base + digit;
        ++digits;
        // Checked at each digit, so the value never passes what the clock can carry.
        if (value > kLargestOffset) {
            return std::nullopt;
        }
    }
    if (digits == 0) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// No value means that the file does not exist; a file that cannot be opened, read or parsed gives
// 0. At most the first 255 bytes are looked at.
std::optional<std::int64_t> ReadDateOffset(const std::string& path) {
    // O_NONBLOCK keeps the open itself from waiting for a writer when the path is a pipe; the type
    // check comes only afterwards.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        return 0;
    }
    char text[kDateOffsetBytes];
    std::size_t size = 0;
    struct stat status {};
    // Only a plain file is read: a pipe or device would block or never end.
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
        while (size < sizeof text) {
            const ssize_t got = ::read(descriptor, text + size, sizeof text - size);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                size = 0;  // a read error counts as an empty text
                break;
            }
            if (got == 0) {
                break;
            }
            size += static_cast<std::size_t>(got);
        }
    }
    ::close(descriptor);
    return ParseDateOffset(std::string_view(text, size)).value_or(0);
}

// tm counts months from 0 and years from 1900: day 5, month 2, year 124 and weekday 2 give
// "5.03.2024_Tue". A weekday out of range becomes "Sun", so the table is not read past its ends.
std::string DayFolderName(const std::tm& local) {
    static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    const int weekday = local.tm_wday >= 0 && local.tm_wday < 7 ? local.tm_wday : 0;
    return FormatToString("%d.%02d.%04d_%s", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900,
                          kWeekdays[weekday]);
}

// ShrinkDayFolder searches for this same prefix and for names ending in ".txt", so a change here
// must be made there too.
std::string HourlyFileName(int hour, std::string_view suffix) {
    return FormatToString("%02d.00.00-%02d.59.59_", hour, hour) + std::string(suffix);
}

// Copies the lines that do not start with "DBG " into a temporary file and renames it over the
// original, which stays untouched on any failure before that. The temporary file sits in the same
// folder because rename cannot cross file systems.
bool StripDebugLines(const std::string& path) {
    FILE* input = std::fopen(path.c_str(), "rbe");
    if (input == nullptr) {
        return false;
    }
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string temporary = folder + "/" + std::string(kStripPrefix) + "XXXXXX";
    const int descriptor = ::mkstemp(temporary.data());
    if (descriptor < 0) {
        std::fclose(input);
        return false;
    }
    bool ok = true;
    char* line = nullptr;
    std::size_t capacity = 0;
    ssize_t length = 0;
    while ((length = ::getline(&line, &capacity, input)) > 0) {
        if (length >= 4 && std::memcmp(line, "DBG ", 4) == 0) {
            continue;
        }
        if (!WriteWhole(descriptor, std::string_view(line, static_cast<std::size_t>(length)))) {
            ok = false;
            break;
        }
        if (auto* hook = g_stripLineHook.load()) {
            hook();
        }
    }
    std::free(line);
    // getline ends the loop in the same way for the end of the file and for a read error; without
    // this check a partly read log would replace the whole one.
    ok = ok && !std::ferror(input);
    std::fclose(input);
    // The call stands before "&& ok" so that it runs after an earlier failure too; for close
    // below, this keeps the descriptor from leaking. Syncing before the rename puts the new
    // content on disk before it takes the old name.
    ok = ::fsync(descriptor) == 0 && ok;
    ok = ::close(descriptor) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

void MaintainDayFolders(const std::string& folder, int keepFull, int keepTotal) {
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr) {
        return;
    }
    std::vector<DayFolderRecord> records;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name(entry->d_name);
        if (name.empty() || name[0] == '.') {
            continue;  // hidden entries are not listed
        }
        if (!IsDirectory(folder + "/" + std::string(name))) {
            continue;
        }
        if (auto record = ParseDayFolderName(name)) {
            records.push_back(std::move(*record));
        }
    }
    ::closedir(directory);
    std::sort(records.begin(), records.end(), DayFolderBefore);

    // One is added to the folders found, so one fewer of them is kept. With 10 folders, keepFull 3
    // and keepTotal 8, count is 11: the 3 oldest are deleted, the next 5 shrunk and the last 2
    // left whole.
    const std::int64_t count = 1 + static_cast<std::int64_t>(records.size());
    if (count <= keepFull) {
        return;
    }
    std::size_t next = 0;
    std::int64_t toShrink = count - keepFull;
    if (count > keepTotal) {
        const std::int64_t toDelete = count - keepTotal;
        for (; next < records.size() && static_cast<std::int64_t>(next) < toDelete; ++next) {
            std::error_code ignored;
            std::filesystem::remove_all(folder + "/" + records[next].name, ignored);
        }
        toShrink = keepTotal - keepFull;
    }
    for (std::int64_t shrunk = 0; shrunk < toShrink && next < records.size(); ++shrunk, ++next) {
        // A folder shrunk earlier still uses up one of the toShrink places; otherwise the loop
        // would reach into the newer folders that are to stay whole.
        if (records[next].name.find("shrinked") != std::string::npos) {
            continue;
        }
        ShrinkDayFolder(folder, records[next]);
    }
}

namespace testing {
void SetStripLineHook(void (*hook)()) {
    g_stripLineHook.store(hook);
}
}  // namespace testing

}  // namespace sorvan
