#include "platform/ui/controls.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "platform/ui/window_data.h"

namespace {

constexpr int kProgressData = 1;
constexpr int kStyleData = 3;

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
    if (kind == ControlKind::kEdit) {
        HWND control = CreateHeadlessWindow(parent, id, DefWindowProcW);
        if (control != nullptr) {
            detail::SetWindowData(control, kStyleData, std::make_shared<DWORD>(style));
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

DWORD ControlStyle(HWND control) {
    std::shared_ptr<DWORD> style = std::static_pointer_cast<DWORD>(detail::GetWindowData(control, kStyleData));
    return style ? *style : 0;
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
