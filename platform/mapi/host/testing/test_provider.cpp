// A provider library for the harness's tests: a store provider over MemoryStore, a transport
// that records what it sends in its status row, and a service entry. It exports only
// MSProviderInit, XPProviderInit and ServiceEntry (test_provider.map); MAPI's memory functions
// come from the host through the stub.
//
// Behaviour the tests steer through the provider's profile section:
// - kNullLogonTag (PT_BOOLEAN) true: Logon answers S_OK with no IMSLogon, as a faulty provider
//   would, so the host's handling of it shows;
// - a given value kFailServiceTag makes ServiceEntry fail with MAPI_E_USER_CANCEL and a MAPIERROR.
// The store's and the transport's answers to the spooler are scripted through the exported
// functions of test_provider_tags.h, which also tell what they were asked.
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/mapi/com_object.h"
#include "platform/mapi/host/mapi_stub.h"
#include "platform/mapi/host/prop_object.h"
#include "platform/mapi/host/snapshot_table.h"
#include "platform/mapi/host/testing/test_provider_tags.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/provider_interfaces.h"
#include "platform/mapi/table/table_data.h"
#include "platform/mapi/testing/memory_objects.h"

namespace {

using mapi::ComObject;
using mapi::test::MemoryStore;

constexpr ULONG kEntryPrefix = 20;  // 4 flag bytes and the provider UID before the store's own id

// What the tests script and read back (test_provider_tags.h).
struct Script {
    // Guards the other fields. It is not recursive and Log takes it, so calling Log while holding
    // it would deadlock.
    std::mutex mutex;
    // Answers for SubmitMessage, used first in, first out: the result code, and the number
    // reported through its last parameter when that code is a failure.
    std::deque<std::pair<HRESULT, ULONG>> submitAnswers;
    // How many coming FinishedMsg calls are still to fail; each failure takes one off.
    ULONG finishFailures = 0;
    std::vector<std::string> events;
    // Backs the pointer that SorvanTestTakeEvents returns, so the text outlives that call.
    std::string taken;
};

// The static is built on first use, and the language makes that safe across threads. The store,
// the transport and the exported functions all share this one object.
Script& TheScript() {
    static Script script;
    return script;
}

void Log(std::string event) {
    Script& script = TheScript();
    std::lock_guard lock(script.mutex);
    script.events.push_back(std::move(event));
}

// Gives "?" when the subject cannot be read, so an event is logged either way. The text is copied
// before the property's buffer is freed.
std::string SubjectOf(LPMAPIPROP object) {
    LPSPropValue subject = nullptr;
    if (FAILED(HrGetOneProp(object, PR_SUBJECT_A, &subject))) {
        return "?";
    }
    std::string text = subject->Value.lpszA;
    MAPIFreeBuffer(subject);
    return text;
}

// Marks every recipient the transport takes (all but addresses beginning with "nobody").
HRESULT ClaimRecipients(LPMESSAGE message) {
    LPMAPITABLE table = nullptr;
    if (HRESULT hr = message->GetRecipientTable(0, &table); FAILED(hr)) {
        return hr;
    }
    // The order matters: the address is read below as lpProps[1]. A recipient without one still
    // has that column, but with an error type in its tag.
    SizedSPropTagArray<3> columns{3, {PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W, PR_RECIPIENT_TYPE}};
    LPSRowSet rows = nullptr;
    HRESULT hr = HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows);
    table->Release();
    if (FAILED(hr)) {
        return hr;
    }
    // Holds each recipient's columns plus one added property. The address list points into these
    // vectors, so they must live until ModifyRecipients returns. The copies are shallow: their
    // strings still belong to rows, which is therefore freed last.
    std::vector<std::vector<SPropValue>> values(rows->cRows);
    void* block = nullptr;
    hr = MAPIAllocateBuffer(static_cast<ULONG>(sizeof(ADRLIST) + rows->cRows * sizeof(ADRENTRY)), &block);
    if (SUCCEEDED(hr)) {
        auto* list = static_cast<LPADRLIST>(block);
        // Every row goes into the list, the unclaimed ones too, because ModifyRecipients with
        // flags 0 replaces the whole recipient table. A recipient property that must survive has
        // to be among the columns above.
        list->cEntries = rows->cRows;
        for (ULONG i = 0; i < rows->cRows; ++i) {
            const SRow& row = rows->aRow[i];
            values[i].assign(row.lpProps, row.lpProps + row.cValues);
            const SPropValue& address = row.lpProps[1];
            // The tag is compared first because an error column holds no string to read. The
            // prefix test is case-sensitive: "nobody@example" gets a responsibility of 0,
            // "Nobody@example" gets 1.
            const bool nobody = address.ulPropTag == PR_EMAIL_ADDRESS_W &&
                                std::u16string_view(reinterpret_cast<const char16_t*>(address.Value.lpszW))
                                        .starts_with(u"nobody");
            SPropValue responsibility{};
            responsibility.ulPropTag = PR_RESPONSIBILITY;
            responsibility.Value.b = nobody ? 0 : 1;
            values[i].push_back(responsibility);
            list->aEntries[i].ulReserved1 = 0;
            // Taken after push_back, which may move the vector's storage and leave an earlier
            // data() pointer dangling.
            list->aEntries[i].cValues = static_cast<ULONG>(values[i].size());
            list->aEntries[i].rgPropVals = values[i].data();
        }
        hr = message->ModifyRecipients(0, list);
        MAPIFreeBuffer(block);
    }
    FreeProws(rows);
    return hr;
}

