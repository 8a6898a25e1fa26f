/*
 * Checks how a message box is answered without a person. DefaultButton turns the type flags into a
 * button's id, and MessageBoxW gives the installed policy's answer, or that default button once
 * the policy is cleared.
 */
#include "platform/ui/message_box.h"

#include <gtest/gtest.h>

namespace {

TEST(MessageBoxTest, DefaultButtonOfEachSet) {
    struct Case {
        UINT type;
        int expected;
    };
    const Case cases[] = {
        {MB_OK, IDOK},
        {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
        {MB_YESNO | MB_ICONQUESTION, IDYES},
        {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
        {MB_YESNO | MB_DEFBUTTON3, IDYES},  // no third button: the first
        {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
        {MB_CANCELTRYCONTINUE | MB_DEFBUTTON3, IDCONTINUE},
        {0x0F, 0},
    };
    for (const Case& c : cases) {
        // Names the failing type in the output, since the expectation sits in a loop.
        SCOPED_TRACE(c.type);
        EXPECT_EQ(ui::DefaultButton(c.type), c.expected);
    }
}

TEST(MessageBoxTest, ThePolicySeesTheBoxAndAnswersIt) {
    ui::MessageBoxRequest seen;
    ui::SetMessageBoxPolicy([&](const ui::MessageBoxRequest& request) {
        seen = request;
        return IDNO;
    });
    EXPECT_EQ(MessageBoxW(nullptr, u"Delete?", u"Sorvan", MB_YESNO | MB_ICONWARNING), IDNO);
    EXPECT_EQ(seen.text, u"Delete?");
    EXPECT_EQ(seen.caption, u"Sorvan");
    EXPECT_EQ(seen.type, MB_YESNO | MB_ICONWARNING);
    // The policy's lambda refers to the local `seen`, so it must go before this test returns.
    ui::SetMessageBoxPolicy(nullptr);
    EXPECT_EQ(MessageBoxW(nullptr, u"x", nullptr, MB_OKCANCEL | MB_DEFBUTTON2), IDCANCEL);
    EXPECT_EQ(MessageBoxW(nullptr, u"x", nullptr, 0x0F), 0);
}

}  // namespace
