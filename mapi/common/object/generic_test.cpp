/*
 * Checks how a method's result travels through RunMapiMethod, the object's stored last error and
 * BuildMapiError. RunMapiMethod validates, takes the object's lock, runs the body, stores a result
 * other than S_OK and may hand the caller a different code; BuildMapiError later explains the
 * stored code as a MAPIERROR. Each test gets its own object, but within a test the last error
 * carries over from call to call, so tests seed it first where that matters. The fixture installs
 * the MAPI allocators before each test and removes them afterwards, so a test frees its error
 * structures in its own body.
 */
#include "mapi/common/object/generic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mapi/protocol/connection/stream_test_support.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/values/ca_exception.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/validate.h"

namespace sorvan {
namespace {

class GenericTest : public ::testing::Test {
protected:
    void SetUp() override { InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer); }
    void TearDown() override { InstallMapiAllocators(nullptr, nullptr, nullptr); }

    // A method whose body records and answers `result`.
    HRESULT Call(HRESULT result, std::vector<std::string>* log = nullptr) {
        // The first lambda validates before the lock is requested, and the second runs under the
        // lock. Its "body" entry lands in whichever vector the caller passes.
        return RunMapiMethod(object, "Test::Method", kProfileMsgSaveChanges, MethodLock::kObject,
                             [] { return HrValidateParameters(IMAPIProp_SaveChanges, 0u); },
                             [&]() -> HRESULT {
                                 if (log != nullptr) {
                                     log->push_back("body");
                                 }
                                 return result;
                             });
    }