// The null identifier asks for the calling provider's own section. On success the caller owns
// *value and frees it with MAPIFreeBuffer; it stays valid after the section is released.
HRESULT ReadOwnSection(LPMAPISUP support, ULONG tag, LPSPropValue* value) {
    LPPROFSECT section = nullptr;
    if (HRESULT hr = support->OpenProfileSection(nullptr, 0, &section); FAILED(hr)) {
        return hr;
    }
    const HRESULT hr = HrGetOneProp(section, tag, value);
    section->Release();
    return hr;
}

// Publishes name, code and text as the provider's status row. The casts are there only because the
// MAPI structure has no const strings; the array points at the caller's text and does not copy it.
HRESULT SetStatus(LPMAPISUP support, const char* display, const std::string& text) {
    SPropValue values[3]{};
    values[0].ulPropTag = PR_DISPLAY_NAME_A;
    values[0].Value.lpszA = const_cast<LPSTR>(display);
    values[1].ulPropTag = PR_STATUS_CODE;
    values[1].Value.l = STATUS_AVAILABLE;
    values[2].ulPropTag = PR_STATUS_STRING_A;
    values[2].Value.lpszA = const_cast<LPSTR>(text.c_str());
    return support->ModifyStatusRow(3, values, 0);
}

// The store as MAPI sees it: MemoryStore with an outgoing queue of the IPM subtree's messages
// that carry MSGFLAG_SUBMIT, and a Sent Items folder below the subtree. FinishedMsg marks the
// message read and hands it to the support object's DoSentMail, as a store provider does.
class TestStore final : public mapi::host::PropObject<IMsgStore, IID_IMsgStore> {
public:
    // Takes its own references to both objects, released in the destructor, so the store can
    // outlive the provider and logon that made it.
    TestStore(LPMAPISUP support, MemoryStore* store) : support_(support), store_(store) {
        support_->AddRef();
        store_->AddRef();
    }

