// A Python script timed over data a benchmark made: the data goes to a temporary file, the script
// runs as `/usr/bin/python3 -c SCRIPT FILE PASSES` and prints two numbers, its seconds and a
// figure of its own, which come back. The benchmarks that time Python's standard library beside
// our code share it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace sorvan::bench {

// The script's seconds, its figure in *figure; -1 when it could not run or printed no two numbers.
inline double TimePythonOverData(const char* script, const std::string& data, int passes, double* figure) {
    char path[] = "/tmp/sorvan_bench_python_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        return -1;
    }
    const bool written = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    ::close(fd);
    double seconds = -1;
    if (written) {
        std::string quoted;
        for (const char c : std::string(script)) {
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        const std::string command = "/usr/bin/python3 -c '" + quoted + "' " + path + " " + std::to_string(passes);
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            if (std::fscanf(pipe, "%lf %lf", &seconds, figure) != 2) {
                seconds = -1;
            }
            ::pclose(pipe);
        }
    }
    ::unlink(path);
    return seconds;
}

}  // namespace sorvan::bench
