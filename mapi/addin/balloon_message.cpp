#include "mapi/addin/balloon_message.h"

#include "mapi/addin/sys_tray_icon.h"

namespace sorvan {

void BalloonMessageJob::HandleSignal(ACastable* signal) {
    auto* message = sorvan::CastTo<BalloonMessageSignal>(signal);
    if (message == nullptr) {
        return;
    }
    pendingTitle_ = message->title != nullptr ? *message->title : std::u16string();
    pendingText_ = message->text != nullptr ? *message->text : std::u16string();
    pendingInfoFlags_ = message->infoFlags;
    if (DueTime() == kCronParked) {
        SetDueTime(1);
    }
}

void BalloonMessageJob::Run() {
    if (pendingInfoFlags_ == shownInfoFlags_ && pendingTitle_ == shownTitle_ && pendingText_ == shownText_) {
        SetDueTime(kCronParked);
        return;
    }
    shownTitle_ = pendingTitle_;
    shownText_ = pendingText_;
    shownInfoFlags_ = pendingInfoFlags_;
    icon_->ShowInfoTip(1, shownTitle_, shownText_, shownInfoFlags_, kBalloonTimeout);
    SetDueTime(cron_->Now() + kPacingSeconds);
}

std::u16string CutBalloonText(const std::u16string& text, std::size_t keepWhole, std::size_t cutAt) {
    if (text.size() <= keepWhole) {
        return text;
    }
    std::size_t cut = cutAt;
    // A high surrogate left at the end would stand without its partner: an invalid text.
    if (cut > 0 && text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) {
        --cut;
    }
    return text.substr(0, cut) + u"...";
}

}  // namespace sorvan
