#include "platform/ui/controls.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/ui/testing/user.h"

namespace {

TEST(TextControlTest, PasswordFieldsTypedAndReadByTheUser) {
    HWND parent = ui::CreateHeadlessWindow(nullptr, 0, DefWindowProcW);
    ASSERT_NE(parent, nullptr);
    HWND field = ui::CreateControl(parent, 7, ui::ControlKind::kEdit, ES_PASSWORD);
    HWND label = ui::CreateControl(parent, 8, ui::ControlKind::kStatic, ES_PASSWORD);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(ui::ControlStyle(field), ES_PASSWORD);
    EXPECT_EQ(ui::ControlStyle(label), 0u) << "a style only for edit fields";
    EXPECT_TRUE(SetWindowTextW(field, u"secret"));
    char16_t text[16] = {};
    EXPECT_EQ(GetWindowTextW(field, text, 16), 6);
    EXPECT_EQ(std::u16string(text), u"secret") << "the owner reads a password field";

    // A person sees masks in a password field, the text in a label (whatever style it was given).
    ASSERT_TRUE(ui::test::TypeText(parent, 7, u"typed"));
    EXPECT_EQ(GetWindowTextW(field, text, 16), 5);
    EXPECT_EQ(std::u16string(text), u"typed");
    std::u16string seen;
    ASSERT_TRUE(ui::test::ReadText(parent, 7, &seen));
    EXPECT_EQ(seen, u"*****");
    SetWindowTextW(label, u"hello");
    ASSERT_TRUE(ui::test::ReadText(parent, 8, &seen));
    EXPECT_EQ(seen, u"hello");
    EXPECT_FALSE(ui::test::ReadText(parent, 9, &seen));
    EnableWindow(field, FALSE);
    EXPECT_FALSE(ui::test::TypeText(parent, 7, u"no")) << "a disabled field takes nothing";

    EXPECT_EQ(SetFocus(label), nullptr);
    EXPECT_EQ(ui::test::FocusedControl(parent), 8);
    EXPECT_EQ(SetFocus(field), label);
    DestroyWindow(parent);
    EXPECT_EQ(GetFocus(), nullptr) << "the focused control is gone";
}

}  // namespace
