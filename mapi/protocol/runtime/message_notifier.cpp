/*
 * Passes message boxes to one notifier shared by the whole process. The pointer is swapped
 * atomically but not counted, so a replaced notifier must outlive calls already running in it.
 */
#include "mapi/protocol/runtime/message_notifier.h"

#include <atomic>

namespace sorvan {

namespace {

std::atomic<MessageNotifier*> g_notifier{nullptr};

}  // namespace

MessageNotifier* SetMessageNotifier(MessageNotifier* notifier) {
    return g_notifier.exchange(notifier, std::memory_order_acq_rel);
}

void ShowMessageBox(HWND owner, std::uint32_t textId, const std::string& text, const std::string& caption,
                    UINT icon) {
    if (MessageNotifier* notifier = g_notifier.load(std::memory_order_acquire)) {
        notifier->ShowMessageBox(owner, textId, text, caption, icon);
    }
}

}  // namespace sorvan
