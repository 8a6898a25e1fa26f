#include "mapi/protocol/runtime/addin_services.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mapi/protocol/runtime/message_notifier.h"

namespace sorvan {
namespace {

TEST(AddinServicesTest, DefaultsWithoutTheAddin) {
    ShowTrayBalloon("title", "text", kBalloonIconWarning, kBalloonQuota, true, kBalloonPhaseNone);
    EXPECT_EQ(GetOutlookVersionLevel(), kOutlookVersionUnknown);
    std::string text;
    EXPECT_EQ(QuotaPercent(900, 1000, &text), 90u);
    EXPECT_EQ(text, "Your mailbox is 90% full.");
    ShowMessageBox(nullptr, 15181, "text", "caption", kMessageBoxIconError);
}

TEST(AddinServicesTest, QuotaPercentInSixtyFourBits) {
    const struct {
        std::uint32_t used;
        std::uint32_t limit;
        std::uint32_t percent;
    } cases[] = {
        {0, 0, 0},
        {5, 0, 0},
        {899, 1000, 89},
        {900, 1000, 90},
        {1000, 1000, 100},
        {3000, 1000, 300},
        {4000000000u, 4000000001u, 99},
        {4294967295u, 1, 4294967295u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DefaultQuotaPercent(c.used, c.limit, nullptr), c.percent) << c.used << "/" << c.limit;
    }
}

class Addin : public AddinServices {
public:
    void ShowBalloon(const std::string& title, const std::string& text, int icon, int category, bool force,
                     int phase) override {
        shown.push_back(title + "|" + text + "|" + std::to_string(icon) + std::to_string(category) +
                        std::to_string(force) + std::to_string(phase));
    }
    std::uint32_t QuotaPercent(std::uint32_t, std::uint32_t, std::string* text) override {
        *text = "add-in text";
        return 42;
    }
    int OutlookVersionLevel() override { return 3; }
    std::vector<std::string> shown;
};

TEST(AddinServicesTest, InstalledAddinServes) {
    Addin addin;
    AddinServices* previous = SetAddinServices(&addin);
    ShowTrayBalloon("t", "x", kBalloonIconError, kBalloonConnection, false, kBalloonPhaseLost);
    std::string text;
    EXPECT_EQ(QuotaPercent(1, 2, &text), 42u);
    EXPECT_EQ(text, "add-in text");
    EXPECT_EQ(GetOutlookVersionLevel(), 3);
    EXPECT_EQ(SetAddinServices(previous), &addin);
    EXPECT_EQ(addin.shown, (std::vector<std::string>{"t|x|3402"}));
}

}  // namespace
}  // namespace sorvan
