#include "mapi/protocol/runtime/error_names.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/mapi/mapi_errors.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

struct NameCase {
    HRESULT code;
    const char* name;  // null: no name
    const char* text;  // FormatResult
};

TEST(ErrorNamesTest, NamesAndLogTexts) {
    const NameCase cases[] = {
        {S_OK, "S_OK", "00000000 (S_OK)"},
        {MAPI_E_USER_CANCEL, "MAPI_E_USER_CANCEL", "80040113 (MAPI_E_USER_CANCEL)"},
        {MAPI_E_NETWORK_ERROR, "MAPI_E_NETWORK_ERROR", "80040115 (MAPI_E_NETWORK_ERROR)"},
        {MAPI_E_CALL_FAILED, "E_FAIL", "80004005 (E_FAIL)"},
        {E_INVALIDARG, "E_INVALIDARG", "80070057 (E_INVALIDARG)"},
        {E_ACCESSDENIED, "E_ACCESSDENIED", "80070005 (E_ACCESSDENIED)"},
        {HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION), "ERROR_INVALID_FUNCTION",
         "80070001 (ERROR_INVALID_FUNCTION)"},
        {HRESULT_FROM_WIN32(ERROR_CONNECTION_INVALID), "ERROR_CONNECTION_INVALID",
         "800704CD (ERROR_CONNECTION_INVALID)"},
        {HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE), "ERROR_HOST_UNREACHABLE",
         "800704D0 (ERROR_HOST_UNREACHABLE)"},
        {HRESULT_FROM_WIN32(ERROR_TIMEOUT), "ERROR_TIMEOUT", "800705B4 (ERROR_TIMEOUT)"},
        {MAPI_W_ERRORS_RETURNED, "MAPI_W_ERRORS_RETURNED", "00040380 (MAPI_W_ERRORS_RETURNED)"},
        {static_cast<HRESULT>(0x80041001), "SORVAN_E_FAILED_VYNSTART", "80041001 (SORVAN_E_FAILED_VYNSTART)"},
        {static_cast<HRESULT>(0x80041011), "SORVAN_E_FAILED_VYNSORTSEARCH",
         "80041011 (SORVAN_E_FAILED_VYNSORTSEARCH)"},
        {static_cast<HRESULT>(0x80041012), "SORVAN_E_FAILED_VYNFETCH", "80041012 (SORVAN_E_FAILED_VYNFETCH)"},
        {static_cast<HRESULT>(0x8004101B), "SORVAN_E_FAILED_VERSION", "8004101B (SORVAN_E_FAILED_VERSION)"},
        {static_cast<HRESULT>(0x80041013), nullptr, "80041013 ()"},
        {static_cast<HRESULT>(0x80041015), "SORVAN_E_FAILED_VYNMYRIGHTSACL", "80041015 (SORVAN_E_FAILED_VYNMYRIGHTSACL)"},
        {static_cast<HRESULT>(0x80041234), nullptr, "80041234 ()"},
        {static_cast<HRESULT>(0x12345678), nullptr, "12345678 ()"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.text);
        const char* name = GetErrorName(c.code);
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr);
        } else {
            ASSERT_NE(name, nullptr);
            EXPECT_STREQ(name, c.name);
        }
        EXPECT_STREQ(FormatResult(c.code).Text(), c.text);
    }
}

TEST(ErrorNamesTest, ConnectionCodesHaveTheirPlatformValues) {
    EXPECT_EQ(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE)), 0x800704D0u);
    EXPECT_EQ(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_CONNECTION_INVALID)), 0x800704CDu);
}

}  // namespace
}  // namespace sorvan
