#include "mapi/protocol/runtime/addin_services.h"

#include <atomic>

#include "lib/base/text/format.h"

namespace sorvan {

namespace {

std::atomic<AddinServices*> g_services{nullptr};

}  // namespace

AddinServices* SetAddinServices(AddinServices* services) {
    return g_services.exchange(services, std::memory_order_acq_rel);
}

void ShowTrayBalloon(const std::string& title, const std::string& text, int icon, int category, bool force,
                     int phase) {
    if (AddinServices* services = g_services.load(std::memory_order_acquire)) {
        services->ShowBalloon(title, text, icon, category, force, phase);
    }
}

std::uint32_t QuotaPercent(std::uint32_t used, std::uint32_t limit, std::string* text) {
    if (AddinServices* services = g_services.load(std::memory_order_acquire)) {
        return services->QuotaPercent(used, limit, text);
    }
    return DefaultQuotaPercent(used, limit, text);
}

int GetOutlookVersionLevel() {
    if (AddinServices* services = g_services.load(std::memory_order_acquire)) {
        return services->OutlookVersionLevel();
    }
    return kOutlookVersionUnknown;
}

void RequestUIThreadAction(int action) {
    if (AddinServices* services = g_services.load(std::memory_order_acquire)) {
        services->RequestUIThreadAction(action);
    }
}

std::uint32_t DefaultQuotaPercent(std::uint32_t used, std::uint32_t limit, std::string* text) {
    // In 64 bits: used * 100 overflows 32 bits from about 43 million units on.
    const std::uint64_t percent =
        limit == 0 ? 0 : static_cast<std::uint64_t>(used) * 100u / static_cast<std::uint64_t>(limit);
    const auto result = static_cast<std::uint32_t>(percent > 0xFFFFFFFFu ? 0xFFFFFFFFu : percent);
    if (text != nullptr) {
        *text = FormatToString("Your mailbox is %u%% full.", result);
    }
    return result;
}

}  // namespace sorvan