    CGeneric object;
};

TEST_F(GenericTest, FrameBracketsTheMethodAndTheLockWait) {
    testing::RecordingProfiler recorder;
    // The body logs into the recorder's own event list, so its entry takes its place among the
    // profiler's events and shows the order.
    EXPECT_EQ(Call(S_OK, &recorder.events), S_OK);
    // The inner pair, "enter 8" and "leave 0", brackets the wait for the lock and closes before
    // the body runs, so time spent in the body is not counted as waiting. The last "leave 0"
    // closes the method's own frame.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"enter 48", "enter 8", "leave 0", "body", "leave 0"}));
    EXPECT_EQ(object.LastError(), S_OK);
}

TEST_F(GenericTest, FailedValidationEndsTheCallUnrecordedAndUnlocked) {
    testing::RecordingProfiler recorder;
    // Seeded with a code different from the validation failure, so that an overwrite would show.
    object.SetLastError(MAPI_E_NOT_FOUND);
    std::vector<std::string> body;
    {
        mapi::test::ScopedValidationFailure failing(MAPI_E_INVALID_PARAMETER);
        EXPECT_EQ(Call(S_OK, &body), MAPI_E_INVALID_PARAMETER);
    }
    EXPECT_TRUE(body.empty());
    EXPECT_EQ(object.LastError(), MAPI_E_NOT_FOUND);
    // The pair for the lock wait is absent because validation fails before the lock is requested;
    // the outer frame is still closed on this early return.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"enter 48", "leave 0"}));
}

TEST_F(GenericTest, ResultsAreRecordedAndOwnCodesBecomeExtendedErrors) {
    struct Case {
        HRESULT body;
        HRESULT returned;
        HRESULT recorded;
    };
    // Codes whose low 16 bits run from 0x1001 to 0x103F reach the caller as MAPI_E_EXTENDED_ERROR,
    // while the object keeps the original. The rows probe both edges: 0x8007103F gives 0x103F and
    // is replaced, 0x80041040 gives 0x1040 and passes through. MAPI_W_ERRORS_RETURNED is recorded
    // although SUCCEEDED holds for it, so recording cannot depend on FAILED alone.
    const Case cases[] = {
        {S_OK, S_OK, E_FAIL},  // a success leaves the earlier error alone
        {E_FAIL, E_FAIL, E_FAIL},
        {MAPI_E_NOT_FOUND, MAPI_E_NOT_FOUND, MAPI_E_NOT_FOUND},
        {MAPI_W_ERRORS_RETURNED, MAPI_W_ERRORS_RETURNED, MAPI_W_ERRORS_RETURNED},
        {SORVAN_E_FAILED_VYNSTART, MAPI_E_EXTENDED_ERROR, SORVAN_E_FAILED_VYNSTART},
        {SORVAN_E_FAILED_VYNSETMSG, MAPI_E_EXTENDED_ERROR, SORVAN_E_FAILED_VYNSETMSG},
        {static_cast<HRESULT>(0x8004101C), MAPI_E_EXTENDED_ERROR, static_cast<HRESULT>(0x8004101C)},
        // Only the low 16 bits count: a system code of another facility is mapped too.
        {static_cast<HRESULT>(0x80071001), MAPI_E_EXTENDED_ERROR, static_cast<HRESULT>(0x80071001)},
        {static_cast<HRESULT>(0x8007103F), MAPI_E_EXTENDED_ERROR, static_cast<HRESULT>(0x8007103F)},
        {static_cast<HRESULT>(0x80041000), static_cast<HRESULT>(0x80041000), static_cast<HRESULT>(0x80041000)},
        {static_cast<HRESULT>(0x80041040), static_cast<HRESULT>(0x80041040), static_cast<HRESULT>(0x80041040)},
        {static_cast<HRESULT>(0x800704D0), static_cast<HRESULT>(0x800704D0), static_cast<HRESULT>(0x800704D0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.body);
        // Reset for each row, otherwise the S_OK row would have no known earlier error to preserve
        // and rows would depend on their order.
        object.SetLastError(E_FAIL);
        EXPECT_EQ(Call(c.body), c.returned);
        EXPECT_EQ(object.LastError(), c.recorded);
    }
}

TEST_F(GenericTest, ExceptionsOfTheBodyBecomeResultsAndTheLockIsLeft) {
    // A thrown code takes the same path as a returned one: stored unchanged, then replaced for the
    // caller.
    const HRESULT result = RunMapiMethod(object, "Test::Throw", kProfileFldGetProps, MethodLock::kObject,
                                         [] { return S_OK; },
                                         []() -> HRESULT { throw CAException(SORVAN_E_FAILED_VYNSAVE); });
    EXPECT_EQ(result, MAPI_E_EXTENDED_ERROR);
    EXPECT_EQ(object.LastError(), SORVAN_E_FAILED_VYNSAVE);
    // The lock was left: another thread gets it.
    std::thread other([&] { CGeneric::ScopedLock lock(object); });
    // A lock still held would show here as a hang, not as a failed expectation.
    other.join();
}

TEST_F(GenericTest, CountOfADyingObjectIsNotRevived) {
    // The count starts at 1, so the first reference makes it 2.
    EXPECT_EQ(object.AddRefCount(), 2u);
    EXPECT_EQ(object.ReleaseCount(), 1u);
    EXPECT_EQ(object.ReleaseCount(), 0u);
    // Zero is final: adding does not raise it, and a further release does not wrap round to a huge
    // unsigned value. The object is a fixture member still used here, so ReleaseCount must only
    // count and not destroy.
    EXPECT_EQ(object.AddRefCount(), 0u);
    EXPECT_EQ(object.ReleaseCount(), 0u);
}

TEST_F(GenericTest, ExtendedErrorIsExplainedByTheLastErrorOnly) {
    // A save refused by the server: MAPI sees 0x80040119, GetLastError tells the own code.
    EXPECT_EQ(Call(SORVAN_E_FAILED_VYNSETMSG), MAPI_E_EXTENDED_ERROR);
    MAPIERROR* error = nullptr;
    // The caller passes the code it was given, and the match with the stored 0x80041008 goes
    // through the same replacement.
    ASSERT_EQ(BuildMapiError(object, MAPI_E_EXTENDED_ERROR, 0, &error), S_OK);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->ulVersion, 0u);
    EXPECT_EQ(error->ulLowLevelError, 0x80041008u);
    EXPECT_EQ(error->ulContext, 0u);
    EXPECT_STREQ(error->lpszError, LoadLanguageString(8031));
    EXPECT_STREQ(error->lpszComponent, "Sorvan Raruderiz");
    // One call releases the strings too, since by MAPI convention they are linked to the
    // structure.
    MAPIFreeBuffer(error);

    // A non-null start value proves that the failing call itself clears the output.
    error = reinterpret_cast<MAPIERROR*>(1);
    // E_FAIL is not what the last call returned, so there is nothing to explain.
    EXPECT_EQ(BuildMapiError(object, E_FAIL, 0, &error), MAPI_E_NOT_FOUND);
    EXPECT_EQ(error, nullptr);
}

TEST_F(GenericTest, ErrorTextOfEveryCodeInTheTable) {
    struct Case {
        HRESULT code;
        std::uint32_t text;
    };
    // From 0x80041001 to 0x80041012 the text numbers run in step: 0x80041008 is seven past the
    // first, giving 8024 + 7 = 8031. 0x8004101B breaks the run with 8043, so the number cannot be
    // computed for the whole range.
    const Case cases[] = {
        {S_OK, 8000}, {E_FAIL, 8001}, {E_OUTOFMEMORY, 8002}, {E_INVALIDARG, 8003}, {E_NOINTERFACE, 8004},
        {E_ACCESSDENIED, 8005}, {MAPI_E_BUSY, 8006}, {MAPI_E_NO_SUPPORT, 8007}, {MAPI_E_NOT_FOUND, 8008},
        {MAPI_E_UNKNOWN_FLAGS, 8009}, {MAPI_E_VERSION, 8010}, {MAPI_E_INVALID_ENTRYID, 8011},
        {MAPI_E_USER_CANCEL, 8012}, {MAPI_E_DISK_ERROR, 8013}, {MAPI_E_CORRUPT_DATA, 8014},
        {MAPI_E_BAD_CHARWIDTH, 8015}, {MAPI_E_UNCONFIGURED, 8016}, {MAPI_E_COMPUTED, 8017},
        {MAPI_E_CORRUPT_STORE, 8018}, {MAPI_E_FOLDER_CYCLE, 8019}, {MAPI_E_LOGON_FAILED, 8020},
        {MAPI_W_PARTIAL_COMPLETION, 8021}, {MAPI_W_ERRORS_RETURNED, 8022},
        {static_cast<HRESULT>(0x800704D0), 8023},
        {static_cast<HRESULT>(0x80041001), 8024}, {static_cast<HRESULT>(0x80041002), 8025},
        {static_cast<HRESULT>(0x80041003), 8026}, {static_cast<HRESULT>(0x80041004), 8027},
        {static_cast<HRESULT>(0x80041005), 8028}, {static_cast<HRESULT>(0x80041006), 8029},
        {static_cast<HRESULT>(0x80041007), 8030}, {static_cast<HRESULT>(0x80041008), 8031},
        {static_cast<HRESULT>(0x80041009), 8032}, {static_cast<HRESULT>(0x8004100A), 8033},
        {static_cast<HRESULT>(0x8004100B), 8034}, {static_cast<HRESULT>(0x8004100C), 8035},
        {static_cast<HRESULT>(0x8004100D), 8036}, {static_cast<HRESULT>(0x8004100E), 8037},
        {static_cast<HRESULT>(0x8004100F), 8038}, {static_cast<HRESULT>(0x80041010), 8039},
        {static_cast<HRESULT>(0x80041011), 8040}, {static_cast<HRESULT>(0x80041012), 8041},
        {static_cast<HRESULT>(0x8004101B), 8043},
        // Outside the table: the general text.
        {static_cast<HRESULT>(0x80041013), 8049}, {static_cast<HRESULT>(0x8004101C), 8049},
        {MAPI_E_TOO_BIG, 8049}, {MAPI_E_EXTENDED_ERROR, 8049},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.code);
        EXPECT_EQ(MapiErrorTextId(c.code), c.text);
        // EXPECT_STREQ treats two null pointers as equal, so a missing text must be ruled out
        // first.
        ASSERT_NE(LoadLanguageString(c.text), nullptr);
        // BuildMapiError explains only a code that matches the stored error; S_OK is explained too
        // when it is stored.
        object.SetLastError(c.code);
        MAPIERROR* error = nullptr;
        ASSERT_EQ(BuildMapiError(object, c.code, 0, &error), S_OK);
        EXPECT_STREQ(error->lpszError, LoadLanguageString(c.text));
        EXPECT_EQ(error->ulLowLevelError, static_cast<ULONG>(c.code));
        MAPIFreeBuffer(error);
    }
}

