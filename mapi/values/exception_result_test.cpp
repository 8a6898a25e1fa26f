/*
 * Checks how exceptions become results at a boundary, and the exception base that this mapping
 * reads. A table pairs throwers with expected results, and one test runs its rows through
 * CatchAndMap under a log capture. The other test throws the types directly and reads their codes
 * and texts through the base classes.
 */
#include "mapi/values/exception_result.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "lib/base/core/exception.h"
#include "lib/base/core/hexcept.h"
#include "lib/base/scan/scanner_error.h"
#include "lib/base/testing/log_capture.h"
#include "mapi/values/ca_exception.h"
#include "platform/mapi/atl_exception.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/error.h"
#include "platform/win32/sync.h"

namespace sorvan {
namespace {

// The thrower must throw: if it returned, the body would answer S_OK, which no row expects. The
// name only labels a failing row.
struct Case {
    const char* name;
    std::function<void()> thrower;
    HRESULT expected;
};

// The rows cover the branches of the mapping: 10054 lies in the socket range, ERROR_ACCESS_DENIED
// matches no case and takes the default, and the thrown int reaches the catch-all clause. S_FALSE
// is a success code, so a failure must replace it.
const Case kCases[] = {
    {"bad_alloc", [] { throw std::bad_alloc(); }, MAPI_E_NOT_ENOUGH_MEMORY},
    {"CAException", [] { throw CAException(MAPI_E_NOT_FOUND); }, MAPI_E_NOT_FOUND},
    {"CAtlException", [] { AtlThrow(E_INVALIDARG); }, E_INVALIDARG},
    {"CAtlException of a success", [] { throw CAtlException(S_FALSE); }, MAPI_E_CALL_FAILED},
    {"hexcept memory", [] { throw hexcept(ERROR_NOT_ENOUGH_MEMORY); }, MAPI_E_NOT_ENOUGH_MEMORY},
    {"hexcept argument", [] { throw hexcept(ERROR_BAD_ARGUMENTS); }, MAPI_E_INVALID_PARAMETER},
    {"hexcept time-out", [] { throw hexcept(static_cast<std::int32_t>(WAIT_TIMEOUT)); }, MAPI_E_TIMEOUT},
    {"hexcept socket", [] { throw hexcept(10054); }, MAPI_E_NETWORK_ERROR},
    {"hexcept other", [] { throw hexcept(ERROR_ACCESS_DENIED); }, MAPI_E_CALL_FAILED},
    {"ScannerError", [] { ThrowScannerError("input buffer overflow"); }, MAPI_E_CORRUPT_DATA},
    {"std::runtime_error", [] { throw std::runtime_error("other"); }, MAPI_E_CALL_FAILED},
    {"not an exception", [] { throw 7; }, MAPI_E_CALL_FAILED},
};

// Every kind of exception that reaches a boundary becomes its result and one error line naming
// the boundary; the body's own result passes through untouched.
TEST(CatchAndMapTest, EachExceptionBecomesItsResultAndALogLine) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row, so that the count of one below concerns this row alone.
        testing::ScopedLogCapture log;
        const HRESULT hr = CatchAndMap("Boundary::Call", [&]() -> HRESULT {
            c.thrower();
            return S_OK;
        });
        EXPECT_EQ(hr, c.expected);
        // ASSERT rather than EXPECT: it leaves the test before Lines()[0] could index an empty
        // list.
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_EQ(log.Lines()[0].level, kLogError);
        EXPECT_NE(log.Lines()[0].text.find("Boundary::Call"), std::string::npos) << log.Lines()[0].text;
    }
    testing::ScopedLogCapture log;
    // A warning is a success code other than S_OK. Returned, it must survive as it is, with
    // nothing logged; only a success code carried by an exception is replaced.
    EXPECT_EQ(CatchAndMap("Boundary::Call", [] { return MAPI_W_ERRORS_RETURNED; }), MAPI_W_ERRORS_RETURNED);
    EXPECT_TRUE(log.Lines().empty());
}

// The house's exceptions share one base that carries their code, and still read as before.
TEST(ExceptionBaseTest, EveryTypeCarriesItsCodeThroughTheBase) {
    try {
        throw hexcept(ERROR_INVALID_PARAMETER);
    } catch (const Exception& e) {
        EXPECT_EQ(e.ErrorCode(), static_cast<std::int32_t>(ERROR_INVALID_PARAMETER));
        EXPECT_FALSE(e.CarriesHResult());
        // The code is also expected as the thread's last error, so nothing between the throw and
        // this line may change that.
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    try {
        throw CAException(E_OUTOFMEMORY);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "CAException 0x8007000E");
        // The cast gives null for an unrelated type; the assertion stops the test before the next
        // line dereferences it.
        ASSERT_NE(dynamic_cast<const Exception*>(&e), nullptr);
        EXPECT_EQ(dynamic_cast<const Exception*>(&e)->ErrorCode(), E_OUTOFMEMORY);
    }
    try {
        AtlThrow(E_FAIL);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "CAtlException 0x80004005");
        ASSERT_NE(dynamic_cast<const CAtlException*>(&e), nullptr);
        EXPECT_EQ(static_cast<HRESULT>(*dynamic_cast<const CAtlException*>(&e)), E_FAIL);
        EXPECT_TRUE(dynamic_cast<const Exception*>(&e)->CarriesHResult());
    }
    const std::string longMessage(500, 'x');
    try {
        ThrowScannerError(longMessage.c_str());
    } catch (const Exception& e) {
        // This code is what makes the table's ScannerError row come out as MAPI_E_CORRUPT_DATA.
        EXPECT_EQ(e.ErrorCode(), static_cast<std::int32_t>(ERROR_INVALID_DATA));
        // The text may be cut: a prefix of the 500 characters passes if it is longer than 100, so
        // the exact limit is left open.
        EXPECT_EQ(std::string(e.what()), longMessage.substr(0, std::string(e.what()).size()));
        EXPECT_GT(std::string(e.what()).size(), 100u);
    }
}

}  // namespace
}  // namespace sorvan
