// Where the libraries' log lines go while the command line runs: a file of the profile in the
// home's temporary folder ("<home>/tmp/<profile>.sorvan.log", which `log` prints after the
// provider library's own files), and standard error only when asked (--verbose). Standard error
// is kept for the one line a user acts on.
#pragma once

#include <string>

namespace sorvan::cli {

// Installs the process's log hook: lines of every level from information up appended to `path`
// (made, readable by its owner only, at the first line), and to standard error as well when `verbose`. Stays installed until the
// process ends (threads that outlive the command still log there).
void StartCommandLog(const std::string& path, bool verbose);

// The file of the profile's own lines in `home`.
std::string CommandLogPath(const std::string& home, const std::string& profile);

// Notes the text of a message box the program showed (its default button taken): logged, and kept
// as the last one, which a failure names to the user.
void NoteMessageBox(const std::string& caption, const std::string& text);
std::string LastMessageBox();
// How many message boxes the program has shown.
int MessageBoxCount();

}  // namespace sorvan::cli