    [[nodiscard]] HRESULT GetLastError(HRESULT h, ULONG f, LPMAPIERROR* e) override { return store_->GetLastError(h, f, e); }
    [[nodiscard]] HRESULT SaveChanges(ULONG f) override { return store_->SaveChanges(f); }
    [[nodiscard]] HRESULT GetProps(LPSPropTagArray t, ULONG f, ULONG* c, LPSPropValue* v) override {
        return store_->GetProps(t, f, c, v);
    }
    [[nodiscard]] HRESULT GetPropList(ULONG f, LPSPropTagArray* t) override { return store_->GetPropList(f, t); }
    [[nodiscard]] HRESULT OpenProperty(ULONG a, LPCIID b, ULONG c, ULONG d, LPUNKNOWN* e) override {
        return store_->OpenProperty(a, b, c, d, e);
    }
    [[nodiscard]] HRESULT SetProps(ULONG c, LPSPropValue v, LPSPropProblemArray* p) override {
        return store_->SetProps(c, v, p);
    }
    [[nodiscard]] HRESULT DeleteProps(LPSPropTagArray t, LPSPropProblemArray* p) override {
        return store_->DeleteProps(t, p);
    }
    [[nodiscard]] HRESULT Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK, ULONG_PTR*) override {
        return MAPI_E_NO_SUPPORT;
    }
    [[nodiscard]] HRESULT Unadvise(ULONG_PTR) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT CompareEntryIDs(ULONG a, LPENTRYID b, ULONG c, LPENTRYID d, ULONG e, ULONG* f) override {
        return store_->CompareEntryIDs(a, b, c, d, e, f);
    }
    [[nodiscard]] HRESULT OpenEntry(ULONG a, LPENTRYID b, LPCIID c, ULONG d, ULONG* e, LPUNKNOWN* f) override {
        return store_->OpenEntry(a, b, c, d, e, f);
    }
    [[nodiscard]] HRESULT SetReceiveFolder(LPTSTR, ULONG, ULONG, LPENTRYID) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT GetReceiveFolder(LPTSTR, ULONG, ULONG*, LPENTRYID*, LPTSTR*) override {
        return MAPI_E_NO_SUPPORT;
    }
    [[nodiscard]] HRESULT GetReceiveFolderTable(ULONG, LPMAPITABLE*) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT StoreLogoff(ULONG*) override { return S_OK; }
    [[nodiscard]] HRESULT AbortSubmit(ULONG, LPENTRYID, ULONG) override { return MAPI_E_NO_SUPPORT; }

    // Builds the queue afresh on each call from the messages directly in the IPM subtree;
    // subfolders are not searched. A message without flags or an entry identifier is passed over,
    // as is one without the submit bit.
    [[nodiscard]] HRESULT GetOutgoingQueue(ULONG, LPMAPITABLE* table) override {
        SizedSPropTagArray<3> columns{3, {PR_INSTANCE_KEY_TAG, PR_ENTRYID, PR_CLIENT_SUBMIT_TIME}};
        std::vector<std::vector<SPropValue>> rows;
        for (auto* message : store_->IpmSubtree()->Messages()) {
            const SPropValue* flags = message->Props().Find(PR_MESSAGE_FLAGS);
            const SPropValue* id = message->Props().Find(PR_ENTRYID);
            if (flags == nullptr || id == nullptr || (flags->Value.l & MSGFLAG_SUBMIT) == 0) {
                continue;
            }
            std::vector<SPropValue> values(2);
            values[0].ulPropTag = PR_INSTANCE_KEY_TAG;
            // The key is the row's position among accepted messages, so it is unique within one
            // table but may name another message in the next one.
            values[0].Value.l = static_cast<LONG>(rows.size());
            // A shallow copy: the identifier's bytes still belong to the message. This is the
            // store's own form of the identifier, without the prefix that TestMSLogon strips.
            values[1] = *id;
            // The submit time is optional, so a row has two or three values.
            if (const SPropValue* submitted = message->Props().Find(PR_CLIENT_SUBMIT_TIME)) {
                values.push_back(*submitted);
            }
            rows.push_back(std::move(values));
        }
        return mapi::host::MakeSnapshotTable(columns.AsTagArray(), PR_INSTANCE_KEY_TAG, rows, table);
    }
    [[nodiscard]] HRESULT SetLockState(LPMESSAGE message, ULONG state) override {
        if (message == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        // Only records the request; no lock is kept or enforced. Any state other than MSG_LOCKED
        // is logged as an unlock.
        Log(std::string(state == MSG_LOCKED ? "lock " : "unlock ") + SubjectOf(message));
        return S_OK;
    }
    // Opens the message, uses up a scripted failure if there is one, then marks the message and
    // passes it to sent-mail processing. The reference from OpenEntry must be released on every
    // path that does not reach DoSentMail.
    [[nodiscard]] HRESULT FinishedMsg(ULONG, ULONG cbEntryID, LPENTRYID lpEntryID) override {
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        if (HRESULT hr = store_->OpenEntry(cbEntryID, lpEntryID, nullptr, MAPI_MODIFY, &type, &object); FAILED(hr)) {
            return hr;
        }
        const std::string subject = SubjectOf(static_cast<LPMAPIPROP>(static_cast<IMessage*>(object)));
        bool fail = false;
        {
            // The decision is carried out of this block in fail, because Log below needs the same
            // mutex.
            Script& script = TheScript();
            std::lock_guard lock(script.mutex);
            if (script.finishFailures != 0) {
                --script.finishFailures;
                fail = true;
            }
        }
        // A scripted failure comes before any property is changed, so the message keeps its submit
        // flag and a later call can finish it. With a count of 2, two calls fail and the third
        // goes through.
        if (fail) {
            object->Release();
            Log("finish " + subject + " failed");
            return MAPI_E_NETWORK_ERROR;
        }
        // Logged before the properties are set, so this event shows that finishing began, not that
        // it succeeded.
        Log("finish " + subject);
        auto* message = static_cast<IMessage*>(object);
        SPropValue values[2]{};
        values[0].ulPropTag = PR_MESSAGE_FLAGS;
        // Replaces the flags instead of adding to them. The value lacks MSGFLAG_SUBMIT, the bit
        // GetOutgoingQueue looks for.
        values[0].Value.l = MSGFLAG_READ;
        values[1].ulPropTag = PR_PARENT_ENTRYID;  // where MAPI's sent-mail processing takes it from
        // A named local, because the property below only points at its bytes and they must last
        // through SetProps.
        const mapi::test::Bytes parent = store_->IpmSubtree()->EntryId();
        values[1].Value.bin = {static_cast<ULONG>(parent.size()), const_cast<BYTE*>(parent.data())};
        if (HRESULT hr = message->SetProps(2, values, nullptr); FAILED(hr)) {
            message->Release();
            return hr;
        }
        // As a store does: MAPI's sent-mail processing takes the message over.
        return support_->DoSentMail(0, message);
    }
    [[nodiscard]] HRESULT NotifyNewMail(LPNOTIFICATION) override { return MAPI_E_NO_SUPPORT; }

private:
    ~TestStore() override {
        store_->Release();
        support_->Release();
    }
    static constexpr ULONG PR_INSTANCE_KEY_TAG = 0x0FF60003;
    LPMAPISUP support_;
    MemoryStore* store_;
};

