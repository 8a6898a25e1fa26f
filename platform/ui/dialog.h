// The few classes of the platform's application framework our dialogs are written against: a
// window object, the modal dialog and the progress control.
//
// A dialog names its template id; DoModal creates the dialog window and the controls its
// template lists (ui::RegisterDialogTemplate), visible, sends WM_INITDIALOG, shows it and runs the calling
// thread's message loop until EndDialog, then destroys the window. The dialog's default handling:
//   WM_COMMAND IDOK / IDCANCEL         OnOK / OnCancel (EndDialog with that id)
//   WM_SYSCOMMAND SC_CLOSE             WM_CLOSE, unless the system menu's Close item is grayed
//   WM_CLOSE                           IDCANCEL, unless the dialog's IDCANCEL button is disabled
//   WM_DESTROY                         OnDestroy
// Other messages, private ones included, reach the virtual WindowProc.
#pragma once

#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/window.h"

class CWnd {
public:
    CWnd() = default;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;
    // Destroys a window this object created and still holds (on its owning thread).
    virtual ~CWnd();

    HWND GetSafeHwnd() const { return m_hWnd; }
    // Wraps an existing window (a dialog's control) without taking it over.
    BOOL Attach(HWND window);
    HWND Detach();

    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;
    HWND GetDlgItem(int id) const;
    BOOL EnableWindow(BOOL enable = TRUE);
    BOOL IsWindowEnabled() const;
    HMENU GetSystemMenu(BOOL revert) const;
    BOOL DestroyWindow();

    HWND m_hWnd = nullptr;

protected:
    // Creates this object's own window of the calling thread, whose procedure is WindowProc.
    BOOL CreateHeadless(HWND parent, int controlId);

    // The window procedure; the default handles WM_DESTROY (OnDestroy) and passes everything to
    // DefWindowProcW.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual void OnDestroy() {}

private:
    bool created_ = false;
};

class CDialog : public CWnd {
public:
    explicit CDialog(UINT templateId, CWnd* parent = nullptr);

    // The EndDialog result, or -1 when the dialog cannot be created (an unknown template:
    // ERROR_RESOURCE_NAME_NOT_FOUND; the dialog already runs: ERROR_INVALID_FUNCTION).
    virtual INT_PTR DoModal();
    // Ends the modal loop with `result` once the current message has been handled.
    void EndDialog(int result);
    // A modeless page: the dialog window made as a child of `parent` from its template, hidden,
    // and WM_INITDIALOG sent; no loop of its own (the parent's modal loop serves it). FALSE as
    // DoModal's -1, or for a parent without a window. The window dies with this object or its parent.
    BOOL Create(CWnd* parent);
    // Called on WM_INITDIALOG; TRUE.
    virtual BOOL OnInitDialog();

    UINT TemplateId() const { return templateId_; }

protected:
    virtual void OnOK();
    virtual void OnCancel();
    // Whether the modal loop shows the dialog after WM_INITDIALOG; a dialog that appears later
    // (on a timer of its own) answers false.
    virtual bool ShowAtStart() const { return true; }
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    // The window and the template's controls (visible); false when the window cannot be made.
    bool CreateFromTemplate(HWND parent, const std::vector<ui::ControlTemplate>& controls);

    UINT templateId_;
    CWnd* parent_;
    bool ended_ = false;
    int result_ = IDCANCEL;
};

// A progress bar control of a dialog, attached with Attach(GetDlgItem(id)); every call is a PBM_
// message to it (controls.h).
class CProgressCtrl : public CWnd {
public:
    void SetRange32(int lower, int upper);
    void GetRange(int& lower, int& upper) const;
    int SetPos(int position);
    int GetPos() const;
    int OffsetPos(int delta);
    int SetStep(int step);
    int StepIt();
};
