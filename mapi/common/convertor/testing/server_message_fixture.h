// Test support: a message that answers the server-message interface, with a body structure tree
// and a stream number set by the test. Every IMessage call goes to the message it wraps (one of
// the in-memory store's, say), which the fixture holds.
#pragma once

#include <memory>
#include <utility>

#include "mapi/common/object/server_objects.h"
#include "mapi/protocol/reply/body_structure_part.h"
#include "platform/mapi/com_object.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan::test {

// An object of `Interface` (IMessage or one derived from it) whose IMessage calls all go to the
// message it wraps; a test overrides the calls it answers itself.
template <class Interface, const IID& kInterfaceId>
class ForwardingMessage : public mapi::ComObject<Interface, kInterfaceId> {
public:
    // Holds one reference on `message` (of a live store) from now on.
    explicit ForwardingMessage(IMessage* message) : message_(message) { message_->AddRef(); }

    HRESULT GetLastError(HRESULT h, ULONG f, LPMAPIERROR* e) override { return message_->GetLastError(h, f, e); }
    HRESULT SaveChanges(ULONG f) override { return message_->SaveChanges(f); }
    HRESULT GetProps(LPSPropTagArray t, ULONG f, ULONG* c, LPSPropValue* v) override {
        return message_->GetProps(t, f, c, v);
    }
    HRESULT GetPropList(ULONG f, LPSPropTagArray* t) override { return message_->GetPropList(f, t); }
    HRESULT OpenProperty(ULONG t, LPCIID i, ULONG o, ULONG f, LPUNKNOWN* u) override {
        return message_->OpenProperty(t, i, o, f, u);
    }
    HRESULT SetProps(ULONG c, LPSPropValue v, LPSPropProblemArray* p) override { return message_->SetProps(c, v, p); }
    HRESULT DeleteProps(LPSPropTagArray t, LPSPropProblemArray* p) override { return message_->DeleteProps(t, p); }
    HRESULT CopyTo(ULONG a, LPCIID b, LPSPropTagArray c, ULONG_PTR d, LPMAPIPROGRESS e, LPCIID f, LPVOID g, ULONG h,
                   LPSPropProblemArray* i) override {
        return message_->CopyTo(a, b, c, d, e, f, g, h, i);
    }
    HRESULT CopyProps(LPSPropTagArray a, ULONG_PTR b, LPMAPIPROGRESS c, LPCIID d, LPVOID e, ULONG f,
                      LPSPropProblemArray* g) override {
        return message_->CopyProps(a, b, c, d, e, f, g);
    }
    HRESULT GetNamesFromIDs(LPSPropTagArray* a, LPGUID b, ULONG c, ULONG* d, LPMAPINAMEID** e) override {
        return message_->GetNamesFromIDs(a, b, c, d, e);
    }
    HRESULT GetIDsFromNames(ULONG a, LPMAPINAMEID* b, ULONG c, LPSPropTagArray* d) override {
        return message_->GetIDsFromNames(a, b, c, d);
    }
    HRESULT GetAttachmentTable(ULONG f, LPMAPITABLE* t) override { return message_->GetAttachmentTable(f, t); }
    HRESULT OpenAttach(ULONG n, LPCIID i, ULONG f, LPATTACH* a) override { return message_->OpenAttach(n, i, f, a); }
    HRESULT CreateAttach(LPCIID i, ULONG f, ULONG* n, LPATTACH* a) override {
        return message_->CreateAttach(i, f, n, a);
    }
    HRESULT DeleteAttach(ULONG n, ULONG_PTR u, LPMAPIPROGRESS p, ULONG f) override {
        return message_->DeleteAttach(n, u, p, f);
    }
    HRESULT GetRecipientTable(ULONG f, LPMAPITABLE* t) override { return message_->GetRecipientTable(f, t); }
    HRESULT ModifyRecipients(ULONG f, LPADRLIST m) override { return message_->ModifyRecipients(f, m); }
    HRESULT SubmitMessage(ULONG f) override { return message_->SubmitMessage(f); }
    HRESULT SetReadFlag(ULONG f) override { return message_->SetReadFlag(f); }

protected:
    ~ForwardingMessage() override { message_->Release(); }

    IMessage* message_;
};

class ServerMessageFixture final : public ForwardingMessage<IVynMessage, IID_SORVAN_IMessage> {
public:
    explicit ServerMessageFixture(IMessage* message) : ForwardingMessage(message) {}

    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object != nullptr && (riid == IID_IMessage || riid == IID_IMAPIProp)) {
            AddRef();
            *object = static_cast<IMessage*>(this);
            return S_OK;
        }
        return ComObject::QueryInterface(riid, object);
    }

    void SetTree(std::unique_ptr<BodyStructurePart> tree) { tree_ = std::move(tree); }
    void SetStreamId(ULONG id) { streamId_ = id; }
    const BodyStructurePart* BodyStructure() override { return tree_.get(); }
    ULONG ServerStreamId() override { return streamId_; }

private:
    std::unique_ptr<BodyStructurePart> tree_;
    ULONG streamId_ = 0;
};

}  // namespace sorvan::test
