// Test support: what a local store file holds, read by the independent reader
// (tests/peers/localstore.py, named by the test's SORVAN_LOCALSTORE_PEER): "dump" (every node with
// its properties) or "journal" (the change journal's rows). A discarded JSON value when the reader
// fails (the failure is a test failure).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/win32/testing/source_paths.h"

namespace sorvan::testing {

inline nlohmann::json ReadLocalStoreFile(const char* what, const std::string& path) {
    const std::string command =
        "/usr/bin/python3 " + std::string(SORVAN_LOCALSTORE_PEER) + " " + what + " " + path;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    while (pipe != nullptr) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe);
        if (n == 0) {
            break;
        }
        out.append(buffer, n);
    }
    EXPECT_EQ(pipe != nullptr ? ::pclose(pipe) : -1, 0) << out;
    return nlohmann::json::parse(out, nullptr, false);
}

}  // namespace sorvan::testing
