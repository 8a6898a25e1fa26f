#include "lib/base/scan/scanner_error.h"

#include <sstream>

#include <gtest/gtest.h>

#undef yyFlexLexer
#define yyFlexLexer llScannerProbeFlexLexer
#include <FlexLexer.h>

namespace sorvan {
namespace {

// flex's own hook would print and exit(2); ours throws and leaves the process running.
TEST(ScannerErrorTest, InternalScannerErrorThrowsInsteadOfExiting) {
    std::istringstream input("ab");
    llScannerProbeFlexLexer ordinary(&input);
    EXPECT_EQ(ordinary.yylex(), 2);
    EXPECT_EQ(ordinary.yylex(), 2);
    EXPECT_EQ(ordinary.yylex(), 0);

    std::istringstream overflow("ax");
    llScannerProbeFlexLexer scanner(&overflow);
    EXPECT_EQ(scanner.yylex(), 2);
    try {
        scanner.yylex();
        FAIL() << "the push-back overflow did not reach the hook";
    } catch (const ScannerError& error) {
        EXPECT_NE(std::string(error.what()).find("push-back"), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace sorvan
