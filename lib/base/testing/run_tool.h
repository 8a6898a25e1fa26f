// Test support: runs an external program (a peer such as GNU tar or Python) with its arguments, no
// shell between, and collects its exit status and output. A program that is missing or cannot be
// started fails the calling test, never skips it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace sorvan::testing {

struct ToolResult {
    int status = -1;  // the exit status; -1 when the program did not run or did not exit
    std::string out;
    std::string err;

    bool Succeeded() const { return status == 0; }
};

namespace detail {

inline std::string DrainDescriptor(int descriptor) {
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(descriptor, chunk, sizeof chunk);
        if (got > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            return text;
        }
    }
}

}  // namespace detail

// Runs `program` (an absolute path) with `arguments`, in `directory` when it is not empty. The
// standard output and error go to temporary files, so that a chatty program cannot block on a
// full pipe.
inline ToolResult RunTool(const std::string& program, const std::vector<std::string>& arguments,
                          const std::string& directory = {}) {
    ToolResult result;
    if (::access(program.c_str(), X_OK) != 0) {
        ADD_FAILURE() << program << " is missing: install it (a missing peer fails the test)";
        return result;
    }
    char outPath[] = "/tmp/sorvan_tool_out_XXXXXX";
    char errPath[] = "/tmp/sorvan_tool_err_XXXXXX";
    const int out = ::mkstemp(outPath);
    const int err = ::mkstemp(errPath);
    if (out < 0 || err < 0) {
        ADD_FAILURE() << "cannot create the output files of " << program;
        return result;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int input = ::open("/dev/null", O_RDONLY);
        ::dup2(input, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (!directory.empty() && ::chdir(directory.c_str()) != 0) {
            ::_exit(126);
        }
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (child > 0) {
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status)) {
            result.status = WEXITSTATUS(status);
        }
    } else {
        ADD_FAILURE() << "cannot start " << program;
    }
    ::lseek(out, 0, SEEK_SET);
    ::lseek(err, 0, SEEK_SET);
    result.out = detail::DrainDescriptor(out);
    result.err = detail::DrainDescriptor(err);
    ::close(out);
    ::close(err);
    ::unlink(outPath);
    ::unlink(errPath);
    return result;
}

}  // namespace sorvan::testing