// The logon half of the pair that Open creates; TestStore is the other, and both work on the same
// MemoryStore. This half accepts entry identifiers with the MAPI prefix, while TestStore passes
// them to the store unchanged.
class TestMSLogon final : public ComObject<IMSLogon, IID_IMSLogon> {
public:
    TestMSLogon(LPMAPISUP support, MemoryStore* store) : support_(support), store_(store) {
        support_->AddRef();
        store_->AddRef();
    }

    [[nodiscard]] HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* error) override {
        if (error != nullptr) {
            *error = nullptr;
        }
        return S_OK;
    }
    [[nodiscard]] HRESULT Logoff(ULONG*) override { return S_OK; }
    [[nodiscard]] HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID iid, ULONG flags, ULONG* type,
                                    LPUNKNOWN* object) override {
        // The check also keeps the subtraction below from wrapping. A 24-byte identifier reaches
        // the store as its last 4 bytes.
        if (cbEntryID < kEntryPrefix || lpEntryID == nullptr) {
            return MAPI_E_INVALID_ENTRYID;
        }
        return store_->OpenEntry(cbEntryID - kEntryPrefix,
                                 reinterpret_cast<LPENTRYID>(reinterpret_cast<BYTE*>(lpEntryID) + kEntryPrefix), iid,
                                 flags, type, object);
    }
    [[nodiscard]] HRESULT CompareEntryIDs(ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG, ULONG*) override {
        return MAPI_E_NO_SUPPORT;
    }
    [[nodiscard]] HRESULT Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK, ULONG_PTR*) override {
        return MAPI_E_NO_SUPPORT;
    }
    [[nodiscard]] HRESULT Unadvise(ULONG_PTR) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT OpenStatusEntry(LPCIID, ULONG, ULONG*, LPVOID*) override { return MAPI_E_NO_SUPPORT; }

private:
    ~TestMSLogon() override {
        store_->Release();
        support_->Release();
    }
    LPMAPISUP support_;
    MemoryStore* store_;
};

// Creates the MemoryStore on the first logon that gets that far and reuses it for later ones.
// Logon and SpoolerLogon both end in Open, so the client and the spooler see the same messages
// when they go through one provider object.
class TestMSProvider final : public ComObject<IMSProvider, IID_IMSProvider> {
public:
    [[nodiscard]] HRESULT Shutdown(ULONG*) override { return S_OK; }

    [[nodiscard]] HRESULT Logon(LPMAPISUP support, ULONG_PTR, LPTSTR, ULONG, LPENTRYID, ULONG, LPCIID,
                                ULONG* spoolSize, LPBYTE* spool, LPMAPIERROR* error, LPMSLOGON* logon,
                                LPMDB* store) override {
        *spoolSize = 0;
        *spool = nullptr;
        *error = nullptr;
        *logon = nullptr;
        *store = nullptr;
        LPSPropValue nullLogon = nullptr;
        // The value is looked at only when the read succeeded, so a section without the property
        // gives a normal logon.
        const bool faulty = SUCCEEDED(ReadOwnSection(support, kNullLogonTag, &nullLogon)) && nullLogon->Value.b != 0;
        // Still null when the property was not read, which MAPIFreeBuffer accepts.
        MAPIFreeBuffer(nullLogon);
        if (faulty) {
            return S_OK;  // the fault the host must report rather than use
        }
        return Open(support, logon, store);
    }

