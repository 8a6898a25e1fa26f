/*
 * Compares the results of a table of HrValidateParameters calls with expected codes, then tests
 * the forced failure separately. No MAPI object is created: addresses of locals, nulls and plain
 * numbers are enough, because the check looks at presence, at counts in a few structures and at
 * flag bits. The table needs a thread with no failure forced on it, so the second test ends its
 * scope before it finishes.
 */
#include "platform/mapi/validate.h"

#include <gtest/gtest.h>

#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_interfaces.h"

namespace {

// Each refused call breaks a single part of its rule, so an earlier step cannot hide the one being
// tested.
TEST(HrValidateParametersTest, ChecksArgumentsAndFlagsPerMethod) {
    ULONG count = 0;
    SPropValue* values = nullptr;
    SPropTagArray* tags = nullptr;
    MAPIERROR* error = nullptr;
    // Stays null. Its address serves as OpenProperty's out pointer, and its value shows that
    // CopyMessages does not require argument 2.
    IUnknown* object = nullptr;
    SizedSPropTagArray<1> one = {1, {0x0037001F}};
    // Not null but holds no tags, so it passes the null test and fails the count range instead.
    SPropTagArray empty = {0, {0}};
    MAPINAMEID** names = nullptr;
    // Besides being OpenProperty's interface argument, its address fills FindRow's restriction
    // slot, which is tested for null and never read.
    IID iid{};
    ENTRYLIST none{0, nullptr};
    // Claims two entries without an array, so it is refused although the list pointer itself is
    // present.
    ENTRYLIST counted{2, nullptr};
    struct Case {
        const char* what;
        HRESULT got;
        HRESULT expected;
    };
    // The calls run while this array is initialized, before the loop compares anything. Numbers
    // travel as words beside the pointers: SeekRowApprox with 0 fails the same test as a null
    // pointer, while SeekRow accepts -3 because its rule requires nothing and has no flags.
    // GetPropList with one argument fails because its rule takes two. MESSAGE_MOVE passes for
    // CopyMessages but is unknown to DeleteMessages, since each method has its own mask.
    const Case cases[] = {
        {"GetProps all", HrValidateParameters(IMAPIProp_GetProps, nullptr, 0u, &count, &values), S_OK},
        {"GetProps one",
         HrValidateParameters(IMAPIProp_GetProps, one.AsTagArray(), MAPI_UNICODE, &count, &values), S_OK},
        {"GetProps empty array", HrValidateParameters(IMAPIProp_GetProps, &empty, 0u, &count, &values),
         MAPI_E_INVALID_PARAMETER},
        {"GetProps no count", HrValidateParameters(IMAPIProp_GetProps, nullptr, 0u, nullptr, &values),
         MAPI_E_INVALID_PARAMETER},
        {"GetProps flag", HrValidateParameters(IMAPIProp_GetProps, nullptr, 0x4u, &count, &values),
         MAPI_E_UNKNOWN_FLAGS},
        {"GetPropList", HrValidateParameters(IMAPIProp_GetPropList, 0u, &tags), S_OK},
        {"GetPropList no out", HrValidateParameters(IMAPIProp_GetPropList, 0u, nullptr),
         MAPI_E_INVALID_PARAMETER},
        {"GetLastError", HrValidateParameters(IMAPIProp_GetLastError, E_FAIL, MAPI_UNICODE, &error), S_OK},
        {"GetLastError no out", HrValidateParameters(IMAPIProp_GetLastError, E_FAIL, 0u, nullptr),
         MAPI_E_INVALID_PARAMETER},
        {"logon GetLastError", HrValidateParameters(IMSLogon_GetLastError, E_FAIL, MAPI_UNICODE, &error),
         S_OK},
        {"logon GetLastError no out", HrValidateParameters(IMSLogon_GetLastError, E_FAIL, 0u, nullptr),
         MAPI_E_INVALID_PARAMETER},
        {"logon GetLastError flag", HrValidateParameters(IMSLogon_GetLastError, E_FAIL, 0x1u, &error),
         MAPI_E_UNKNOWN_FLAGS},
        {"SaveChanges", HrValidateParameters(IMAPIProp_SaveChanges, KEEP_OPEN_READWRITE), S_OK},
        {"SaveChanges flag", HrValidateParameters(IMAPIProp_SaveChanges, 0x100u), MAPI_E_UNKNOWN_FLAGS},
        {"OpenProperty",
         HrValidateParameters(IMAPIProp_OpenProperty, 0x1000001Fu, &iid, 0u, MAPI_MODIFY, &object), S_OK},
        {"OpenProperty no iid",
         HrValidateParameters(IMAPIProp_OpenProperty, 0x1000001Fu, nullptr, 0u, 0u, &object),
         MAPI_E_INVALID_PARAMETER},
        {"SetProps none", HrValidateParameters(IMAPIProp_SetProps, 0u, nullptr, nullptr), S_OK},
        {"SetProps missing", HrValidateParameters(IMAPIProp_SetProps, 2u, nullptr, nullptr),
         MAPI_E_INVALID_PARAMETER},
        {"DeleteProps", HrValidateParameters(IMAPIProp_DeleteProps, nullptr, nullptr),
         MAPI_E_INVALID_PARAMETER},
        {"GetNamesFromIDs",
         HrValidateParameters(IMAPIProp_GetNamesFromIDs, &tags, nullptr, 0u, &count, &names), S_OK},
        {"GetNamesFromIDs no out",
         HrValidateParameters(IMAPIProp_GetNamesFromIDs, &tags, nullptr, 0u, &count, nullptr),
         MAPI_E_INVALID_PARAMETER},
        {"GetIDsFromNames", HrValidateParameters(IMAPIProp_GetIDsFromNames, 0u, nullptr, MAPI_CREATE, &tags),
         S_OK},
        {"GetIDsFromNames no names", HrValidateParameters(IMAPIProp_GetIDsFromNames, 3u, nullptr, 0u, &tags),
         MAPI_E_INVALID_PARAMETER},
        {"wrong argument count", HrValidateParameters(IMAPIProp_GetPropList, 0u), MAPI_E_INVALID_PARAMETER},
        {"table SetColumns", HrValidateParameters(IMAPITable_SetColumns, one.AsTagArray(), TBL_BATCH), S_OK},
        {"table SetColumns empty", HrValidateParameters(IMAPITable_SetColumns, &empty, 0u),
         MAPI_E_INVALID_PARAMETER},
        {"table SetColumns flag", HrValidateParameters(IMAPITable_SetColumns, one.AsTagArray(), 0x4u),
         MAPI_E_UNKNOWN_FLAGS},
        {"table SeekRowApprox zero", HrValidateParameters(IMAPITable_SeekRowApprox, 1u, 0u),
         MAPI_E_INVALID_PARAMETER},
        {"table SeekRow", HrValidateParameters(IMAPITable_SeekRow, BOOKMARK_END, -3, nullptr), S_OK},
        {"table QueryRows", HrValidateParameters(IMAPITable_QueryRows, 5, TBL_NOADVANCE, &values), S_OK},
        {"table QueryRows no out", HrValidateParameters(IMAPITable_QueryRows, 5, 0u, nullptr),
         MAPI_E_INVALID_PARAMETER},
        {"table FindRow backward", HrValidateParameters(IMAPITable_FindRow, &iid, BOOKMARK_BEGINNING, 0x1u),
         S_OK},
        {"table FindRow flag", HrValidateParameters(IMAPITable_FindRow, &iid, BOOKMARK_BEGINNING, 0x2u),
         MAPI_E_UNKNOWN_FLAGS},
        {"table Restrict none", HrValidateParameters(IMAPITable_Restrict, nullptr, 0u), S_OK},
        {"table QueryPosition", HrValidateParameters(IMAPITable_QueryPosition, &count, &count, nullptr),
         MAPI_E_INVALID_PARAMETER},
        {"CopyMessages move",
         HrValidateParameters(IMAPIFolder_CopyMessages, &none, nullptr, object, 0, nullptr,
                              MESSAGE_MOVE | MESSAGE_DIALOG),
         S_OK},
        {"CopyMessages no list",
         HrValidateParameters(IMAPIFolder_CopyMessages, nullptr, nullptr, object, 0, nullptr, 0u),
         MAPI_E_INVALID_PARAMETER},
        {"CopyMessages counted list without its array",
         HrValidateParameters(IMAPIFolder_CopyMessages, &counted, nullptr, object, 0, nullptr, 0u),
         MAPI_E_INVALID_PARAMETER},
        {"CopyMessages flag",
         HrValidateParameters(IMAPIFolder_CopyMessages, &none, nullptr, object, 0, nullptr, 0x8u),
         MAPI_E_UNKNOWN_FLAGS},
        {"DeleteMessages hard", HrValidateParameters(IMAPIFolder_DeleteMessages, &none, 0, nullptr, 0x10u),
         S_OK},
        {"DeleteMessages counted list without its array",
         HrValidateParameters(IMAPIFolder_DeleteMessages, &counted, 0, nullptr, 0u),
         MAPI_E_INVALID_PARAMETER},
        {"DeleteMessages flag",
         HrValidateParameters(IMAPIFolder_DeleteMessages, &none, 0, nullptr, MESSAGE_MOVE),
         MAPI_E_UNKNOWN_FLAGS},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since all rows are compared by the same statement.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got, c.expected);
    }
}

// Makes the same valid call inside and after the scope, so the first result can only come from the
// forced failure.
TEST(HrValidateParametersTest, HookFailsEveryCheckOnThisThreadWhileItLives) {
    ULONG count = 0;
    SPropValue* values = nullptr;
    {
        // The inner braces matter: leaving them runs the destructor, which puts back the value
        // saved here before the last check.
        mapi::test::ScopedValidationFailure failing(MAPI_E_INVALID_PARAMETER);
        EXPECT_EQ(HrValidateParameters(IMAPIProp_GetProps, nullptr, 0u, &count, &values), MAPI_E_INVALID_PARAMETER);
    }
    // Succeeds only once the forced result is gone, so it cannot reach later tests on this thread.
    EXPECT_EQ(HrValidateParameters(IMAPIProp_GetProps, nullptr, 0u, &count, &values), S_OK);
}

}  // namespace
