// Test support: decorators over a store's objects (IMsgStore, IMAPIFolder, IMessage, IMAPITable)
// that pass every call to the object they wrap, except the calls a FaultPlan names: the n-th call
// of a method ("IMAPIFolder::GetContentsTable", counted over every decorated object of that
// interface from the plan's start) answers the plan's HRESULT without reaching the object. Folders,
// messages and tables the decorated objects hand out are decorated too, so a plan reaches the
// whole tree. A sink given to Advise is decorated as well: the plan can drop or duplicate the n-th
// notification call it passes on.
//
// The plan is shared by the decorators and may be used from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/mapi/com_object.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan::testing {

// Wraps a MAPI store so that calls on it, and on the folders, messages and tables reached through
// it, can fail on schedule. DecorateStore makes the root; each decorator holds a counted reference
// to its wrapped object and a share of the one FaultPlan. A call goes through FaultPlan::Call,
// which numbers it and either answers the planned code or runs the lambda that calls the wrapped
// object. Objects that come back are replaced in the caller's out pointer by decorators.
// Notifications run the other way, from the store through FaultySink to the caller's sink. Faults
// must be planned before the call they number is made.
class FaultPlan {
public:
    // The n-th call (from 1) of `method` fails with `hr`; one fault per method and passage.
    void FailCall(const std::string& method, int nth, HRESULT hr) {
        std::lock_guard lock(mutex_);
        // A second plan for the same method and number replaces the first. S_OK amounts to no
        // fault, because Call treats it as nothing planned.
        faults_[{method, nth}] = hr;
    }
    enum class NotificationFault { kDrop, kDuplicate };
    // The n-th OnNotify that a decorated sink receives is dropped or passed on twice.
    void FaultNotification(int nth, NotificationFault fault) {
        std::lock_guard lock(mutex_);
        // Notifications have a count of their own, apart from the method calls, so `nth` here is
        // unrelated to the numbers FailCall takes.
        notificationFaults_[nth] = fault;
    }
    // Planned failures are included: after FailCall("IMAPITable::QueryRows", 2, E_FAIL) and three
    // calls, only the first and third reached the table, yet this answers 3. A method that was not
    // called, or a misspelt name, answers 0.
    int Calls(const std::string& method) const {
        std::lock_guard lock(mutex_);
        const auto it = calls_.find(method);
        return it == calls_.end() ? 0 : it->second;
    }

    // Counts the call; the planned failure, or what `forward` answers.
    template <class Forward>
    HRESULT Call(const char* method, Forward&& forward) {
        // S_OK doubles as the mark for "no fault planned", so the plan needs no separate flag.
        HRESULT failure = S_OK;
        {
            // Counting and looking up share one lock, so two threads calling the same method get
            // different numbers and one planned fault hits exactly one of them.
            std::lock_guard lock(mutex_);
            // A new key starts at 0 and is raised before use, which makes the first call number 1.
            const int nth = ++calls_[method];
            if (const auto it = faults_.find({method, nth}); it != faults_.end()) {
                failure = it->second;
            }
        }
        // Runs after the lock is released. The wrapped object may send a notification or call back
        // into a decorated object during `forward`, and either would take the same non-recursive
        // mutex again and deadlock.
        return failure != S_OK ? failure : forward();
    }
    // How many times the n-th notification is passed on (0, 1 or 2).
    int NotificationPassages() {
        std::lock_guard lock(mutex_);
        // One count covers all decorated sinks of the plan, whether advised on the store or on a
        // table. The unit is an OnNotify call, not an entry in its array.
        const int nth = ++notifications_;
        const auto it = notificationFaults_.find(nth);
        if (it == notificationFaults_.end()) {
            return 1;
        }
        return it->second == NotificationFault::kDrop ? 0 : 2;
    }

private:
    // Mutable so that the const Calls can lock it. It guards the three maps and the notification
    // counter.
    mutable std::mutex mutex_;
    // Keyed by full method name and call number. Entries stay after they fire, but the count only
    // rises, so each fires at most once.
    std::map<std::pair<std::string, int>, HRESULT> faults_;
    std::map<std::string, int> calls_;
    std::map<int, NotificationFault> notificationFaults_;
    int notifications_ = 0;
};