    [[nodiscard]] HRESULT SpoolerLogon(LPMAPISUP support, ULONG_PTR, LPTSTR, ULONG, LPENTRYID, ULONG, LPCIID, ULONG,
                                       LPBYTE, LPMAPIERROR* error, LPMSLOGON* logon, LPMDB* store) override {
        *error = nullptr;
        // Does not consult kNullLogonTag, so that setting affects Logon alone.
        return Open(support, logon, store);
    }

    [[nodiscard]] HRESULT CompareStoreIDs(ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG, ULONG*) override {
        return MAPI_E_NO_SUPPORT;
    }

private:
    ~TestMSProvider() override {
        // Null if no logon got as far as creating the store.
        if (store_ != nullptr) {
            store_->Release();
        }
    }

    // Registers the provider's UID, publishes the status row, then makes the store and the two
    // objects over it. An error on the way returns before *logon and *store are assigned.
    HRESULT Open(LPMAPISUP support, LPMSLOGON* logon, LPMDB* store) {
        LPSPropValue uid = nullptr;
        if (HRESULT hr = ReadOwnSection(support, PR_PROVIDER_UID, &uid); FAILED(hr)) {
            return hr;
        }
        // uid owns the bytes passed here, so it is freed only after the call; the result is kept
        // aside until then.
        const HRESULT registered = support->SetProviderUID(reinterpret_cast<LPMAPIUID>(uid->Value.bin.lpb), 0);
        MAPIFreeBuffer(uid);
        if (FAILED(registered)) {
            return registered;
        }
        if (HRESULT hr = SetStatus(support, "Test store", "ready"); FAILED(hr)) {
            return hr;
        }
        if (store_ == nullptr) {
            store_ = MemoryStore::Create();  // shared by the store and the spooler side
            // Kept in a local because value points into it until Set returns.
            const mapi::test::Bytes sentItems = store_->AddFolder(store_->IpmSubtree(), u"Sent Items")->EntryId();
            SPropValue value{};
            value.ulPropTag = PR_IPM_SENTMAIL_ENTRYID;
            value.Value.bin = {static_cast<ULONG>(sentItems.size()), const_cast<BYTE*>(sentItems.data())};
            if (HRESULT hr = store_->Props().Set(value); FAILED(hr)) {
                return hr;
            }
        }
        *logon = new TestMSLogon(support, store_);
        *store = new TestStore(support, store_);
        return S_OK;
    }

    // The provider's own reference. Each TestMSLogon and TestStore adds another, so the store
    // lasts as long as its longest user.
    MemoryStore* store_ = nullptr;
};

class TestXPLogon;

// The status object that the transport hands out. It reports itself available and knows no other
// property.
class TestStatus final : public mapi::host::PropObject<IMAPIStatus, IID_IMAPIStatus> {
public:
    explicit TestStatus(LPMAPISUP support) : support_(support) { support_->AddRef(); }

    [[nodiscard]] HRESULT GetProps(LPSPropTagArray tags, ULONG, ULONG* count, LPSPropValue* values) override {
        if (tags == nullptr || count == nullptr || values == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        void* block = nullptr;
        // The extra byte keeps the request above zero when no tags are asked for.
        if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(tags->cValues * sizeof(SPropValue) + 1), &block);
            FAILED(hr)) {
            return hr;
        }
        auto* array = static_cast<LPSPropValue>(block);
        for (ULONG i = 0; i < tags->cValues; ++i) {
            // Each requested tag gets an entry in the same order. An unknown one keeps its
            // identifier but takes the type PT_ERROR, with MAPI_E_NOT_FOUND as its value.
            array[i].ulPropTag = tags->aulPropTag[i] == PR_STATUS_CODE ? PR_STATUS_CODE
                                                                        : CHANGE_PROP_TYPE(tags->aulPropTag[i], PT_ERROR);
            array[i].Value.l = tags->aulPropTag[i] == PR_STATUS_CODE ? STATUS_AVAILABLE : MAPI_E_NOT_FOUND;
        }
        *count = tags->cValues;
        *values = array;
        return S_OK;
    }
    [[nodiscard]] HRESULT ValidateState(ULONG_PTR, ULONG) override { return S_OK; }
    [[nodiscard]] HRESULT SettingsDialog(ULONG_PTR, ULONG) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT ChangePassword(LPTSTR, LPTSTR, ULONG) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT FlushQueues(ULONG_PTR, ULONG, LPENTRYID, ULONG) override { return S_OK; }

