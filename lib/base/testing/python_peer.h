// Test support: runs a Python script of the tests as an independent peer. The requests go to
// its standard input through a temporary file and its standard output comes back line by line.
// A missing interpreter or a failing script fails the calling test, never skips it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/base/text/text_checks.h"

namespace sorvan::testing {

// Bytes as lower-case hexadecimal digits; "-" for none, so that every field has a token.
inline std::string PeerHex(const void* data, std::size_t size) {
    if (size == 0) {
        return "-";
    }
    std::string text;
    text.reserve(size * 2);
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t k = 0; k < size; ++k) {
        text += kLowerHexDigits[bytes[k] >> 4];
        text += kLowerHexDigits[bytes[k] & 15];
    }
    return text;
}

inline std::string PeerHex(const std::string& bytes) {
    return PeerHex(bytes.data(), bytes.size());
}

// Peers answer megabytes of hexadecimal: decoding without a temporary string per byte keeps the
// tests that read them fast under the sanitizers. A byte that is not a digit fails the calling test.
inline std::string PeerUnhex(const std::string& text) {
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t k = 0; k + 1 < text.size(); k += 2) {
        const std::uint8_t high = HexDigitValue(text[k]);
        const std::uint8_t low = HexDigitValue(text[k + 1]);
        if (high > 15 || low > 15) {
            ADD_FAILURE() << "not hexadecimal from the peer: " << text.substr(k, 2);
            return bytes;
        }
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

// Runs `interpreter script` with `requests` as its standard input and returns its output lines.
inline std::vector<std::string> RunPythonPeer(const std::string& interpreter, const std::string& script,
                                              const std::string& requests) {
    std::vector<std::string> lines;
    char path[] = "/tmp/sorvan_python_peer_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        ADD_FAILURE() << "cannot create the peer's input file";
        return lines;
    }
    const bool written =
        ::write(fd, requests.data(), requests.size()) == static_cast<ssize_t>(requests.size());
    ::close(fd);
    if (!written) {
        ::unlink(path);
        ADD_FAILURE() << "cannot write the peer's input file";
        return lines;
    }
    const std::string command = "'" + interpreter + "' '" + script + "' < " + path;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ::unlink(path);
        ADD_FAILURE() << "cannot run " << command;
        return lines;
    }
    std::string output;
    char chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output.append(chunk, got);
    }
    const int status = ::pclose(pipe);
    ::unlink(path);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the Python peer failed (status " << status << "): " << command;
        return lines;
    }
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(output.substr(start, end - start));
    }
    return lines;
}

}  // namespace sorvan::testing
