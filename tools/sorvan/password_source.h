// Where the profile verbs take a password from, so that it need not stand on the command line
// (where every user of the machine sees it in the process list): a file's first line, the first
// line a command prints, or the terminal, asked with echo off. --password itself stays for scripts.
#pragma once

#include <map>
#include <string>

namespace sorvan::cli {

enum class PasswordOutcome {
    kGiven,     // `password` holds it
    kNone,      // no source given and no terminal to ask on
    kUsage,     // more than one source given; `problem` names them
    kFailed,    // the source gave none; `problem` names the source and the cause
};

// The password from the flags given (--password-file, --password-command, --password; at most
// one), else asked on the terminal (standard input and standard error) as "Password for USER: "
// when `ask` and both are a terminal. A line ends at its first "\n" (a "\r" before it is dropped);
// an empty password, or one longer than kMaxPasswordLine, is refused.
PasswordOutcome ReadPassword(const std::map<std::string, std::string>& flags, const std::string& user, bool ask,
                             std::string* password, std::string* problem);

// The first line of `file`: false with the path and the system's reason when it cannot be read.
bool ReadPasswordFile(const std::string& file, std::string* password, std::string* problem);
// The first line `command` (run by /bin/sh) prints; false when it prints none or fails, naming the
// command's exit status.
bool ReadPasswordCommand(const std::string& command, std::string* password, std::string* problem);

}  // namespace sorvan::cli
