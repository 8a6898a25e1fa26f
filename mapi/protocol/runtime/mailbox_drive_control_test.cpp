/*
 * Drives the control with a fake engine that writes its starts and stops into a global list, and
 * compares that list and the reported drive after each setting. Two global strings choose which
 * drive refuses to start and which counts as already mounted, so the tests reach both kinds of
 * failure without a real drive. The fake's state is shared by the tests of the file, which set or
 * clear what they depend on.
 */
#include "mapi/protocol/runtime/mailbox_drive_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/core/errors.h"
#include "lib/base/testing/log_capture.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using Action = FuseDriveSetting::Action;

// What the engines did, in order, for the test to read.
std::vector<std::string> events;
// Engines made from now on refuse to start on this drive.
std::string refusedDrive;
// ... and on this one because it is already mounted.
std::string mountedDrive = "A:";

class RecordingEngine final : public Rido::Engine {
public:
    int Start(const char* drive, bool runOnCallerThread, int timeoutMs) override {
        drive_ = drive;
        // Gives "start M: 1000" for a start on a thread of the engine's own and "start M: here
        // 1000" for one on the caller's, so the expected texts also check the flag and the time
        // limit the control passes.
        events.push_back("start " + drive_ + (runOnCallerThread ? " here " : " ") + std::to_string(timeoutMs));
        if (drive_ == mountedDrive) {
            ::SetLastError(HE_DOKAN_DRIVE);  // the folder is mounted by another process
            return -1;
        }
        if (drive_ == refusedDrive) {
            ::SetLastError(HE_DOKAN_START);
            return -1;
        }
        return 0;
    }
    int Stop() override {
        events.push_back("stop " + drive_);
        return 0;
    }
    bool CreateRoot() override { return false; }

private:
    std::string drive_;
};

std::unique_ptr<Rido::Engine> MakeEngine(ProfileContext&) {
    return std::make_unique<RecordingEngine>();
}

FuseDriveSetting Drive(char letter) {
    return {Action::kDrive, letter};
}
const FuseDriveSetting kKeep{Action::kKeep, 0};
const FuseDriveSetting kNone{Action::kNoDrive, 0};

TEST(MailboxDriveControlTest, FollowsTheValue) {
    struct Step {
        FuseDriveSetting setting;
        std::vector<std::string> events;
        std::string drive;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // In the last case the first refusal of A sets refused_, so the second A makes no event. M
    // clears it, the next A stops M and is refused again, and kNone clears it once more, so the
    // final A is tried anew. R fails with a different error, which is not remembered, and is
    // therefore tried each time.
    const Case cases[] = {
        {"start, keep, same letter, stop",
         {{Drive('M'), {"start M: 1000"}, "M:"},
          {kKeep, {}, "M:"},
          {Drive('M'), {}, "M:"},
          {kNone, {"stop M:"}, ""},
          {kNone, {}, ""}}},
        {"another letter moves the drive",
         {{Drive('M'), {"start M: 1000"}, "M:"}, {Drive('N'), {"stop M:", "start N: 1000"}, "N:"}}},
        {"a drive that does not start runs nowhere and is tried again",
         {{Drive('R'), {"start R: 1000"}, ""},
          {Drive('R'), {"start R: 1000"}, ""},
          {Drive('S'), {"start S: 1000"}, "S:"}}},
        {"moving to a drive that does not start leaves none",
         {{Drive('M'), {"start M: 1000"}, "M:"},
          {Drive('R'), {"stop M:", "start R: 1000"}, ""},
          {kNone, {}, ""}}},
        {"keep without a drive", {{kKeep, {}, ""}}},
        {"a drive mounted by another process is tried once until the value changes",
         {{Drive('A'), {"start A: 1000"}, ""},
          {Drive('A'), {}, ""},
          {Drive('M'), {"start M: 1000"}, "M:"},
          {Drive('A'), {"stop M:", "start A: 1000"}, ""},
          {Drive('A'), {}, ""},
          {kNone, {}, ""},
          {Drive('A'), {"start A: 1000"}, ""}}},
    };
    ProfileContext context;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        refusedDrive = "R:";
        MailboxDriveControl control(context, MakeEngine);
        for (const Step& step : c.steps) {
            // Also drops the stop that the previous case's control records in its destructor when
            // a case ends with a running drive, such as N in the second case.
            events.clear();
            control.Apply(step.setting);
            EXPECT_EQ(events, step.events);
            EXPECT_EQ(control.Drive(), step.drive);
        }
    }
}

TEST(MailboxDriveControlTest, LogsAndStopsAtTheEnd) {
    ProfileContext context;
    testing::ScopedLogCapture capture;
    refusedDrive = "R:";
    events.clear();
    {
        // The inner scope ends the control before the checks, so the stop of Q made by its
        // destructor is among the events and the log lines.
        MailboxDriveControl control(context, MakeEngine);
        control.Apply(Drive('R'));
        control.Apply(Drive('Q'));
    }
    EXPECT_EQ(events, (std::vector<std::string>{"start R: 1000", "start Q: 1000", "stop Q:"}));
    std::vector<std::string> texts;
    for (const auto& line : capture.Lines()) {
        texts.push_back(line.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Unable to start OLK Rido Engine using drive R:",
                         "OLK Rido Engine started using drive Q:", "OLK Rido Engine stopped"}));
}

TEST(MailboxDriveControlTest, WithoutAnEngineNothingRuns) {
    ProfileContext context;
    // With a null factory Apply returns before letter_ is set, so no drive is reported.
    MailboxDriveControl control(context, nullptr);
    control.Apply(Drive('M'));
    EXPECT_EQ(control.Drive(), "");
    control.Apply(kNone);
    EXPECT_EQ(control.Drive(), "");
}

}  // namespace
}  // namespace sorvan
