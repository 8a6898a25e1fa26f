// The message wrapper's attachment, recipient, submission and read-flag methods. Until their
// own rules come, each passes to the offline message in its frame; changes need
// MAPI_ACCESS_MODIFY.
#include "mapi/offline/message_wrapper.h"

#include "mapi/offline/message_wrapper_frame.h"
#include "mapi/offline/msg_store_wrapper.h"

namespace sorvan {

namespace {

using folder_wrapper::Logged;

HRESULT RefusedNoAccess(const char* prefix) {
    LogInfo("%s: failed: MAPI_E_NO_ACCESS", prefix);
    return MAPI_E_NO_ACCESS;
}

}  // namespace

HRESULT CMessageWrapper::GetAttachmentTable(ULONG ulFlags, LPMAPITABLE* lppTable) {
    Frame frame(this, kGetAttachmentTable);
    SORVAN_MESSAGE_PREFIX("MsgGetAttachmentTable(flags=%08X)", static_cast<unsigned>(ulFlags));
    SORVAN_MESSAGE_LIVE();
    SetLastErrorSource(ErrorSource::kOffline);
    HRESULT hr = offline_->GetAttachmentTable(ulFlags, lppTable);
    hr = owner_->WrapLocalTable(hr, lppTable, IsAssociatedMessage(), OwnedMessage() ? 0xFFFFFFFF : AllowedAccess(),
                                this);
    return Logged(prefix.Text(), hr);
}

HRESULT CMessageWrapper::OpenAttach(ULONG ulAttachmentNum, LPCIID lpInterface, ULONG ulFlags, LPATTACH* lppAttach) {
    Frame frame(this, kOpenAttach);
    SORVAN_MESSAGE_PREFIX("MsgOpenAttach(attachNum=%u, flags=%08X)", static_cast<unsigned>(ulAttachmentNum),
                          static_cast<unsigned>(ulFlags));
    SORVAN_MESSAGE_LIVE();
    if (!HasAccess(MAPI_ACCESS_MODIFY)) {
        if ((ulFlags & MAPI_MODIFY) != 0) {
            return RefusedNoAccess(prefix.Text());
        }
        ulFlags &= ~static_cast<ULONG>(MAPI_BEST_ACCESS);
    }
    SetLastErrorSource(ErrorSource::kOffline);
    return Logged(prefix.Text(), offline_->OpenAttach(ulAttachmentNum, lpInterface, ulFlags, lppAttach));
}

HRESULT CMessageWrapper::CreateAttach(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulAttachmentNum,
                                      LPATTACH* lppAttach) {
    Frame frame(this, kCreateAttach);
    SORVAN_MESSAGE_PREFIX("MsgCreateAttach(flags=%08X)", static_cast<unsigned>(ulFlags));
    SORVAN_MESSAGE_LIVE();
    if (!HasAccess(MAPI_ACCESS_MODIFY)) {
        return RefusedNoAccess(prefix.Text());
    }
    const HRESULT hr = offline_->CreateAttach(lpInterface, ulFlags, lpulAttachmentNum, lppAttach);
    if (SUCCEEDED(hr) && !NoRemoteSync()) {
        hasDirtyAttach_.store(true, std::memory_order_release);
    }
    if (FAILED(hr)) {
        SetLastErrorSource(ErrorSource::kOffline);
    }
    return Logged(prefix.Text(), hr);
}

HRESULT CMessageWrapper::DeleteAttach(ULONG ulAttachmentNum, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                                      ULONG ulFlags) {
    Frame frame(this, kDeleteAttach);
    SORVAN_MESSAGE_PREFIX("MsgDeleteAttach(attachNum=%u, flags=%08X)", static_cast<unsigned>(ulAttachmentNum),
                          static_cast<unsigned>(ulFlags));
    SORVAN_MESSAGE_LIVE();
    if (!HasAccess(MAPI_ACCESS_MODIFY)) {
        return RefusedNoAccess(prefix.Text());
    }
    const HRESULT hr = offline_->DeleteAttach(ulAttachmentNum, ulUIParam, lpProgress, ulFlags);
    if (SUCCEEDED(hr) && !NoRemoteSync()) {
        hasDirtyAttach_.store(true, std::memory_order_release);
    }
    if (FAILED(hr)) {
        SetLastErrorSource(ErrorSource::kOffline);
    }
    return Logged(prefix.Text(), hr);
}

HRESULT CMessageWrapper::GetRecipientTable(ULONG ulFlags, LPMAPITABLE* lppTable) {
    Frame frame(this, kGetRecipientTable);
    SORVAN_MESSAGE_PREFIX("MsgGetRecipientTable(flags=%08X)", static_cast<unsigned>(ulFlags));
    SORVAN_MESSAGE_LIVE();
    SetLastErrorSource(ErrorSource::kOffline);
    HRESULT hr = offline_->GetRecipientTable(ulFlags, lppTable);
    hr = owner_->WrapLocalTable(hr, lppTable, IsAssociatedMessage(), OwnedMessage() ? 0xFFFFFFFF : AllowedAccess(),
                                this);
    return Logged(prefix.Text(), hr);
}

HRESULT CMessageWrapper::ModifyRecipients(ULONG ulFlags, LPADRLIST lpMods) {
    Frame frame(this, kModifyRecipients);
    SORVAN_MESSAGE_PREFIX("MsgModifyRecipients(flags=%08X)", static_cast<unsigned>(ulFlags));
    SORVAN_MESSAGE_LIVE();
    if (!HasAccess(MAPI_ACCESS_MODIFY)) {
        return RefusedNoAccess(prefix.Text());
    }
    const HRESULT hr = offline_->ModifyRecipients(ulFlags, lpMods);
    if (FAILED(hr)) {
        SetLastErrorSource(ErrorSource::kOffline);
    } else if (IsSpecialMessage()) {
        AddOfflineActions(MESSAGE_FULL_SYNC);
    } else if (!NoRemoteSync()) {
        AddOfflineActions(MESSAGE_RCPT_SYNC);
    }
    return Logged(prefix.Text(), hr);
}

HRESULT CMessageWrapper::SubmitMessage(ULONG ulFlags) {
    Frame frame(this, kSubmitMessage);
    SORVAN_MESSAGE_PREFIX("MsgSubmitMessage(flags=%08X)", static_cast<unsigned>(ulFlags));
    SORVAN_MESSAGE_LIVE();
    LogWarning("%s: failed: MAPI_E_NO_SUPPORT", prefix.Text());
    return MAPI_E_NO_SUPPORT;
}

HRESULT CMessageWrapper::SetReadFlag(ULONG ulFlags) {
    Frame frame(this, kSetReadFlag);
    SORVAN_MESSAGE_PREFIX("MsgSetReadFlag(flags=%08X)", static_cast<unsigned>(ulFlags));
    SORVAN_MESSAGE_LIVE();
    HRESULT hr = offline_->SetReadFlag(ulFlags);
    if (FAILED(hr)) {
        SetLastErrorSource(ErrorSource::kOffline);
        return Logged(prefix.Text(), hr);
    }
    hr = UpdateWrappedFlags(true);
    return Logged(prefix.Text(), hr);
}

}  // namespace sorvan
