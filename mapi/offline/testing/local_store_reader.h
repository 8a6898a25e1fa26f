// Test support: what a local store holds. Values of an object (read through MAPI), and the file
// itself, read by the independent reader
// (tests/peers/localstore.py, named by the test's SORVAN_LOCALSTORE_PEER): "dump" (every node with
// its properties) or "journal" (the change journal's rows). A discarded JSON value when the reader
// fails (the failure is a test failure).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/utf.h"

namespace sorvan::testing {

// A binary value (empty when it cannot be read).
inline std::vector<BYTE> BinaryOf(LPMAPIPROP object, ULONG tag) {
    LPSPropValue value = nullptr;
    std::vector<BYTE> bytes;
    if (object != nullptr && HrGetOneProp(object, tag, &value) == S_OK) {
        bytes.assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
    }
    MAPIFreeBuffer(value);
    return bytes;
}

// The values of a multi-valued binary property, as stored (empty when it cannot be read).
inline std::vector<std::vector<BYTE>> BinariesOf(LPMAPIPROP object, ULONG tag) {
    LPSPropValue value = nullptr;
    std::vector<std::vector<BYTE>> values;
    if (object != nullptr && HrGetOneProp(object, tag, &value) == S_OK && value->ulPropTag == tag) {
        for (ULONG i = 0; i < value->Value.MVbin.cValues; ++i) {
            const SBinary& bin = value->Value.MVbin.lpbin[i];
            values.emplace_back(bin.lpb, bin.lpb + bin.cb);
        }
    }
    MAPIFreeBuffer(value);
    return values;
}

// A text value as UTF-8 (empty when it cannot be read).
inline std::string TextOf(LPMAPIPROP object, ULONG tag) {
    LPSPropValue value = nullptr;
    std::string read;
    if (object != nullptr && HrGetOneProp(object, tag, &value) == S_OK && value->ulPropTag == tag) {
        read = PROP_TYPE(tag) == PT_UNICODE ? win32::Utf16ToUtf8(value->Value.lpszW) : value->Value.lpszA;
    }
    MAPIFreeBuffer(value);
    return read;
}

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
