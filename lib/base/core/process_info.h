// The host's names and the running program's path, as the rest of the program shows them.
#pragma once

#include <cstddef>

namespace sorvan {

inline constexpr std::size_t kHostNameSize = 256;

// Asks the system for the host name and keeps it: the full name as reported and the short name
// up to its first '.'. Without a name (the call fails, or the name is empty) the short name is
// "localhost" and the full name "localhost.localdomain". Called at start-up, before other
// threads read the names.
void InitHostNames();

// The names kept by InitHostNames; empty before it ran.
const char* ShortHostName();
const char* FullHostName();

// The path of the running program in drive-letter form into `output` (`size` bytes): see
// DevicePathToDosPath, applied to the program's image path. 0, or -1 with the last error set:
// ERROR_BAD_ARGUMENTS for a null output or a size below 1, else as DevicePathToDosPath.
[[nodiscard]] int ProcessImageDosPath(const char* fallback, char* output, std::size_t size);

// A path in device form turned into drive-letter form: the first drive A: to Z: whose device
// target begins it (compared without case, and only up to a path separator, so
// "\Device\HarddiskVolume1" does not claim "\Device\HarddiskVolume10\...") replaces that
// beginning. A network drive's target is also tried without the connection component that
// follows "\Device\LanmanRedirector". A path no drive claims is kept when it is already absolute
// (IsAbsolutePath: on this platform an image path is a file-system path and needs no drive);
// otherwise `fallback` is the result when it is a drive root (a letter, ':', and a separator). 0, or -1 with
// ERROR_PATH_NOT_FOUND when nothing fits, or ERROR_INSUFFICIENT_BUFFER (output emptied) when the result does
// not fit: a cut path would name another file.
[[nodiscard]] int DevicePathToDosPath(const char* devicePath, const char* fallback, char* output,
                                      std::size_t size);

// Has no effect beyond its result and error: a count above 64 sets ERROR_BAD_ARGUMENTS; the
// result is always -1.
[[nodiscard]] int CountLimitStub(int count);

}  // namespace sorvan
