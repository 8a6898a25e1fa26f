/*
 * Checks how error codes map to names and messages, and how the last error and the two text codes
 * behave on a thread. The table tests run lists of expected strings through the lookup functions;
 * the text tests set a stored text or a callback and then read it back. Last error, stored text
 * and callback belong to the calling thread, so the tests that depend on the callback run in a
 * thread of their own. The closing tests build hexcept from a given code and from the current last
 * error.
 */
#include "lib/base/core/errors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "lib/base/core/hexcept.h"

namespace sorvan {
namespace {

// One expected lookup, used for table rows and system codes alike. A null text means the wording
// of the message is not pinned; only SystemCodesAndAliases allows for it, the table test compares
// the text directly.
struct TextCase {
    std::uint32_t code;
    const char* symbol;
    const char* text;
};

// Rows whose messages the program shows as they stand, plus the table's edges.
constexpr TextCase kTableCases[] = {
    {0x20000000, "HE_BASE", "Unknown"},
    {0x20000001, "HE_THSTARTED", "Thread already started"},
    {0x20000002, "HE_THJOIN", "Thread is detached or not started"},
    {0x2000000B, "HE_DNS_LOOP_DETECTED", "DNR CNAMEs loop detected"},
    {0x2000000E, "HE_SIGNATURE", "Bad file signature"},
    {0x2000000F, "HE_VERSION", "Bad file format version"},
    {0x20000010, "HE_CRC", "CRC check failure"},
    {0x2000001F, "HE_BADFILE", "Invalid file data"},
    {0x2000002D, "HE_SHUTDOWN", "Server is shutting down"},
    {0x2000002E, "HE_TEMPORARY_DENIED", "Access temporary denied"},
    {0x20000033, "HE_BADCAST", "Bad object cast"},
    {0x20000073, "HE_LSN_ADDR_IN_USE", "Address already in use"},
    {0x2000007C, "HE_HOSTNAME_INVALID", "Invalid hostname"},
    {0x2000007D, "HE_USERNAME_INVALID", "Invalid username"},
    {0x2000007E, "HE_PASSWORD_INVALID", "Invalid password"},
    {0x2000007F, "HE_PORT_INVALID", "Invalid port"},
    {0x20000086, "HE_PASSWORD_EXPIRED", "Password has Expired."},
    {0x20000087, "HE_DOKAN_NOT_FOUND", "dokan.dll not found in path"},
    {0x20000088, "HE_DOKAN_SYMBOL_NOT_FOUND", "A required function not found in Dokan library"},
    {0x20000089, "HE_DOKAN_GENERAL", "Dokan library general error"},
    {0x2000008A, "HE_DOKAN_DRIVE", "Bad drive letter"},
    {0x2000008B, "HE_DOKAN_DRIVER", "Cannot install Dokan driver"},
    {0x2000008C, "HE_DOKAN_START", "Cannot start Dokan driver"},
    {0x2000008D, "HE_DOKAN_MOUNT", "Cannot assign the driver letter"},
    {0x2000008E, "HE_FUSE_NOT_FOUND", "libfuse.so not found in path"},
    {0x20000096, "HE_SENT_RCPT_EXCEEDED", "Sent recipient limit exceeded"},
};

// The cases spell the codes as numbers instead of using the enumerators, so a row added or removed
// in the middle of the table shows up as a wrong name for the rows after it.
TEST(ErrorTableTest, RowsGiveTheirNameAndMessage) {
    for (const TextCase& c : kTableCases) {
        SCOPED_TRACE(c.symbol);
        EXPECT_STREQ(GetErrorSymbol(c.code), c.symbol);
        EXPECT_STREQ(GetErrorText(c.code), c.text);
        // ErrorTextOf takes a signed code; the table's codes lie below 0x80000000, so the cast
        // keeps their value.
        EXPECT_STREQ(ErrorTextOf(static_cast<std::int32_t>(c.code)), c.text);
    }
}

// Covers the rows that kTableCases does not list: whatever its wording, a row needs a name that
// starts with HE_ and a message that is not empty.
TEST(ErrorTableTest, EveryRowHasAnHeNameAndAMessage) {
    for (std::uint32_t row = 0; row < kErrorTableRows; ++row) {
        SCOPED_TRACE(row);
        const char* symbol = GetErrorSymbol(OWN_ERROR_BASE + row);
        EXPECT_EQ(std::strncmp(symbol, "HE_", 3), 0);
        EXPECT_GT(std::strlen(GetErrorText(OWN_ERROR_BASE + row)), 0u);
    }
    // The enumerators come from the row numbers, so these two pin the numbering: 0x96 is row 150,
    // the last of the 151 rows, and 0x73 is row 115.
    EXPECT_EQ(HE_SENT_RCPT_EXCEEDED, 0x20000096u);
    EXPECT_EQ(HE_LSN_ADDR_IN_USE, 0x20000073u);
}

// 0x20000097 is the base plus 151, the first code after the last row and the one just before
// ERROR_TEXT_SET. A code with neither a row nor an alias has no symbol of its own, so both lookups
// give the same text.
TEST(ErrorTableTest, CodesPastTheTableAskTheSystem) {
    EXPECT_STREQ(GetErrorText(0x20000097), "Unknown system error");
    EXPECT_STREQ(GetErrorSymbol(0x20000097), "Unknown system error");
    EXPECT_STREQ(GetErrorText(0x7FFFFFF0), "Unknown system error");
    EXPECT_STREQ(GetErrorSymbol(0xDEAD), "Unknown system error");
}

// Eleven system codes have HE_ aliases; the others are named by their system message.
constexpr TextCase kSystemCases[] = {
    {1, "HE_INVALOP", "Incorrect function."},
    {2, "The system cannot find the file specified.", "The system cannot find the file specified."},
    {3, "HE_NOENT", "The system cannot find the path specified."},
    {4, "HE_MFILE", nullptr},
    {8, "HE_FBIG", "Not enough memory is available to process this command."},
    {14, "HE_NOMEM", nullptr},
    {145, "HE_DIR_NOT_EMPTY", "The directory is not empty."},
    {160, "HE_INVAL", "One or more arguments are not correct."},
    {183, "HE_EEXISTS", nullptr},
    {206, "HE_NAMETOOLONG", nullptr},
    {267, "HE_NOTDIR", nullptr},
    {1460, "HE_TIMEOUT", "This operation returned because the timeout period expired."},
};

TEST(ErrorTextTest, SystemCodesAndAliases) {
    for (const TextCase& c : kSystemCases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(GetErrorSymbol(c.code), c.symbol);
        // Copied because the result may sit in the thread's text buffer, which the next error-text
        // call may overwrite.
        const std::string text = GetErrorText(c.code);
        if (c.text != nullptr) {
            EXPECT_EQ(text, c.text);
        }
        EXPECT_EQ(text.find('\r'), std::string::npos) << "the trailing CR LF is stripped";
        EXPECT_NE(text, "Unknown system error");
    }
}

// A caller may ask for a message and still need the last error afterwards, so even a lookup that
// finds nothing has to leave it unchanged.
TEST(ErrorTextTest, AskingTheSystemKeepsTheLastError) {
    SetLastError(ERROR_TIMEOUT);
    GetErrorText(0xDEAD);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_STREQ(GetLastErrorSymbol(), "HE_TIMEOUT");
}

TEST(ErrorTextTest, SetErrorTextIsPerThread) {
    SetErrorText("disk on fire");
    EXPECT_EQ(GetLastError(), ERROR_TEXT_SET);
    EXPECT_STREQ(GetLastErrorText(), "disk on fire");
    EXPECT_STREQ(GetLastErrorSymbol(), "disk on fire");
    std::string otherText;
    DWORD otherError = 1;
    // The new thread starts with last error 0 although this one has just set ERROR_TEXT_SET. The
    // text is copied into a std::string inside the thread, since that thread's buffer must not be
    // read once it has ended; the immediate join keeps the captured references valid.
    std::thread([&] {
        otherError = GetLastError();
        SetErrorText("other thread");
        otherText = GetLastErrorText();
    }).join();
    EXPECT_EQ(otherError, 0u);
    EXPECT_EQ(otherText, "other thread");
    EXPECT_STREQ(GetLastErrorText(), "disk on fire");
}

// 399 is kErrorTextSize less the terminator. Null still counts as setting a text: the stored text
// becomes empty, and the last error is ERROR_TEXT_SET, not 0.
TEST(ErrorTextTest, SetErrorTextCutsAndAcceptsNull) {
    const std::string longText(1000, 'x');
    SetErrorText(longText.c_str());
    EXPECT_EQ(std::strlen(GetLastErrorText()), 399u);
    SetErrorText(nullptr);
    EXPECT_STREQ(GetLastErrorText(), "");
    EXPECT_EQ(GetLastError(), ERROR_TEXT_SET);
}

const char* CallbackText() {
    return "from the callback";
}
const char* NullCallbackText() {
    return nullptr;
}
const char* LongCallbackText() {
    // Static, so that the returned pointer stays valid after the function has returned.
    static const std::string text(600, 'y');
    return text.c_str();
}

// Passing null does not remove a registered callback, so on the main thread it would stay behind
// for later tests. A separate thread takes it along when it ends.
TEST(ErrorTextTest, CallbackProducesTheTextWhenAsked) {
    std::thread([] {
        SetErrorTextCallback(CallbackText);
        EXPECT_EQ(GetLastError(), ERROR_TEXT_CALLBACK);
        // This first request runs the callback, stores its result as the thread's text and moves
        // the last error from ERROR_TEXT_CALLBACK to ERROR_TEXT_SET. The second request below
        // therefore reads the stored text.
        EXPECT_STREQ(GetLastErrorText(), "from the callback");
        EXPECT_EQ(GetLastError(), ERROR_TEXT_SET) << "the text is now stored";
        EXPECT_STREQ(GetLastErrorText(), "from the callback");

        SetErrorTextCallback(nullptr);
        EXPECT_EQ(GetLastError(), 0u);
        // Setting the code by hand is enough to reach the callback that is still registered.
        SetLastError(ERROR_TEXT_CALLBACK);
        EXPECT_STREQ(GetLastErrorText(), "from the callback") << "null keeps the stored callback";

        SetErrorTextCallback(LongCallbackText);
        // A callback's text has the same limit as a stored one: 600 characters are cut to 399.
        EXPECT_EQ(std::strlen(GetLastErrorText()), 399u);
        SetErrorTextCallback(NullCallbackText);
        EXPECT_STREQ(GetErrorSymbol(ERROR_TEXT_CALLBACK), "");
    }).join();
}

// A new thread has no callback registered, so the code alone must give an empty text and not call
// through a null pointer.
TEST(ErrorTextTest, CallbackCodeWithoutCallbackGivesEmptyText) {
    std::thread([] {
        SetLastError(ERROR_TEXT_CALLBACK);
        EXPECT_STREQ(GetLastErrorText(), "");
    }).join();
}

TEST(HexceptTest, CarriesAndSetsTheCode) {
    SetLastError(0);
    try {
        throw hexcept(static_cast<std::int32_t>(HE_THJOIN));
    } catch (const std::exception& e) {
        EXPECT_EQ(GetLastError(), HE_THJOIN);
        EXPECT_STREQ(e.what(), "Thread is detached or not started");
        // Caught as std::exception, the object must still be a hexcept underneath. The ASSERT
        // leaves the test on null, before h is used.
        const auto* h = dynamic_cast<const hexcept*>(&e);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->code, static_cast<std::int32_t>(HE_THJOIN));
    }
}

// The exception keeps the code, not the text: what() finds "stored reason" because the thread's
// stored text has not changed since the throw site set it.
TEST(HexceptTest, DefaultTakesTheLastErrorAndItsText) {
    SetErrorText("stored reason");
    const hexcept e;
    EXPECT_EQ(static_cast<std::uint32_t>(e.code), ERROR_TEXT_SET);
    EXPECT_STREQ(e.what(), "stored reason");
    const hexcept copy(e);
    EXPECT_EQ(copy.code, e.code);
    SetLastError(ERROR_BAD_ARGUMENTS);
    EXPECT_STREQ(hexcept().what(), "One or more arguments are not correct.");
}

}  // namespace
}  // namespace sorvan