using FaultPlanPtr = std::shared_ptr<FaultPlan>;

// Decorates what a call handed out; null stays null.
LPMAPITABLE DecorateTable(LPMAPITABLE table, const FaultPlanPtr& plan);
// Declared ahead of the classes because their methods decorate what they hand out; the definitions
// come last, where the decorator classes are complete.
LPMAPIFOLDER DecorateFolder(LPMAPIFOLDER folder, const FaultPlanPtr& plan);
LPMESSAGE DecorateMessage(LPMESSAGE message, const FaultPlanPtr& plan);
LPMAPIADVISESINK DecorateSink(LPMAPIADVISESINK sink, const FaultPlanPtr& plan);
// An opened object by its type (folders and messages are decorated, others pass as they are).
inline void DecorateOpened(ULONG type, LPUNKNOWN* object, const FaultPlanPtr& plan);

// A decorated call: counted and maybe failed by the plan, else passed to inner_.
#define SORVAN_FAULTY_CALL(Iface, Name, Params, Args)                            \
    HRESULT Name Params override {                                               \
        return plan_->Call(Iface "::" #Name, [&] { return inner_->Name Args; }); \
    }

// The IMAPIProp calls of every decorator.
template <class Interface, const IID& kInterfaceId>
class FaultyProp : public mapi::ComObject<Interface, kInterfaceId> {
public:
    // Takes a reference of its own and leaves the caller's alone, so whoever constructs a
    // decorator still has to release the original. `name` is kept as a pointer and must outlive
    // the object; the derived classes pass string literals.
    FaultyProp(Interface* inner, FaultPlanPtr plan, const char* name)
        : inner_(inner), plan_(std::move(plan)), name_(name) {
        inner_->AddRef();
    }

    // Bypasses the plan: it is neither counted nor can it be made to fail. After a planned failure
    // the wrapped object knows nothing of that error, since the call did not reach it.
    HRESULT GetLastError(HRESULT h, ULONG f, LPMAPIERROR* e) override {
        return inner_->GetLastError(h, f, e);
    }
    HRESULT SaveChanges(ULONG f) override {
        return Forward("SaveChanges", [&] { return inner_->SaveChanges(f); });
    }
    HRESULT GetProps(LPSPropTagArray t, ULONG f, ULONG* c, LPSPropValue* v) override {
        return Forward("GetProps", [&] { return inner_->GetProps(t, f, c, v); });
    }
    HRESULT GetPropList(ULONG f, LPSPropTagArray* t) override {
        return Forward("GetPropList", [&] { return inner_->GetPropList(f, t); });
    }
    // The opened object is returned undecorated, so calls made on it are outside the plan.
    HRESULT OpenProperty(ULONG t, LPCIID i, ULONG o, ULONG f, LPUNKNOWN* u) override {
        return Forward("OpenProperty", [&] { return inner_->OpenProperty(t, i, o, f, u); });
    }
    HRESULT SetProps(ULONG c, LPSPropValue v, LPSPropProblemArray* p) override {
        return Forward("SetProps", [&] { return inner_->SetProps(c, v, p); });
    }
    HRESULT DeleteProps(LPSPropTagArray t, LPSPropProblemArray* p) override {
        return Forward("DeleteProps", [&] { return inner_->DeleteProps(t, p); });
    }
    HRESULT CopyTo(ULONG a, LPCIID b, LPSPropTagArray c, ULONG_PTR d, LPMAPIPROGRESS e, LPCIID f, LPVOID g,
                   ULONG h, LPSPropProblemArray* i) override {
        return Forward("CopyTo", [&] { return inner_->CopyTo(a, b, c, d, e, f, g, h, i); });
    }
    HRESULT CopyProps(LPSPropTagArray a, ULONG_PTR b, LPMAPIPROGRESS c, LPCIID d, LPVOID e, ULONG f,
                      LPSPropProblemArray* g) override {
        return Forward("CopyProps", [&] { return inner_->CopyProps(a, b, c, d, e, f, g); });
    }
    HRESULT GetNamesFromIDs(LPSPropTagArray* a, LPGUID b, ULONG c, ULONG* d, LPMAPINAMEID** e) override {
        return Forward("GetNamesFromIDs", [&] { return inner_->GetNamesFromIDs(a, b, c, d, e); });
    }
    HRESULT GetIDsFromNames(ULONG a, LPMAPINAMEID* b, ULONG c, LPSPropTagArray* d) override {
        return Forward("GetIDsFromNames", [&] { return inner_->GetIDsFromNames(a, b, c, d); });
    }

    // Adds no reference: the pointer is good only while this decorator lives.
    Interface* Inner() const { return inner_; }

protected:
    // Gives back the reference taken in the constructor. Being protected, it keeps outside code
    // from deleting a decorator directly instead of releasing it.
    ~FaultyProp() override { inner_->Release(); }
    template <class F>
    HRESULT Forward(const char* method, F&& forward) {
        // Builds the key from the derived class's interface, so SaveChanges on a folder counts as
        // "IMAPIFolder::SaveChanges" and on a message as "IMessage::SaveChanges"; a plan for
        // "IMAPIProp::SaveChanges" would match neither. The temporary string lives until the whole
        // expression ends, so the pointer holds throughout Call.
        return plan_->Call((std::string(name_) + "::" + method).c_str(), std::forward<F>(forward));
    }

    Interface* inner_;
    // Shared ownership keeps the plan alive for decorators that outlast the test's own pointer to
    // it.
    FaultPlanPtr plan_;
    const char* name_;
};

class FaultyMessage final : public FaultyProp<IMessage, IID_IMessage> {
public:
    FaultyMessage(LPMESSAGE inner, FaultPlanPtr plan) : FaultyProp(inner, std::move(plan), "IMessage") {}
    HRESULT GetAttachmentTable(ULONG f, LPMAPITABLE* t) override {
        // The call runs first as the argument, then Handed swaps the table in `t` for its
        // decorator.
        return Handed(Forward("GetAttachmentTable", [&] { return inner_->GetAttachmentTable(f, t); }), t);
    }
    // Attachments, unlike the tables, come back as the store made them, so calls on an attachment
    // are not counted.
    SORVAN_FAULTY_CALL("IMessage", OpenAttach, (ULONG n, LPCIID i, ULONG f, LPATTACH* a), (n, i, f, a))
    SORVAN_FAULTY_CALL("IMessage", CreateAttach, (LPCIID i, ULONG f, ULONG* n, LPATTACH* a), (i, f, n, a))
    SORVAN_FAULTY_CALL("IMessage", DeleteAttach, (ULONG n, ULONG_PTR u, LPMAPIPROGRESS p, ULONG f),
                       (n, u, p, f))
    HRESULT GetRecipientTable(ULONG f, LPMAPITABLE* t) override {
        return Handed(Forward("GetRecipientTable", [&] { return inner_->GetRecipientTable(f, t); }), t);
    }
    SORVAN_FAULTY_CALL("IMessage", ModifyRecipients, (ULONG f, LPADRLIST m), (f, m))
    SORVAN_FAULTY_CALL("IMessage", SubmitMessage, (ULONG f), (f))
    SORVAN_FAULTY_CALL("IMessage", SetReadFlag, (ULONG f), (f))

private:
    HRESULT Handed(HRESULT hr, LPMAPITABLE* table) {
        // The code is checked before the out pointer is read: after a planned failure the wrapped
        // object has not written to it, and it may hold anything the caller left there.
        if (SUCCEEDED(hr) && table != nullptr) {
            *table = DecorateTable(*table, plan_);
        }
        return hr;
    }
};

class FaultyFolder : public FaultyProp<IMAPIFolder, IID_IMAPIFolder> {
public:
    FaultyFolder(LPMAPIFOLDER inner, FaultPlanPtr plan) : FaultyProp(inner, std::move(plan), "IMAPIFolder") {}
    HRESULT GetContentsTable(ULONG f, LPMAPITABLE* t) override {
        return Handed(Forward("GetContentsTable", [&] { return inner_->GetContentsTable(f, t); }), t);
    }
    HRESULT GetHierarchyTable(ULONG f, LPMAPITABLE* t) override {
        return Handed(Forward("GetHierarchyTable", [&] { return inner_->GetHierarchyTable(f, t); }), t);
    }
    HRESULT OpenEntry(ULONG n, LPENTRYID e, LPCIID i, ULONG f, ULONG* type, LPUNKNOWN* u) override {
        // A local receives the type because DecorateOpened needs it even when the caller passes
        // null for `type`. It starts at 0, so a planned failure reports type 0 rather than an
        // unset value.
        ULONG opened = 0;
        const HRESULT hr = Forward("OpenEntry", [&] { return inner_->OpenEntry(n, e, i, f, &opened, u); });
        if (type != nullptr) {
            *type = opened;
        }
        if (SUCCEEDED(hr) && u != nullptr) {
            // Runs only on success, when `u` has been filled in; the decorator then takes the
            // place of the opened object in it.
            DecorateOpened(opened, u, plan_);
        }
        return hr;
    }
    SORVAN_FAULTY_CALL("IMAPIFolder", SetSearchCriteria, (LPSRestriction r, LPENTRYLIST l, ULONG f),
                       (r, l, f))
    SORVAN_FAULTY_CALL("IMAPIFolder", GetSearchCriteria,
                       (ULONG f, LPSRestriction* r, LPENTRYLIST* l, ULONG* s), (f, r, l, s))
    HRESULT CreateMessage(LPCIID i, ULONG f, LPMESSAGE* m) override {
        const HRESULT hr = Forward("CreateMessage", [&] { return inner_->CreateMessage(i, f, m); });
        if (SUCCEEDED(hr) && m != nullptr) {
            *m = DecorateMessage(*m, plan_);
        }
        return hr;
    }
    // Unwrapped sits inside the forwarding lambda, so it runs only when the call really goes to
    // the store.
    SORVAN_FAULTY_CALL("IMAPIFolder", CopyMessages,
                       (LPENTRYLIST l, LPCIID i, LPVOID d, ULONG_PTR u, LPMAPIPROGRESS p, ULONG f),
                       (l, i, Unwrapped(d), u, p, f))
    SORVAN_FAULTY_CALL("IMAPIFolder", DeleteMessages, (LPENTRYLIST l, ULONG_PTR u, LPMAPIPROGRESS p, ULONG f),
                       (l, u, p, f))
    HRESULT CreateFolder(ULONG t, LPTSTR n, LPTSTR c, LPCIID i, ULONG f, IMAPIFolder** out) override {
        const HRESULT hr = Forward("CreateFolder", [&] { return inner_->CreateFolder(t, n, c, i, f, out); });
        if (SUCCEEDED(hr) && out != nullptr) {
            *out = DecorateFolder(*out, plan_);
        }
        return hr;
    }
    SORVAN_FAULTY_CALL("IMAPIFolder", CopyFolder,
                       (ULONG n, LPENTRYID e, LPCIID i, LPVOID d, LPTSTR name, ULONG_PTR u, LPMAPIPROGRESS p,
                        ULONG f),
                       (n, e, i, Unwrapped(d), name, u, p, f))
    SORVAN_FAULTY_CALL("IMAPIFolder", DeleteFolder,
                       (ULONG n, LPENTRYID e, ULONG_PTR u, LPMAPIPROGRESS p, ULONG f), (n, e, u, p, f))
    SORVAN_FAULTY_CALL("IMAPIFolder", SetReadFlags, (LPENTRYLIST l, ULONG_PTR u, LPMAPIPROGRESS p, ULONG f),
                       (l, u, p, f))
    SORVAN_FAULTY_CALL("IMAPIFolder", GetMessageStatus, (ULONG n, LPENTRYID e, ULONG f, ULONG* s),
                       (n, e, f, s))
    SORVAN_FAULTY_CALL("IMAPIFolder", SetMessageStatus, (ULONG n, LPENTRYID e, ULONG s, ULONG m, ULONG* o),
                       (n, e, s, m, o))
    SORVAN_FAULTY_CALL("IMAPIFolder", SaveContentsSort, (LPSSortOrderSet s, ULONG f), (s, f))
    SORVAN_FAULTY_CALL("IMAPIFolder", EmptyFolder, (ULONG_PTR u, LPMAPIPROGRESS p, ULONG f), (u, p, f))

private:
    HRESULT Handed(HRESULT hr, LPMAPITABLE* table) {
        if (SUCCEEDED(hr) && table != nullptr) {
            *table = DecorateTable(*table, plan_);
        }
        return hr;
    }
    // A destination folder that is itself decorated reaches the store as the folder it wraps.
    static LPVOID Unwrapped(LPVOID destination) {
        // The cast from void is unchecked: the destination must have been passed as an IMAPIFolder
        // pointer. Only then can the dynamic_cast tell a decorated folder from a plain one. A null
        // destination comes back as null.
        auto* folder = static_cast<IMAPIFolder*>(destination);
        auto* faulty = dynamic_cast<FaultyFolder*>(folder);
        return faulty != nullptr ? static_cast<LPVOID>(faulty->Inner()) : destination;
    }
};

class FaultyMsgStore final : public FaultyProp<IMsgStore, IID_IMsgStore> {
public:
    FaultyMsgStore(LPMDB inner, FaultPlanPtr plan) : FaultyProp(inner, std::move(plan), "IMsgStore") {}
    HRESULT Advise(ULONG n, LPENTRYID e, ULONG m, LPMAPIADVISESINK s, ULONG_PTR* c) override {
        // The store is given the decorated sink, so its notifications pass through the plan before
        // they reach `s`. A null sink stays null and is passed on as such.
        LPMAPIADVISESINK sink = DecorateSink(s, plan_);
        const HRESULT hr = Forward("Advise", [&] { return inner_->Advise(n, e, m, sink, c); });
        if (sink != nullptr) {
            // If the plan failed the call, the store did not see the sink; this release is then
            // the last one, and it destroys the decorator, which in turn releases `s`.
            sink->Release();  // the store holds what it needs
        }
        return hr;
    }
    // Connection numbers need no translation, as Advise returned the wrapped store's own number.
    SORVAN_FAULTY_CALL("IMsgStore", Unadvise, (ULONG_PTR c), (c))
    SORVAN_FAULTY_CALL("IMsgStore", CompareEntryIDs,
                       (ULONG a, LPENTRYID b, ULONG c, LPENTRYID d, ULONG f, ULONG* r), (a, b, c, d, f, r))
    HRESULT OpenEntry(ULONG n, LPENTRYID e, LPCIID i, ULONG f, ULONG* type, LPUNKNOWN* u) override {
        ULONG opened = 0;
        // Counted as "IMsgStore::OpenEntry", apart from "IMAPIFolder::OpenEntry": a test that
        // opens entries both ways must plan for each name.
        const HRESULT hr = Forward("OpenEntry", [&] { return inner_->OpenEntry(n, e, i, f, &opened, u); });
        if (type != nullptr) {
            *type = opened;
        }
        if (SUCCEEDED(hr) && u != nullptr) {
            DecorateOpened(opened, u, plan_);
        }
        return hr;
    }
    SORVAN_FAULTY_CALL("IMsgStore", SetReceiveFolder, (LPTSTR c, ULONG f, ULONG n, LPENTRYID e), (c, f, n, e))
    SORVAN_FAULTY_CALL("IMsgStore", GetReceiveFolder, (LPTSTR c, ULONG f, ULONG* n, LPENTRYID* e, LPTSTR* x),
                       (c, f, n, e, x))
    HRESULT GetReceiveFolderTable(ULONG f, LPMAPITABLE* t) override {
        return Handed(Forward("GetReceiveFolderTable", [&] { return inner_->GetReceiveFolderTable(f, t); }),
                      t);
    }
    SORVAN_FAULTY_CALL("IMsgStore", StoreLogoff, (ULONG * f), (f))
    SORVAN_FAULTY_CALL("IMsgStore", AbortSubmit, (ULONG n, LPENTRYID e, ULONG f), (n, e, f))
    HRESULT GetOutgoingQueue(ULONG f, LPMAPITABLE* t) override {
        return Handed(Forward("GetOutgoingQueue", [&] { return inner_->GetOutgoingQueue(f, t); }), t);
    }
    SORVAN_FAULTY_CALL("IMsgStore", SetLockState, (LPMESSAGE m, ULONG s), (m, s))
    SORVAN_FAULTY_CALL("IMsgStore", FinishedMsg, (ULONG f, ULONG n, LPENTRYID e), (f, n, e))
    SORVAN_FAULTY_CALL("IMsgStore", NotifyNewMail, (LPNOTIFICATION n), (n))

private:
    HRESULT Handed(HRESULT hr, LPMAPITABLE* table) {
        if (SUCCEEDED(hr) && table != nullptr) {
            *table = DecorateTable(*table, plan_);
        }
        return hr;
    }
};

// Stands outside FaultyProp because IMAPITable has no property calls, so it keeps its own
// reference and plan and spells out its method names in full.
class FaultyTable final : public mapi::ComObject<IMAPITable, IID_IMAPITable> {
public:
    FaultyTable(LPMAPITABLE inner, FaultPlanPtr plan) : inner_(inner), plan_(std::move(plan)) {
        inner_->AddRef();
    }

    // Goes straight to the table, uncounted, as FaultyProp does.
    HRESULT GetLastError(HRESULT h, ULONG f, LPMAPIERROR* e) override {
        return inner_->GetLastError(h, f, e);
    }
    HRESULT Advise(ULONG m, LPMAPIADVISESINK s, ULONG_PTR* c) override {
        // Sinks advised here draw on the same notification count as those of the store, so "the
        // n-th" spans both sources in order of arrival.
        LPMAPIADVISESINK sink = DecorateSink(s, plan_);
        const HRESULT hr = plan_->Call("IMAPITable::Advise", [&] { return inner_->Advise(m, sink, c); });
        if (sink != nullptr) {
            // Drops the reference DecorateSink returned; from here on the decorated sink lives by
            // whatever references the table took.
            sink->Release();
        }
        return hr;
    }
    SORVAN_FAULTY_CALL("IMAPITable", Unadvise, (ULONG_PTR c), (c))
    SORVAN_FAULTY_CALL("IMAPITable", GetStatus, (ULONG * s, ULONG* t), (s, t))
    SORVAN_FAULTY_CALL("IMAPITable", SetColumns, (LPSPropTagArray t, ULONG f), (t, f))
    SORVAN_FAULTY_CALL("IMAPITable", QueryColumns, (ULONG f, LPSPropTagArray* t), (f, t))
    SORVAN_FAULTY_CALL("IMAPITable", GetRowCount, (ULONG f, ULONG* c), (f, c))
    SORVAN_FAULTY_CALL("IMAPITable", SeekRow, (BOOKMARK b, LONG n, LONG* s), (b, n, s))
    SORVAN_FAULTY_CALL("IMAPITable", SeekRowApprox, (ULONG n, ULONG d), (n, d))
    SORVAN_FAULTY_CALL("IMAPITable", QueryPosition, (ULONG * r, ULONG* n, ULONG* d), (r, n, d))
    SORVAN_FAULTY_CALL("IMAPITable", FindRow, (LPSRestriction r, BOOKMARK b, ULONG f), (r, b, f))
    SORVAN_FAULTY_CALL("IMAPITable", Restrict, (LPSRestriction r, ULONG f), (r, f))
    SORVAN_FAULTY_CALL("IMAPITable", CreateBookmark, (BOOKMARK * b), (b))
    SORVAN_FAULTY_CALL("IMAPITable", FreeBookmark, (BOOKMARK b), (b))
    SORVAN_FAULTY_CALL("IMAPITable", SortTable, (LPSSortOrderSet s, ULONG f), (s, f))
    SORVAN_FAULTY_CALL("IMAPITable", QuerySortOrder, (LPSSortOrderSet * s), (s))
    SORVAN_FAULTY_CALL("IMAPITable", QueryRows, (LONG n, ULONG f, LPSRowSet* r), (n, f, r))
    SORVAN_FAULTY_CALL("IMAPITable", Abort, (), ())
    SORVAN_FAULTY_CALL("IMAPITable", ExpandRow, (ULONG n, LPBYTE k, ULONG c, ULONG f, LPSRowSet* r, ULONG* m),
                       (n, k, c, f, r, m))
    SORVAN_FAULTY_CALL("IMAPITable", CollapseRow, (ULONG n, LPBYTE k, ULONG f, ULONG* c), (n, k, f, c))
    SORVAN_FAULTY_CALL("IMAPITable", WaitForCompletion, (ULONG f, ULONG t, ULONG* s), (f, t, s))
    SORVAN_FAULTY_CALL("IMAPITable", GetCollapseState, (ULONG f, ULONG n, LPBYTE k, ULONG* c, LPBYTE* s),
                       (f, n, k, c, s))
    SORVAN_FAULTY_CALL("IMAPITable", SetCollapseState, (ULONG f, ULONG n, LPBYTE s, BOOKMARK* b),
                       (f, n, s, b))

private:
    ~FaultyTable() override { inner_->Release(); }
    LPMAPITABLE inner_;
    FaultPlanPtr plan_;
};

// Passes each notification call on 0, 1 or 2 times as the plan says.
class FaultySink final : public mapi::ComObject<IMAPIAdviseSink, IID_IMAPIAdviseSink> {
public:
    // Keeps the caller's sink alive for as long as the store or table holds this decorator.
    FaultySink(LPMAPIADVISESINK inner, FaultPlanPtr plan) : inner_(inner), plan_(std::move(plan)) {
        inner_->AddRef();
    }
    ULONG OnNotify(ULONG count, LPNOTIFICATION notifications) override {
        ULONG result = 0;
        // The plan is asked once per incoming call, so a duplicate uses up one number. With
        // kDuplicate planned for 2, three incoming calls reach the inner sink four times: once,
        // twice, once. The plan's lock is free again by then, so the sink may call decorated
        // objects.
        for (int i = plan_->NotificationPassages(); i > 0; --i) {
            result = inner_->OnNotify(count, notifications);
        }
        // A dropped call answers 0, a duplicated one the result of its second passage.
        return result;
    }

private:
    ~FaultySink() override { inner_->Release(); }
    LPMAPIADVISESINK inner_;
    FaultPlanPtr plan_;
};

#undef SORVAN_FAULTY_CALL

// Each takes over the caller's reference on the object it decorates; null stays null.
template <typename Faulty, typename Interface>
Interface* Decorate(Interface* object, const FaultPlanPtr& plan) {
    if (object == nullptr) {
        return nullptr;
    }
    // The constructor adds its reference before the caller's is released. With a count of 1 it
    // goes to 2 and back to 1; in the opposite order the object could be destroyed before it was
    // wrapped.
    Interface* decorated = new Faulty(object, plan);
    object->Release();
    return decorated;
}

inline LPMAPITABLE DecorateTable(LPMAPITABLE table, const FaultPlanPtr& plan) {
    return Decorate<FaultyTable>(table, plan);
}

inline LPMAPIFOLDER DecorateFolder(LPMAPIFOLDER folder, const FaultPlanPtr& plan) {
    return Decorate<FaultyFolder>(folder, plan);
}

inline LPMESSAGE DecorateMessage(LPMESSAGE message, const FaultPlanPtr& plan) {
    return Decorate<FaultyMessage>(message, plan);
}

// A new reference on a new decorator (the sink itself is counted by it); null stays null.
inline LPMAPIADVISESINK DecorateSink(LPMAPIADVISESINK sink, const FaultPlanPtr& plan) {
    // Unlike Decorate, leaves the caller's reference on the sink in place, because a sink passed
    // to Advise still belongs to the caller.
    return sink != nullptr ? new FaultySink(sink, plan) : nullptr;
}

inline void DecorateOpened(ULONG type, LPUNKNOWN* object, const FaultPlanPtr& plan) {
    // `object` itself must not be null, which both OpenEntry methods check first; only the pointer
    // it refers to may be.
    if (*object == nullptr) {
        return;
    }
    // The casts down from IUnknown are unchecked and rely on `type` being what the store reported
    // for this very object.
    if (type == MAPI_FOLDER) {
        *object = DecorateFolder(static_cast<LPMAPIFOLDER>(static_cast<IUnknown*>(*object)), plan);
    } else if (type == MAPI_MESSAGE) {
        *object = DecorateMessage(static_cast<LPMESSAGE>(static_cast<IUnknown*>(*object)), plan);
    }
}

// A store whose calls follow `plan`; one reference, the caller's (the store gets its own).
inline LPMDB DecorateStore(LPMDB store, const FaultPlanPtr& plan) {
    // There is no null check here, and the constructor calls AddRef on `store`, so it must not be
    // null. The caller still has to release its own reference to `store` besides the one returned.
    return new FaultyMsgStore(store, plan);
}

}  // namespace sorvan::testing
