// The balloons: texts cut, categories filtered, repeats dropped, the channels' pacing on the
// cron's clock, and the icon changes of the connection states on the timers' clock.
#include "mapi/addin/balloon_message.h"

#include <gtest/gtest.h>

#include "mapi/addin/sorvan_tray_icon.h"
#include "mapi/addin/tray_test_support.h"
#include "mapi/runtime/language_strings.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using test::Eventually;
using test::TrayFixture;

constexpr char16_t kPairHigh = 0xD83D;
constexpr char16_t kPairLow = 0xDE00;

std::u16string Repeat(std::size_t count) {
    return std::u16string(count, u'a');
}

TEST(BalloonMessageTest, TitlesAndTextsAreCutBeforeASurrogatePair) {
    const std::u16string pairAt60 = Repeat(59) + kPairHigh + kPairLow + u"bb";  // 63 units
    const std::u16string pairAt250 = Repeat(249) + kPairHigh + kPairLow;        // 251 units
    struct Case {
        const char* what;
        std::u16string text;
        std::size_t keepWhole;
        std::size_t cutAt;
        std::u16string expected;
    };
    const Case cases[] = {
        {"title of 62", Repeat(62), 62, 60, Repeat(62)},
        {"title of 63", Repeat(63), 62, 60, Repeat(60) + u"..."},
        {"title, pair across the cut", pairAt60, 62, 60, Repeat(59) + u"..."},
        {"title, pair before the cut", Repeat(58) + kPairHigh + kPairLow + u"abc", 62, 60,
         Repeat(58) + kPairHigh + kPairLow + u"..."},
        {"text of 249", Repeat(249), 249, 250, Repeat(249)},
        {"text of 250", Repeat(250), 249, 250, Repeat(250) + u"..."},
        {"text, pair across the cut", pairAt250, 249, 250, Repeat(249) + u"..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string cut = CutBalloonText(c.text, c.keepWhole, c.cutAt);
        EXPECT_EQ(cut, c.expected);
        // Whatever was cut is valid UTF-16: it survives a round trip.
        EXPECT_EQ(win32::Utf8ToUtf16(win32::Utf16ToUtf8(cut)), cut);
    }
}

TEST(BalloonMessageTest, TheShellAndTheRecordGetTheCutTexts) {
    TrayFixture fixture;
    CSorvanTrayIcon& tray = fixture.MakeTray();
    const std::u16string title = Repeat(59) + kPairHigh + kPairLow + u"bb";
    const std::u16string text = Repeat(249) + kPairHigh + kPairLow;
    ASSERT_EQ(tray.ShowBalloon(title, text, 2, 2, true, 0), 1);
    ASSERT_TRUE(Eventually([&] { return fixture.Balloons().size() == 1; }));
    EXPECT_EQ(fixture.Calls().back().infoTitle, Repeat(59) + u"...");
    EXPECT_EQ(fixture.Calls().back().info, Repeat(249) + u"...");
    EXPECT_EQ(tray.LastRecorded().title, Repeat(59) + u"...");
}

TEST(BalloonMessageTest, AChannelShowsTheFirstAtOnceTheLatestAfterAMinuteAndDropsTheOneBetween) {
    TrayFixture fixture;
    CSorvanTrayIcon& tray = fixture.MakeTray();
    EXPECT_EQ(tray.ShowBalloon(u"Sorvan", u"first", 1, 4, false, 0), 1);
    ASSERT_TRUE(Eventually([&] { return fixture.Balloons().size() == 1; }));
    EXPECT_EQ(tray.ShowBalloon(u"Sorvan", u"second", 1, 4, false, 0), 1);
    EXPECT_EQ(tray.ShowBalloon(u"Sorvan", u"third", 1, 4, false, 0), 1);
    fixture.AdvanceCron(59);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(fixture.Balloons(), std::vector<std::u16string>{u"first"});
    fixture.AdvanceCron(1);
    ASSERT_TRUE(Eventually([&] { return fixture.Balloons().size() == 2; }));
    EXPECT_EQ(fixture.Balloons(), (std::vector<std::u16string>{u"first", u"third"}));
    // Nothing new: the channel parks, and the next message is shown at once. The run that showed
    // "third" sets its next time after the shell call the test saw: the clock moves on only once
    // that run is over. Whether the channel has parked when "fourth" comes or is still due, it
    // shows "fourth" at once.
    fixture.WaitForIdleChannels();
    fixture.AdvanceCron(120);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(tray.ShowBalloon(u"Sorvan", u"fourth", 1, 4, false, 0), 1);
    ASSERT_TRUE(Eventually([&] { return fixture.Balloons().size() == 3; }));
    EXPECT_EQ(fixture.Balloons().back(), u"fourth");
}

TEST(BalloonMessageTest, CategoriesRepeatsAndForce) {
    struct Step {
        const char* what;
        const char16_t* text;
        int category;
        bool force;
        int state;
        int result;
    };
    struct Case {
        const char* what;
        DWORD filter;
        std::vector<Step> steps;
        std::vector<std::u16string> shown;
        std::u16string lastText;
    };
    const Case cases[] = {
        {"a repeated connection message",
         15,
         {{"first", u"lost", 4, false, 0, 1}, {"again", u"lost", 4, false, 0, 0}},
         {u"lost"},
         u"lost"},
        {"a forced password warning repeats, and its channel drops it",
         15,
         {{"first", u"expires", 2, true, 0, 1}, {"forced again", u"expires", 2, true, 0, 1}},
         {u"expires"},
         u"expires"},
        {"a repeat without force",
         15,
         {{"first", u"quota", 8, false, 0, 1}, {"again", u"quota", 8, false, 0, 0}},
         {u"quota"},
         u"quota"},
        {"filter 0: nothing shown, everything recorded",
         0,
         {{"sync", u"synchronising", 1, false, 0, 0},
          {"password", u"expires", 2, true, 0, 0},
          {"connection", u"restored", 4, false, 3, 0}},
         {},
         u"restored"},
        {"a category the filter leaves out",
         4,
         {{"quota", u"quota", 8, true, 0, 0}, {"connection", u"restored", 4, false, 3, 1}},
         {u"restored"},
         u"restored"},
        {"a connecting message is never shown nor recorded",
         15,
         {{"before", u"restored", 4, false, 3, 1}, {"connecting", u"reconnecting", 4, false, 1, 0}},
         {u"restored"},
         u"restored"},
        {"an unknown category goes to the other channel when it shares a bit",
         15,
         {{"category 24", u"odd", 24, false, 0, 1}, {"category 16", u"odder", 16, false, 0, 0}},
         {u"odd"},
         u"odder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TrayFixture fixture;
        CSorvanTrayIcon& tray = fixture.MakeTray(c.filter);
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.what);
            EXPECT_EQ(tray.ShowBalloon(u"Sorvan", step.text, 1, step.category, step.force, step.state),
                      step.result);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            tray.EndAnimation();
        }
        ASSERT_TRUE(Eventually([&] { return fixture.Balloons().size() >= c.shown.size(); }));
        // The channels' minute ends: a pending message equal to the one shown is dropped.
        fixture.AdvanceCron(60);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(fixture.Balloons(), c.shown);
        EXPECT_EQ(tray.LastRecorded().text, c.lastText);
    }
}