private:
    ~TestStatus() override { support_->Release(); }
    LPMAPISUP support_;
};

// A transport session that sends nothing: a submitted message leaves its trace in the event log,
// in the recipients' responsibility and in the status row. The support object is kept for the
// status row and for the status objects it creates.
class TestXPLogon final : public ComObject<IXPLogon, IID_IXPLogon> {
public:
    explicit TestXPLogon(LPMAPISUP support) : support_(support) { support_->AddRef(); }

    [[nodiscard]] HRESULT AddressTypes(ULONG*, ULONG*, LPTSTR**, ULONG*, LPMAPIUID**) override {
        return MAPI_E_NO_SUPPORT;
    }
    [[nodiscard]] HRESULT RegisterOptions(ULONG*, ULONG*, LPOPTIONDATA*) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT TransportNotify(ULONG*, LPVOID*) override { return S_OK; }
    [[nodiscard]] HRESULT Idle(ULONG) override { return S_OK; }
    [[nodiscard]] HRESULT TransportLogoff(ULONG) override { return S_OK; }
    // Logs the message, takes the next scripted answer and, unless that is a failure, claims the
    // recipients and publishes the status. The event is recorded first, so refused submissions
    // show up in the log too.
    [[nodiscard]] HRESULT SubmitMessage(ULONG, LPMESSAGE message, ULONG_PTR* reference, ULONG_PTR* returned) override {
        LPSPropValue subject = nullptr;
        if (HRESULT hr = HrGetOneProp(message, PR_SUBJECT_A, &subject); FAILED(hr)) {
            return hr;
        }
        // Both texts are built before the subject's buffer is freed.
        const std::string sent = std::string("sent: ") + subject->Value.lpszA;
        Log(std::string("submit ") + subject->Value.lpszA);
        MAPIFreeBuffer(subject);
        *reference = ++submitted_;
        *returned = 0;
        // The answer when nothing is scripted, so an empty queue means success.
        std::pair<HRESULT, ULONG> answer{S_OK, 0};
        {
            Script& script = TheScript();
            std::lock_guard lock(script.mutex);
            if (!script.submitAnswers.empty()) {
                // One answer is used for each submission, a success code as well. Scripting S_OK
                // and then a failure lets the first message through and refuses the second.
                answer = script.submitAnswers.front();
                script.submitAnswers.pop_front();
            }
        }
        // Returns before the recipients and the status row are touched, so a refused message still
        // has its recipients unclaimed.
        if (FAILED(answer.first)) {
            *returned = answer.second;
            return answer.first;
        }
        if (HRESULT hr = ClaimRecipients(message); FAILED(hr)) {
            return hr;
        }
        // A message with the subject "Hello" leaves "sent: Hello" in the row, in place of the
        // "ready" set at logon.
        return SetStatus(support_, "Test transport", sent);
    }
    [[nodiscard]] HRESULT EndMessage(ULONG_PTR, ULONG* flags) override {
        // The event carries no subject, because this call gets only the reference number and no
        // message.
        Log("end");
        *flags = 0;
        return S_OK;
    }
    [[nodiscard]] HRESULT Poll(ULONG* incoming) override {
        *incoming = 0;
        return S_OK;
    }
    [[nodiscard]] HRESULT StartMessage(ULONG, LPMESSAGE, ULONG_PTR*) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT OpenStatusEntry(LPCIID, ULONG, ULONG* type, LPMAPISTATUS* status) override {
        *type = MAPI_STATUS;
        *status = new TestStatus(support_);
        return S_OK;
    }
    [[nodiscard]] HRESULT ValidateState(ULONG_PTR, ULONG) override { return S_OK; }
    [[nodiscard]] HRESULT FlushQueues(ULONG_PTR, ULONG, LPENTRYID, ULONG) override { return S_OK; }

private:
    ~TestXPLogon() override { support_->Release(); }
    LPMAPISUP support_;
    // Raised before use, so the first reference is 1. Refused submissions use up a number as well.
    ULONG_PTR submitted_ = 0;
};

