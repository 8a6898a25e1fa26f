#include "platform/ui/controls.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "platform/ui/window_data.h"

namespace {

constexpr int kProgressData = 1;
constexpr int kTextData = 3;

// A static text's or an edit field's text. Changed by its owner's procedure or a scripted user;
// read from any thread.
struct TextControl {
    std::mutex lock;
    std::u16string text;
    DWORD style = 0;
};

LRESULT TextProcedure(TextControl& control, UINT message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard guard(control.lock);
    switch (message) {
        case WM_SETTEXT: {
            const auto* text = reinterpret_cast<const char16_t*>(lParam);
            control.text = text != nullptr ? std::u16string(text) : std::u16string();
            return TRUE;
        }
        case WM_GETTEXT: {
            auto* buffer = reinterpret_cast<char16_t*>(lParam);
            const std::size_t size = static_cast<std::size_t>(wParam);
            if (buffer == nullptr || size == 0) {
                return 0;
            }
            const std::size_t count = std::min(control.text.size(), size - 1);
            std::copy_n(control.text.data(), count, buffer);
            buffer[count] = u'\0';
            return static_cast<LRESULT>(count);
        }
        case WM_GETTEXTLENGTH:
            return static_cast<LRESULT>(control.text.size());
        default:
            return 0;
    }
}

std::atomic<HWND> g_focus{nullptr};

// A progress bar's state. Changed only by its owner's procedure; read from any thread.
struct ProgressBar {
    std::mutex lock;
    int low = 0;
    int high = 100;
    int position = 0;
    int step = 10;

    // Positions past the top start over from the bottom, as the platform's bar does.
    void Place(int wanted) {
        if (wanted > high) {
            const long long span = static_cast<long long>(high) - low;
            wanted = span > 0 ? static_cast<int>(low + (static_cast<long long>(wanted) - low) % span) : low;
        }
        position = wanted < low ? low : wanted;
    }
    void Clamp() { position = position < low ? low : (position > high ? high : position); }
};

LRESULT PackRange(int low, int high) {
    return MAKELPARAM(static_cast<WORD>(low), static_cast<WORD>(high));
}

LRESULT ProgressProcedure(ProgressBar& bar, UINT message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard guard(bar.lock);
    const int previous = bar.position;
    switch (message) {
        case PBM_SETPOS:
            bar.position = static_cast<int>(wParam);
            bar.Clamp();
            return previous;
        case PBM_DELTAPOS:
            bar.position = static_cast<int>(bar.position + static_cast<int>(wParam));
            bar.Clamp();
            return previous;
        case PBM_SETSTEP: {
            const int previousStep = bar.step;
            bar.step = static_cast<int>(wParam);
            return previousStep;
        }
        case PBM_STEPIT:
            bar.Place(static_cast<int>(static_cast<long long>(bar.position) + bar.step));
            return previous;
        case PBM_SETRANGE:
        case PBM_SETRANGE32: {
            const LRESULT previousRange = PackRange(bar.low, bar.high);
            if (message == PBM_SETRANGE) {
                bar.low = LOWORD(static_cast<std::uintptr_t>(lParam));
                bar.high = HIWORD(static_cast<std::uintptr_t>(lParam));
            } else {
                bar.low = static_cast<int>(wParam);
                bar.high = static_cast<int>(lParam);
            }
            bar.Clamp();
            return previousRange;
        }
        case PBM_GETRANGE:
            if (lParam != 0) {
                *reinterpret_cast<PBRANGE*>(lParam) = PBRANGE{bar.low, bar.high};
            }
            return wParam != 0 ? bar.low : bar.high;
        case PBM_GETPOS:
            return bar.position;
        default:
            return 0;
    }
}

std::mutex& TemplateLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::map<int, std::vector<ui::ControlTemplate>>& Templates() {
    static auto* templates = new std::map<int, std::vector<ui::ControlTemplate>>;
    return *templates;
}

}  // namespace

namespace ui {

HWND CreateControl(HWND parent, int id, ControlKind kind, DWORD style) {
    if (kind == ControlKind::kStatic || kind == ControlKind::kEdit) {
        auto text = std::make_shared<TextControl>();
        text->style = kind == ControlKind::kEdit ? style : 0;
        HWND control = CreateHeadlessWindow(parent, id, [text](HWND, UINT message, WPARAM wParam, LPARAM lParam) {
            return TextProcedure(*text, message, wParam, lParam);
        });
        if (control != nullptr) {
            detail::SetWindowData(control, kTextData, text);
        }
        return control;
    }
    if (kind != ControlKind::kProgressBar) {
        return CreateHeadlessWindow(parent, id, DefWindowProcW);
    }
    auto bar = std::make_shared<ProgressBar>();
    HWND control = CreateHeadlessWindow(parent, id, [bar](HWND, UINT message, WPARAM wParam, LPARAM lParam) {
        return ProgressProcedure(*bar, message, wParam, lParam);
    });
    if (control != nullptr) {
        detail::SetWindowData(control, kProgressData, bar);
    }
    return control;
}

void RegisterDialogTemplate(int templateId, std::vector<ControlTemplate> controls) {
    std::lock_guard guard(TemplateLock());
    Templates()[templateId] = std::move(controls);
}

bool FindDialogTemplate(int templateId, std::vector<ControlTemplate>* controls) {
    std::lock_guard guard(TemplateLock());
    auto found = Templates().find(templateId);
    if (found == Templates().end()) {
        return false;
    }
    *controls = found->second;
    return true;
}

bool ReadProgressState(HWND control, ProgressState* state) {
    std::shared_ptr<ProgressBar> bar =
        std::static_pointer_cast<ProgressBar>(detail::GetWindowData(control, kProgressData));
    if (!bar) {
        return false;
    }
    std::lock_guard guard(bar->lock);
    *state = ProgressState{bar->low, bar->high, bar->position, bar->step};
    return true;
}

bool ReadControlText(HWND control, std::u16string* text, DWORD* style) {
    std::shared_ptr<TextControl> data =
        std::static_pointer_cast<TextControl>(detail::GetWindowData(control, kTextData));
    if (!data) {
        return false;
    }
    std::lock_guard guard(data->lock);
    if (text != nullptr) {
        *text = data->text;
    }
    if (style != nullptr) {
        *style = data->style;
    }
    return true;
}

bool WriteControlText(HWND control, std::u16string_view text) {
    std::shared_ptr<TextControl> data =
        std::static_pointer_cast<TextControl>(detail::GetWindowData(control, kTextData));
    if (!data) {
        return false;
    }
    std::lock_guard guard(data->lock);
    data->text = std::u16string(text);
    return true;
}

}  // namespace ui

HWND SetFocus(HWND window) {
    if (window != nullptr && !IsWindow(window)) {
        return nullptr;
    }
    return g_focus.exchange(window);
}

HWND GetFocus() {
    HWND focus = g_focus.load();
    return focus != nullptr && IsWindow(focus) ? focus : nullptr;
}

std::u16string GetWindowTextString(HWND window) {
    const auto length = static_cast<std::size_t>(SendMessageW(window, WM_GETTEXTLENGTH, 0, 0));
    std::u16string text(length + 1, u'\0');
    const auto copied = static_cast<std::size_t>(
        SendMessageW(window, WM_GETTEXT, static_cast<WPARAM>(text.size()), reinterpret_cast<LPARAM>(text.data())));
    text.resize(std::min(copied, length));
    return text;
}
