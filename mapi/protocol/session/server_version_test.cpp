/*
 * Checks a table of versions on both sides of the limit, and prints the version of a row that
 * fails.
 */
#include "mapi/protocol/session/server_version.h"

#include <gtest/gtest.h>

namespace sorvan {
namespace {

// 8.1.2 and 8.1.3 meet at the limit; 7.300.0 and 8.0.259 show that a large later part cannot
// outweigh a smaller earlier one.
TEST(ServerVersionTest, FromEightOneThreeAndDevelopmentBuilds) {
    const struct {
        std::uint32_t major;
        std::uint32_t minor;
        std::uint32_t micro;
        bool supported;
    } cases[] = {
        {8, 1, 2, false},   {8, 1, 3, true},      {8, 1, 4, true},  {8, 2, 0, true},
        {9, 0, 0, true},    {7, 255, 255, false}, {0, 0, 0, true},  {0, 7, 1, true},
        {8, 0, 259, false}, {7, 300, 0, false},   {1, 0, 0, false}, {256, 0, 0, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsServerVersionSupported(c.major, c.minor, c.micro), c.supported)
            << c.major << "." << c.minor << "." << c.micro;
    }
}

}  // namespace
}  // namespace sorvan
