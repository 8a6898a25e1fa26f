// The Python peers' host: one interpreter a script, each run afresh in the program's environment
// and folder of the moment, failures failing the test without ending the host.
#include "lib/base/testing/python_peer.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/win32/testing/temp_directory.h"

namespace sorvan::testing {
namespace {

// Every call names the same interpreter and script, so the tests share one host until it fails; a
// failed run returns no lines, hence the size checks and at(0).
std::vector<std::string> Ask(const std::string& requests) {
    return RunPythonPeer(SORVAN_PYTHON3, SORVAN_HOST_TEST_PEER, requests);
}

TEST(PythonPeerHostTest, EachRunIsAFreshScriptInTheSameInterpreter) {
    const std::vector<std::string> first = Ask("pid\nruns\n");
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1], "1");
    const std::vector<std::string> second = Ask("pid\nruns\n");
    // An equal pid shows the interpreter stayed, and an equal run count of 1 that the script began
    // afresh.
    EXPECT_EQ(second, first);
}

TEST(PythonPeerHostTest, TheProgramsEnvironmentAndFolderOfTheMomentReachTheScript) {
    const std::string before = Ask("folder\n").at(0);
    ASSERT_EQ(::setenv("SORVAN_PEER_HOST_TEST", "first", 1), 0);
    ASSERT_EQ(::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1), 0);
    // The host's environment dates from its start; these values arrive because each question
    // carries a copy of environ. EST5EDT is UTC-5, or -0400 in daylight time.
    EXPECT_EQ(Ask("env SORVAN_PEER_HOST_TEST\noffset\n"), (std::vector<std::string>{"first", "-0400"}));

    ASSERT_EQ(::setenv("SORVAN_PEER_HOST_TEST", "second", 1), 0);
    ASSERT_EQ(::setenv("TZ", "UTC0", 1), 0);
    win32::test::TemporaryDirectory folder;
    ASSERT_EQ(::chdir(folder.Path().c_str()), 0);
    const std::vector<std::string> moved = Ask("env SORVAN_PEER_HOST_TEST\noffset\nfolder\n");
    ASSERT_EQ(::chdir(before.c_str()), 0);
    ASSERT_EQ(::unsetenv("SORVAN_PEER_HOST_TEST"), 0);
    ASSERT_EQ(::unsetenv("TZ"), 0);
    EXPECT_EQ(moved, (std::vector<std::string>{"second", "+0000", folder.Path()}));
    // A variable unset here must vanish from the script too, not linger from the previous run.
    EXPECT_EQ(Ask("env SORVAN_PEER_HOST_TEST\n"), std::vector<std::string>{"-"});
}

TEST(PythonPeerHostTest, BytesWrittenToDescriptorOneStayOutOfTheAnswer) {
    // The host starts with descriptor 1 on the answer socket, where stray bytes would corrupt the
    // STATUS line or the counted output.
    EXPECT_EQ(Ask("stray\nruns\n"), (std::vector<std::string>{"answer", "1"}));
}

TEST(PythonPeerHostTest, AFailedRunFailsTheTestAndTheHostAnswersTheNext) {
    const std::string pid = Ask("pid\n").at(0);
    struct Case {
        const char* request;
        const char* failure;
    };
    const Case cases[] = {
        {"exit 3\n", "status 3"},
        {"raise\n", "status 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // A non-zero status is still a complete answer, so the socket stays open and the pid below
        // is unchanged.
        EXPECT_NONFATAL_FAILURE(EXPECT_TRUE(Ask(c.request).empty()), c.failure);
        EXPECT_EQ(Ask("pid\n"), std::vector<std::string>{pid});
    }
}

TEST(PythonPeerHostTest, AHostThatEndsFailsItsRunAndTheNextRunStartsAnother) {
    const std::string pid = Ask("pid\n").at(0);
    EXPECT_NONFATAL_FAILURE(EXPECT_TRUE(Ask("die\n").empty()), "ended before it answered");
    const std::vector<std::string> next = Ask("pid\nruns\n");
    ASSERT_EQ(next.size(), 2u);
    // The replacement is forked before the old Host is destroyed and reaps its child, so the old
    // pid cannot be reused yet.
    EXPECT_NE(next[0], pid);
    EXPECT_EQ(next[1], "1");
}

}  // namespace
}  // namespace sorvan::testing