TEST(BalloonMessageTest, ConnectionStatesDriveTheIcon) {
    TrayFixture fixture;
    CSorvanTrayIcon& tray = fixture.MakeTray(0);
    struct Step {
        const char* what;
        int category;
        int state;
        const char16_t* text;
        int result;
        const char* icon;  // after one tick of the animation timer
        int animation;
        bool offline;
    };
    const Step steps[] = {
        {"connecting", 4, 1, u"connecting", 0, "connect2", 2, false},
        {"lost", 4, 2, u"lost", 0, "offline", 0, true},
        {"sync while offline: nothing", 1, 0, u"progress", 0, "offline", 0, true},
        {"connected", 4, 3, u"restored", 0, "main", 0, false},
        {"sync: its animation", 1, 0, u"progress", 0, "sync2", 1, false},
        {"sync ends", 1, 0, u"Your mailbox is up to date.", 0, "main", 0, false},
        {"sync again", 1, 0, u"progress 2", 0, "sync2", 1, false},
        {"connected ends only the connecting animation", 4, 3, u"restored", 0, "main", 1, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(tray.ShowBalloon(u"Sorvan", step.text, 1, step.category, false, step.state), step.result);
        fixture.AdvanceTimers(100);
        EXPECT_EQ(tray.AnimationKindNow(), step.animation);
        EXPECT_EQ(tray.OfflineIconShown(), step.offline);
        if (std::string(step.what) != "connected ends only the connecting animation") {
            EXPECT_EQ(fixture.ShownIconName(), step.icon);
        }
    }
    EXPECT_EQ(tray.LastRecorded().text, u"restored") << "the sync message while offline was not recorded";
    tray.EndAnimation();
    EXPECT_TRUE(fixture.Balloons().empty());
    // A left click shows the last message recorded, whatever the filter.
    SendMessageW(tray.Window(), kTrayCallbackMessage, 1, WM_LBUTTONUP);
    EXPECT_EQ(fixture.Balloons(), std::vector<std::u16string>{u"restored"});
}

TEST(BalloonMessageTest, ALeftClickBeforeAnyMessageShowsNothing) {
    TrayFixture fixture;
    CSorvanTrayIcon& tray = fixture.MakeTray();
    SendMessageW(tray.Window(), kTrayCallbackMessage, 1, WM_LBUTTONUP);
    EXPECT_TRUE(fixture.Balloons().empty());
}

TEST(BalloonMessageTest, WithoutAChannelTheBalloonIsShownDirectly) {
    TrayFixture fixture;
    CSorvanTrayIcon::Environment environment{nullptr, fixture.Library(), fixture.MainIcon()};
    CSorvanTrayIcon tray(environment);
    tray.SetMessageFilter(15);
    ASSERT_TRUE(tray.AddIcon(fixture.MainIcon(), 1, u"tip"));
    const std::size_t before = ui::test::ShellCalls().size();
    EXPECT_EQ(tray.ShowBalloon(u"Sorvan", u"direct", 1, 8, true, 0), FALSE) << "the icon is not shown yet";
    EXPECT_EQ(tray.SetIcon(1, tray.OfflineIcon()), FALSE);
    EXPECT_EQ(ui::test::ShellCalls().size(), before) << "nothing sent for an icon the shell does not know";
    ASSERT_TRUE(tray.ShowIcon(1)) << "still added, with the icon set meanwhile";
    EXPECT_EQ(ui::test::ShellCalls().back().message, NIM_ADD);
    EXPECT_EQ(ui::test::ShellCalls().back().iconName, "offline");
    EXPECT_EQ(tray.ShowBalloon(u"Sorvan", u"direct", 1, 8, true, 0), TRUE);
    EXPECT_EQ(ui::test::ShellCalls().back().info, u"direct");
}

}  // namespace
}  // namespace sorvan