// Each logon gets a session of its own, but the script is shared by the whole library, and
// TransportLogon resets it.
class TestXPProvider final : public ComObject<IXPProvider, IID_IXPProvider> {
public:
    [[nodiscard]] HRESULT Shutdown(ULONG*) override { return S_OK; }
    [[nodiscard]] HRESULT TransportLogon(LPMAPISUP support, ULONG_PTR, LPTSTR, ULONG*, LPMAPIERROR* error,
                                         LPXPLOGON* logon) override {
        *error = nullptr;
        {
            Script& script = TheScript();
            std::lock_guard lock(script.mutex);
            // Starts each logon with an empty script, so answers and failures must be scripted
            // after the transport has logged on. Events not yet taken are lost here, including
            // those the store logged.
            script.submitAnswers.clear();
            script.finishFailures = 0;
            script.events.clear();
        }
        if (HRESULT hr = SetStatus(support, "Test transport", "ready"); FAILED(hr)) {
            return hr;
        }
        *logon = new TestXPLogon(support);
        return S_OK;
    }
};

// Shared by both provider entry points. The stub is bound first because the provider code
// allocates through it. The provider's version is reported even when the host's is too old, so the
// host can see what was wanted.
HRESULT Start(ULONG mapiVersion, ULONG* providerVersion) {
    if (!mapi::host::BindMapiStub()) {
        return E_FAIL;
    }
    *providerVersion = CURRENT_SPI_VERSION;
    return mapiVersion < CURRENT_SPI_VERSION ? MAPI_E_VERSION : S_OK;
}

// A MAPIERROR in one block, as a provider hands it back.
LPMAPIERROR NewMapiError(const char* text) {
    void* block = nullptr;
    // Room for the structure, the text and its NUL.
    const size_t size = sizeof(MAPIERROR) + std::strlen(text) + 1;
    if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(size), &block))) {
        return nullptr;
    }
    auto* error = static_cast<LPMAPIERROR>(block);
    std::memset(error, 0, sizeof *error);
    // error + 1 is the first byte after the structure, so the text lies in the same block and one
    // MAPIFreeBuffer frees both.
    error->lpszError = reinterpret_cast<LPTSTR>(error + 1);
    std::memcpy(error->lpszError, text, std::strlen(text) + 1);
    return error;
}

}  // namespace

extern "C" HRESULT MSProviderInit(HINSTANCE, LPMALLOC, LPALLOCATEBUFFER, LPALLOCATEMORE, LPFREEBUFFER, ULONG,
                                  ULONG mapiVersion, ULONG* providerVersion, LPMSPROVIDER* provider) {
    // No provider object is made unless the stub is bound and the version accepted, so *provider
    // is not written on failure.
    if (HRESULT hr = Start(mapiVersion, providerVersion); FAILED(hr)) {
        return hr;
    }
    *provider = new TestMSProvider;
    return S_OK;
}

extern "C" HRESULT XPProviderInit(HINSTANCE, LPMALLOC, LPALLOCATEBUFFER, LPALLOCATEMORE, LPFREEBUFFER, ULONG,
                                  ULONG mapiVersion, ULONG* providerVersion, LPXPPROVIDER* provider) {
    if (HRESULT hr = Start(mapiVersion, providerVersion); FAILED(hr)) {
        return hr;
    }
    *provider = new TestXPProvider;
    return S_OK;
}

