/*
 * Obtains a password from one source and reports how that went as a PasswordOutcome. ReadPassword
 * picks the source: one of three flags, else a hidden prompt on the terminal. The file and command
 * readers share one path: FirstLine collects the line and drops its ending, then Acceptable turns
 * down an oversized or empty one, wipes it and words the reason. Both write the caller's password
 * only after these checks have passed.
 */
#include "tools/sorvan/password_source.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/sorvan/logon_prompt.h"

namespace sorvan::cli {
namespace {

// Reads `in` up to the first line's end; false when that line is longer than kMaxPasswordLine.
// The rest of the stream is left unread.
bool FirstLine(std::FILE* in, std::string* line) {
    line->clear();
    for (int c = std::fgetc(in); c != EOF && c != '\n'; c = std::fgetc(in)) {
        // The limit is tested before the byte is added, so the line may grow one byte past it,
        // which leaves room for a "\r" dropped below. With a limit of N, N bytes and "\r\n" pass,
        // while N+1 other bytes fail at the last return.
        if (line->size() > kMaxPasswordLine) {
            return false;
        }
        line->push_back(static_cast<char>(c));
    }
    // The end of the stream ends the line too, so a file without a final newline works. Only one
    // "\r" is dropped.
    if (!line->empty() && line->back() == '\r') {
        line->pop_back();
    }
    return line->size() <= kMaxPasswordLine;
}

// The line as a password: not empty, not too long. Wipes it on refusal.
bool Acceptable(const std::string& source, bool read, std::string* line, std::string* problem) {
    if (!read) {
        *problem = source + ": the first line is longer than " + std::to_string(kMaxPasswordLine) + " bytes";
    } else if (line->empty()) {
        *problem = source + ": the first line is empty";
    } else {
        return true;
    }
    // The bytes are overwritten first, because clear() alone resets the length and leaves the text
    // in the buffer.
    std::fill(line->begin(), line->end(), '\0');
    line->clear();
    return false;
}

}  // namespace

bool ReadPasswordFile(const std::string& file, std::string* password, std::string* problem) {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) {
        *problem = "--password-file " + file + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    const bool read = FirstLine(in, &line);
    const bool failed = std::ferror(in) != 0;
    // Saved before fclose, which may change errno.
    const int error = errno;
    std::fclose(in);
    if (failed) {
        *problem = "--password-file " + file + ": " + std::strerror(error);
        return false;
    }
    if (!Acceptable("--password-file " + file, read, &line, problem)) {
        return false;
    }
    *password = std::move(line);
    return true;
}

bool ReadPasswordCommand(const std::string& command, std::string* password, std::string* problem) {
    // Flushes every output stream, so that text still buffered here comes out before anything the
    // command prints itself.
    std::fflush(nullptr);
    std::FILE* in = ::popen(command.c_str(), "r");
    // Null means that the pipe or the child process could not be made. A command the shell cannot
    // find still gets here with a stream and shows up below as exit status 127.
    if (in == nullptr) {
        *problem = "--password-command: cannot start /bin/sh: " + std::string(std::strerror(errno));
        return false;
    }
    std::string line;
    const bool read = FirstLine(in, &line);
    const int status = ::pclose(in);
    // The status is judged before the line: a command that prints a line and then exits 1 gives no
    // password.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fill(line.begin(), line.end(), '\0');
        *problem = "--password-command " + command + ": " +
                   (status != -1 && WIFEXITED(status) ? "exited " + std::to_string(WEXITSTATUS(status))
                    : status != -1 && WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                                          : std::string("did not end normally"));
        return false;
    }
    if (!Acceptable("--password-command " + command, read, &line, problem)) {
        return false;
    }
    *password = std::move(line);
    return true;
}

PasswordOutcome ReadPassword(const std::map<std::string, std::string>& flags, const std::string& user, bool ask,
                             std::string* password, std::string* problem) {
    std::string given;
    for (const char* name : {"--password-file", "--password-command", "--password"}) {
        // Presence counts, not the value: an empty --password beside --password-file is still two
        // sources.
        if (flags.count(name) != 0) {
            if (!given.empty()) {
                *problem = given + " or " + name + ", not both";
                return PasswordOutcome::kUsage;
            }
            given = name;
        }
    }
    if (given == "--password-file") {
        return ReadPasswordFile(flags.at(given), password, problem) ? PasswordOutcome::kGiven
                                                                    : PasswordOutcome::kFailed;
    }
    if (given == "--password-command") {
        return ReadPasswordCommand(flags.at(given), password, problem) ? PasswordOutcome::kGiven
                                                                       : PasswordOutcome::kFailed;
    }
    if (given == "--password") {
        *password = flags.at(given);
        if (password->empty()) {
            *problem = "--password is empty";
            return PasswordOutcome::kUsage;
        }
        return PasswordOutcome::kGiven;
    }
    // The prompt goes to standard error and the answer comes from standard input, so both must be
    // terminals; standard output may be redirected. This way out leaves `problem` unset.
    if (!ask || ::isatty(STDIN_FILENO) != 1 || ::isatty(STDERR_FILENO) != 1) {
        return PasswordOutcome::kNone;
    }
    std::string line;
    if (!ReadHiddenLine(STDIN_FILENO, STDERR_FILENO, "Password for " + user + ": ", &line) || line.empty()) {
        *problem = "no password was typed";
        return PasswordOutcome::kFailed;
    }
    *password = std::move(line);
    return PasswordOutcome::kGiven;
}

}  // namespace sorvan::cli