TEST_F(GenericTest, UnicodeFlagGivesUtf16Texts) {
    object.SetLastError(MAPI_E_COMPUTED);
    MAPIERROR* error = nullptr;
    ASSERT_EQ(BuildMapiError(object, MAPI_E_COMPUTED, MAPI_UNICODE, &error), S_OK);
    // The flag picks the encoding at run time while the field's declared type stays the same,
    // hence the cast.
    const std::u16string component(reinterpret_cast<const char16_t*>(error->lpszComponent));
    EXPECT_EQ(component, u"Sorvan Raruderiz");
    const std::string narrow = LoadLanguageString(8017);
    const std::u16string text(reinterpret_cast<const char16_t*>(error->lpszError));
    // Widening char by char equals UTF-16 only for ASCII, so this check relies on text 8017 being
    // plain ASCII.
    EXPECT_EQ(text, std::u16string(narrow.begin(), narrow.end()));
    MAPIFreeBuffer(error);
}

TEST_F(GenericTest, FailedAllocationFreesTheStructure) {
    object.SetLastError(E_FAIL);
    const std::int64_t live = mapi::test::LiveBlockCount();
    // Fails the first, second and third allocation in turn. At 1 nothing has been allocated yet;
    // at 2 and 3 the earlier blocks must be given back, which the unchanged live count shows. A
    // further allocation in BuildMapiError would need a higher bound here.
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        mapi::test::ScopedAllocationFailure failing(n);
        MAPIERROR* error = reinterpret_cast<MAPIERROR*>(1);
        EXPECT_EQ(BuildMapiError(object, E_FAIL, 0, &error), MAPI_E_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(mapi::test::LiveBlockCount(), live);
    }
}

}  // namespace
}  // namespace sorvan