// Writes the given values to the service section and marks every provider section it finds in
// the provider table as configured, with the context it was called in, and with a wrapped store
// entry identifier (made by MAPI's WrapStoreEntryID through the stub).
extern "C" HRESULT ServiceEntry(HINSTANCE, LPMALLOC, LPMAPISUP support, ULONG_PTR, ULONG, ULONG context,
                                ULONG count, LPSPropValue values, LPPROVIDERADMIN admin, LPMAPIERROR* error) {
    // Cleared before anything can fail, so returns without error details leave a null pointer and
    // not a stale one.
    if (error != nullptr) {
        *error = nullptr;
    }
    if (!mapi::host::BindMapiStub()) {
        return E_FAIL;
    }
    LPALLOCATEBUFFER allocate = nullptr;
    LPALLOCATEMORE more = nullptr;
    LPFREEBUFFER release = nullptr;
    if (HRESULT hr = support->GetMemAllocRoutines(&allocate, &more, &release); FAILED(hr)) {
        return hr;
    }
    // These contexts finish before the given values are looked at, so kFailServiceTag has no
    // effect on them and no section is written.
    if (context == MSG_SERVICE_DELETE || context == MSG_SERVICE_INSTALL || context == MSG_SERVICE_UNINSTALL) {
        return S_OK;
    }
    // Tested before any section is opened, so a call told to fail leaves the profile as it was.
    if (PpropFindProp(values, count, kFailServiceTag) != nullptr) {
        // The details are optional: the caller may pass no place for them, and NewMapiError gives
        // null when memory runs out. The result code is the same either way.
        if (error != nullptr) {
            *error = NewMapiError("the test service was told to fail");
        }
        return MAPI_E_USER_CANCEL;
    }
    LPPROFSECT section = nullptr;
    if (HRESULT hr = admin->OpenProfileSection(nullptr, nullptr, MAPI_MODIFY, &section); FAILED(hr)) {
        return hr;
    }
    // Called without values, the service section is opened but not written.
    HRESULT hr = count != 0 ? section->SetProps(count, values, nullptr) : S_OK;
    section->Release();
    if (FAILED(hr)) {
        return hr;
    }
    LPMAPITABLE table = nullptr;
    if (hr = admin->GetProviderTable(0, &table); FAILED(hr)) {
        return hr;
    }
    // The UID is the only column, so each row holds it at index 0.
    SizedSPropTagArray<1> columns{1, {PR_PROVIDER_UID}};
    LPSRowSet rows = nullptr;
    hr = HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows);
    table->Release();
    // The status is tested before rows, which is not to be read after a failed query. The same
    // test ends the loop at the first provider that fails; sections written before it keep their
    // new values.
    for (ULONG i = 0; SUCCEEDED(hr) && i < rows->cRows; ++i) {
        LPPROFSECT provider = nullptr;
        hr = admin->OpenProfileSection(reinterpret_cast<LPMAPIUID>(rows->aRow[i].lpProps[0].Value.bin.lpb), nullptr,
                                       MAPI_MODIFY, &provider);
        if (SUCCEEDED(hr)) {
            // The store's identity, wrapped by MAPI's function as a service entry does.
            BYTE store[4] = {1, 2, 3, 4};
            ULONG size = 0;
            LPENTRYID wrapped = nullptr;
            // The result is a new block that this function owns, and size is its length with the
            // wrapping included.
            hr = WrapStoreEntryID(0, const_cast<LPTSTR>("TARNID.DLL"), sizeof store,
                                  reinterpret_cast<LPENTRYID>(store), &size, &wrapped);
            // Hides the parameter of the same name, so the service's own values are out of reach
            // in this block.
            SPropValue values[2]{};
            values[0].ulPropTag = kConfiguredTag;
            values[0].Value.l = static_cast<LONG>(context);
            values[1].ulPropTag = PR_STORE_ENTRYID;
            values[1].Value.bin = {size, reinterpret_cast<LPBYTE>(wrapped)};
            // A failed wrap skips only the write; the block and the section below are released
            // either way.
            if (SUCCEEDED(hr)) {
                hr = provider->SetProps(2, values, nullptr);
            }
            // Freed after SetProps, because the second value points into this block.
            MAPIFreeBuffer(wrapped);
            provider->Release();
        }
    }
    // The UIDs passed to OpenProfileSection lie inside these rows, so they are freed only after
    // the loop.
    FreeProws(rows);
    return hr;
}

// Adds one answer to the end of the queue, so repeated calls script successive submissions. The
// number is reported only if code is a failure.
extern "C" void SorvanTestScriptSubmit(HRESULT code, ULONG returned) {
    Script& script = TheScript();
    std::lock_guard lock(script.mutex);
    script.submitAnswers.emplace_back(code, returned);
}

// Sets the count and does not add to it, so a later call overrides an earlier one and 0 cancels
// failures still to come.
extern "C" void SorvanTestScriptFinish(ULONG count) {
    Script& script = TheScript();
    std::lock_guard lock(script.mutex);
    script.finishFailures = count;
}

// Returns the events since the last call, one to a line in the order logged, and forgets them:
// "submit A" and "end" come back as "submit A\nend\n", and an immediate second call gives an empty
// text. The pointer belongs to the script and is good only until the next call, so the caller must
// copy the text and must not free it.
extern "C" const char* SorvanTestTakeEvents() {
    Script& script = TheScript();
    std::lock_guard lock(script.mutex);
    script.taken.clear();
    for (const std::string& event : script.events) {
        script.taken += event + "\n";
    }
    script.events.clear();
    return script.taken.c_str();
}
