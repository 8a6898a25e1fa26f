#include "platform/win32/error.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

TEST(LastErrorTest, IsPerThread) {
    SetLastError(ERROR_TIMEOUT);
    DWORD seenByOther = 1;
    std::thread([&] {
        seenByOther = GetLastError();
        SetLastError(ERROR_ACCESS_DENIED);
    }).join();
    EXPECT_EQ(seenByOther, 0u);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
}

TEST(FormatMessageTest, SystemMessagesEndWithCrLf) {
    char buffer[400];
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       ERROR_FILE_NOT_FOUND, LANG_USER_DEFAULT, buffer, sizeof buffer, nullptr);
    ASSERT_GT(length, 2u);
    EXPECT_EQ(std::string(buffer, length), "The system cannot find the file specified.\r\n");
}

TEST(FormatMessageTest, UnknownCodesAndSmallBuffersFail) {
    char buffer[400];
    SetLastError(0);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0xBEEF, 0, buffer, sizeof buffer, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
    char small[8];
    EXPECT_EQ(
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_TIMEOUT, 0, small, sizeof small, nullptr),
        0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(FormatMessageA(0, nullptr, ERROR_TIMEOUT, 0, buffer, sizeof buffer, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
