// The log service's files and folders: the names of day folders and hourly files, the reader of
// day-folder names and of the "dateOffset" file, the removal of debug lines from a finished
// hourly file, and the maintenance that keeps the newest day folders whole, shrinks older ones
// and deletes the oldest.
//
// Names arrive from a directory listing and a file anybody can write: the readers take any
// bytes and never fail other than by answering "not a day folder" or "no offset".
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace sorvan {

// The service clock stays inside years 1970 to 9999, so every name has a four-digit year.
inline constexpr std::int64_t kLatestLogSeconds = 253402300799;  // 9999-12-31 23:59:59 UTC

struct DayFolderRecord {
    int year = 0;
    int month = 0;
    int day = 0;
    std::string name;  // the whole name, as listed
    bool legacy = false;
};

// The current form "d.m.y_..." or, after the first '_' of the name, the legacy "d.m.y"; each
// number decimal, at most 9 digits and not zero. Nothing for any other name.
std::optional<DayFolderRecord> ParseDayFolderName(std::string_view name);

// Oldest first: year, month, day, then the name byte by byte.
bool DayFolderBefore(const DayFolderRecord& a, const DayFolderRecord& b);

// The "dateOffset" file's text: optional blanks, a sign, and an integer literal (decimal, 0x
// hexadecimal, a leading 0 octal), anything after it ignored. Nothing when there is no number,
// and for a number whose size could carry the clock out of its years (above 9999 years of
// seconds).
std::optional<std::int64_t> ParseDateOffset(std::string_view text);

// Reads at most 255 bytes of `path` and parses them: the offset, 0 for a file that cannot be
// read or holds no number, nothing when the file is absent (the offset stays as it was).
std::optional<std::int64_t> ReadDateOffset(const std::string& path);

// "d.mm.yyyy_Www" for the broken-down local time.
std::string DayFolderName(const std::tm& local);
// "HH.00.00-HH.59.59_<suffix>".
std::string HourlyFileName(int hour, std::string_view suffix);

// Writes all of `data` to the descriptor, going on after short writes and interruptions; false
// on a write error.
bool WriteWhole(int descriptor, std::string_view data);

// Drops every line (ended by LF) of at least 4 bytes that begins with "DBG ", keeping the
// others in their order. The result is written to a temporary file in the same folder and
// renamed over the original, so a shrink stopped at any point leaves the original whole. A
// file that cannot be opened is left alone. True when the file was rewritten.
bool StripDebugLines(const std::string& path);

// Lists the day folders of `folder`, and when `1 + their number` exceeds `keepFull`, deletes
// the oldest beyond `keepTotal` with their contents and shrinks the next ones (their debug lines
// removed, renamed "<name>-shrinked") so that `keepFull` stay whole, counting the day folder
// about to be created as one. Folders named "...shrinked..." are not shrunk again.
void MaintainDayFolders(const std::string& folder, int keepFull, int keepTotal);

namespace testing {
// Called by StripDebugLines after each line it wrote to the temporary file; a test ends the
// process there to see that the original stays whole. Null removes it.
void SetStripLineHook(void (*hook)());
}  // namespace testing

}  // namespace sorvan
