/*
 * Checks that the last error belongs to its thread and that message lookup returns full texts or a
 * definite error code. The cases cover an ordinary system code, the socket and resolver codes, and
 * three ways in which FormatMessageA fails.
 */
#include "platform/win32/error.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/win32/winsock.h"

namespace {

TEST(LastErrorTest, IsPerThread) {
    SetLastError(ERROR_TIMEOUT);
    // Starts at 1 so that the 0 expected below can only come from the other thread's read.
    DWORD seenByOther = 1;
    // The join ends the thread before the checks, so reading seenByOther is no data race, and the
    // other thread's ERROR_ACCESS_DENIED has been set by then.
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

// The codes a connection to a server meets say what happened: refused, unreachable, timed out,
// unknown host, reset.
TEST(FormatMessageTest, SocketAndResolverCodesHaveTexts) {
    const struct {
        int code;
        const char* part;
    } cases[] = {
        {WSAECONNREFUSED, "refused"},
        {WSAEHOSTUNREACH, "cannot be reached"},
        {WSAENETUNREACH, "cannot be reached"},
        {WSAETIMEDOUT, "timed out"},
        {WSAHOST_NOT_FOUND, "unknown"},
        {WSATRY_AGAIN, "name server"},
        {WSANO_DATA, "no address"},
        {WSAECONNRESET, "reset"},
        {WSAECONNABORTED, "aborted"},
    };
    for (const auto& c : cases) {
        char buffer[400];
        const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(c.code),
                                            0, buffer, sizeof buffer, nullptr);
        // Stops the test before a buffer that was not filled would be read.
        ASSERT_GT(length, 2u) << c.code;
        EXPECT_NE(std::string(buffer, length).find(c.part), std::string::npos) << buffer;
    }
}

TEST(FormatMessageTest, UnknownCodesAndSmallBuffersFail) {
    char buffer[400];
    // Resets the code first, so the value checked next was set by the call itself.
    SetLastError(0);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0xBEEF, 0, buffer, sizeof buffer, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
    // Too short for the timeout text with its CR LF and terminator.
    char small[8];
    EXPECT_EQ(
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_TIMEOUT, 0, small, sizeof small, nullptr),
        0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(FormatMessageA(0, nullptr, ERROR_TIMEOUT, 0, buffer, sizeof buffer, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
