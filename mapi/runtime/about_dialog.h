// CAboutDlg: the about dialog the add-in's About command opens (template 208). Its title is text
// 15034 of the language library with the product title, control 1225 the product title, control
// 1226 text 15035 with the five version numbers, control 1227 the branding library's about text
// (109); both window icons are the branding icon.
#pragma once

#include "platform/ui/dialog.h"

namespace sorvan {

class CAboutDlg : public CDialog {
public:
    static constexpr UINT IDD = 208;
    static constexpr int kTitleControl = 1225;
    static constexpr int kVersionControl = 1226;
    static constexpr int kAboutControl = 1227;

    explicit CAboutDlg(CWnd* parent = nullptr);

    BOOL OnInitDialog() override;
};

}  // namespace sorvan
