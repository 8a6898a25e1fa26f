/*
 * Checks the lookup from result codes to names and the log text built from it. The first test
 * pairs codes, given as platform constants or as plain numbers, with the expected names; the
 * others check the formatted form and sweep one block of codes for names that don't belong there.
 */
#include "mapi/runtime/error_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/mapi/mapi_errors.h"
#include "platform/win32/error.h"
#include "platform/win32/winsock.h"

namespace sorvan {
namespace {

// A code and the name expected for it; "UNKNOWN" stands for a code the lookup has no name for.
struct NameCase {
    HRESULT code;
    const char* name;
};

// HRESULT is signed, so a literal such as 0x8004010F would be a narrowing conversion inside the
// braces of the table. The cast keeps the bits.
HRESULT Code(std::uint32_t value) {
    return static_cast<HRESULT>(value);
}

TEST(ErrorNamesTest, Names) {
    // Some codes appear both as a constant and as a number, which ties the constant's value to the
    // name. The unnamed neighbours of named codes, such as 0x80041013 after 0x80041012, show that
    // gaps stay gaps.
    const NameCase cases[] = {
        {S_OK, "S_OK"},
        {S_FALSE, "S_FALSE"},
        {Code(0x00030200), "STG_S_CONVERTED"},
        {MAPI_W_ERRORS_RETURNED, "MAPI_W_ERRORS_RETURNED"},
        {MAPI_W_PARTIAL_COMPLETION, "MAPI_W_PARTIAL_COMPLETION"},
        {MAPI_E_USER_CANCEL, "MAPI_E_USER_CANCEL"},
        {MAPI_E_NOT_FOUND, "MAPI_E_NOT_FOUND"},
        {Code(0x8004010F), "MAPI_E_NOT_FOUND"},
        {MAPI_E_AMBIGUOUS_RECIP, "MAPI_E_AMBIGUOUS_RECIP"},
        {MAPI_E_UNCONFIGURED, "MAPI_E_UNCONFIGURED"},
        // The COM codes go by MAPI's names.
        {E_FAIL, "MAPI_E_CALL_FAILED"},
        {E_NOINTERFACE, "MAPI_E_INTERFACE_NOT_SUPPORTED"},
        {E_ACCESSDENIED, "MAPI_E_NO_ACCESS"},
        {E_OUTOFMEMORY, "MAPI_E_NOT_ENOUGH_MEMORY"},
        {E_INVALIDARG, "MAPI_E_INVALID_PARAMETER"},
        {E_HANDLE, "_WIN32_ERROR_INVALID_HANDLE"},
        {Code(0x80030002), "STG_E_FILENOTFOUND"},
        {Code(0x80030107), "STG_E_NOTFILEBASEDSTORAGE"},
        {HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION), "_WIN32_ERROR_INVALID_FUNCTION"},
        {HRESULT_FROM_WIN32(ERROR_CONNECTION_INVALID), "_WIN32_ERROR_CONNECTION_INVALID"},
        {HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE), "_WIN32_ERROR_HOST_UNREACHABLE"},
        {HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), "_WIN32_ERROR_INSUFFICIENT_BUFFER"},
        {HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS), "_WIN32_ERROR_ALREADY_EXISTS"},
        {Code(0x80070459), "_WIN32_ERROR_NO_UNICODE_TRANSLATION"},
        {Code(0x80070FA2), "_WIN32_ERROR_STATIC_INIT"},
        {Code(0x8007089A), "_WIN32_ERROR_BAD_USERNAME"},
        // Kept from before, in the same form.
        {HRESULT_FROM_WIN32(ERROR_TIMEOUT), "_WIN32_ERROR_TIMEOUT"},
        {HRESULT_FROM_WIN32(WSAECONNRESET), "_WIN32_WSAECONNRESET"},
        {HRESULT_FROM_WIN32(WSAHOST_NOT_FOUND), "_WIN32_WSAHOST_NOT_FOUND"},
        {E_NOTIMPL, "E_NOTIMPL"},
        {MAPI_E_PASSWORD_EXPIRED, "MAPI_E_PASSWORD_EXPIRED"},
        // The server's failures.
        {Code(0x80041001), "SORVAN_E_FAILED_VYNSTART"},
        {Code(0x80041002), "SORVAN_E_FAILED_VYNSELECT"},
        {Code(0x80041012), "SORVAN_E_FAILED_VYNFETCH"},
        {Code(0x8004101B), "SORVAN_E_FAILED_VERSION"},
        {Code(0x80041013), "UNKNOWN"},
        {Code(0x80041019), "UNKNOWN"},
        {Code(0x8004101A), "UNKNOWN"},
        {Code(0x8004101C), "UNKNOWN"},
        {Code(0x80041234), "UNKNOWN"},
        {Code(0x12345678), "UNKNOWN"},
        {Code(0xFFFFFFFF), "UNKNOWN"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Ends the test at the first null, since the lookup promises a text for any code.
        ASSERT_NE(GetErrorName(c.code), nullptr);
        EXPECT_STREQ(GetErrorName(c.code), c.name);
        // Both entry points must give the same name.
        EXPECT_STREQ(ErrorCodeName(c.code), c.name);
    }
}

TEST(ErrorNamesTest, LogTexts) {
    EXPECT_STREQ(FormatResult(S_OK).Text(), "00000000 (S_OK)");
    EXPECT_STREQ(FormatResult(MAPI_E_NETWORK_ERROR).Text(), "80040115 (MAPI_E_NETWORK_ERROR)");
    // Error 1232 is 0x4D0; HRESULT_FROM_WIN32 puts 0x8007 in front of it, hence 800704D0.
    EXPECT_STREQ(FormatResult(HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE)).Text(),
                 "800704D0 (_WIN32_ERROR_HOST_UNREACHABLE)");
    EXPECT_STREQ(FormatResult(Code(0x80041234)).Text(), "80041234 (UNKNOWN)");
}

// Every code of the server's failure range has its command's name or none, never another's.
TEST(ErrorNamesTest, ServerFailureRange) {
    int named = 0;
    // Runs through all 256 codes of the block, both ends included.
    for (std::uint32_t code = 0x80041000; code <= 0x800410FF; ++code) {
        const char* name = GetErrorName(Code(code));
        // Compared as strings, because two equal literals need not share an address.
        if (std::string(name) != "UNKNOWN") {
            ++named;
            // Searching backwards from position 0 can match only at the start, so this tests the
            // prefix.
            EXPECT_EQ(std::string(name).rfind("SORVAN_E_FAILED_", 0), 0u) << std::hex << code;
        }
    }
    // Fixes how many codes of the block have names. Adding or removing one means changing this
    // number too.
    EXPECT_EQ(named, 19);
}

}  // namespace
}  // namespace sorvan
