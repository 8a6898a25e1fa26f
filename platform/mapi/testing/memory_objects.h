// In-memory MAPI objects for tests: a message store with folders and messages, their hierarchy
// and contents tables, and a stream. They answer what the store code asks of MAPI's own
// objects and let a test provoke the failures it must handle. Not thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/mapi/com_object.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_interfaces.h"

namespace mapi::test {

using Bytes = std::vector<BYTE>;

// Property values owned in MAPI memory, one block per value, keyed by property identifier.
class PropBag {
public:
    PropBag() = default;
    PropBag(const PropBag&) = delete;
    PropBag& operator=(const PropBag&) = delete;
    ~PropBag();

    // Replaces any value with the same identifier by a deep copy.
    [[nodiscard]] HRESULT Set(const SPropValue& value);
    // The value with the tag's identifier; with a type other than PT_UNSPECIFIED it must match.
    const SPropValue* Find(ULONG tag) const;
    void Remove(ULONG tag);
    const std::vector<LPSPropValue>& Values() const { return values_; }

private:
    std::vector<LPSPropValue> values_;
};

// A table that hands every call to another table; the tables below change one call.
class ForwardingTable : public ::mapi::ComObject<IMAPITable, IID_IMAPITable> {
public:
    [[nodiscard]] HRESULT GetLastError(HRESULT h, ULONG f, LPMAPIERROR* e) override {
        return inner_->GetLastError(h, f, e);
    }
    [[nodiscard]] HRESULT Advise(ULONG m, LPMAPIADVISESINK s, ULONG_PTR* c) override {
        return inner_->Advise(m, s, c);
    }
    [[nodiscard]] HRESULT Unadvise(ULONG_PTR c) override { return inner_->Unadvise(c); }
    [[nodiscard]] HRESULT GetStatus(ULONG* s, ULONG* t) override { return inner_->GetStatus(s, t); }
    [[nodiscard]] HRESULT SetColumns(LPSPropTagArray c, ULONG f) override { return inner_->SetColumns(c, f); }
    [[nodiscard]] HRESULT QueryColumns(ULONG f, LPSPropTagArray* c) override {
        return inner_->QueryColumns(f, c);
    }
    [[nodiscard]] HRESULT GetRowCount(ULONG f, ULONG* c) override { return inner_->GetRowCount(f, c); }
    [[nodiscard]] HRESULT SeekRow(BOOKMARK b, LONG n, LONG* s) override { return inner_->SeekRow(b, n, s); }
    [[nodiscard]] HRESULT SeekRowApprox(ULONG n, ULONG d) override { return inner_->SeekRowApprox(n, d); }
    [[nodiscard]] HRESULT QueryPosition(ULONG* r, ULONG* n, ULONG* d) override {
        return inner_->QueryPosition(r, n, d);
    }
    [[nodiscard]] HRESULT FindRow(LPSRestriction r, BOOKMARK b, ULONG f) override {
        return inner_->FindRow(r, b, f);
    }
    [[nodiscard]] HRESULT Restrict(LPSRestriction r, ULONG f) override { return inner_->Restrict(r, f); }
    [[nodiscard]] HRESULT CreateBookmark(BOOKMARK* b) override { return inner_->CreateBookmark(b); }
    [[nodiscard]] HRESULT FreeBookmark(BOOKMARK b) override { return inner_->FreeBookmark(b); }
    [[nodiscard]] HRESULT SortTable(LPSSortOrderSet s, ULONG f) override { return inner_->SortTable(s, f); }
    [[nodiscard]] HRESULT QuerySortOrder(LPSSortOrderSet* s) override { return inner_->QuerySortOrder(s); }
    [[nodiscard]] HRESULT QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) override {
        return inner_->QueryRows(lRowCount, ulFlags, lppRows);
    }
    [[nodiscard]] HRESULT Abort() override { return inner_->Abort(); }
    [[nodiscard]] HRESULT ExpandRow(ULONG, LPBYTE, ULONG, ULONG, LPSRowSet*, ULONG*) override {
        return MAPI_E_NO_SUPPORT;
    }
    [[nodiscard]] HRESULT CollapseRow(ULONG, LPBYTE, ULONG, ULONG*) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT WaitForCompletion(ULONG, ULONG, ULONG*) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT GetCollapseState(ULONG, ULONG, LPBYTE, ULONG*, LPBYTE*) override {
        return MAPI_E_NO_SUPPORT;
    }
    [[nodiscard]] HRESULT SetCollapseState(ULONG, ULONG, LPBYTE, BOOKMARK*) override {
        return MAPI_E_NO_SUPPORT;
    }

protected:
    // Takes the caller's reference to `inner`.
    explicit ForwardingTable(LPMAPITABLE inner) : inner_(inner) {}
    ~ForwardingTable() override { inner_->Release(); }

    LPMAPITABLE inner_;
};

// A table view (of the table engine, or any) whose rows carry one more value after the columns
// asked for: lets a test show how a caller handles a table that answers more than it asked.
class ExtraColumnTable final : public ForwardingTable {
public:
    // Takes the caller's reference to `inner`.
    ExtraColumnTable(LPMAPITABLE inner, const SPropValue& extra) : ForwardingTable(inner), extra_(extra) {}
    [[nodiscard]] HRESULT QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) override;

private:
    SPropValue extra_;
};

// A table that notes the row count of every QueryRows call in a list the test keeps.
class CountingTable final : public ForwardingTable {
public:
    // Takes the caller's reference to `inner`; `counts` outlives the table.
    CountingTable(LPMAPITABLE inner, std::vector<LONG>* counts) : ForwardingTable(inner), counts_(counts) {}
    [[nodiscard]] HRESULT QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) override {
        counts_->push_back(lRowCount);
        return inner_->QueryRows(lRowCount, ulFlags, lppRows);
    }

private:
    std::vector<LONG>* counts_;
};

class MemoryStore;

// The generic copy MAPI gives a provider through its support object (DoCopyTo, DoCopyProps),
// with their arguments in that order, the interface and object of the source first.
struct GenericCopy {
    HRESULT (*copyTo)
    (LPCIID, LPVOID, ULONG, LPCIID, LPSPropTagArray, LPCIID, LPVOID, ULONG, LPSPropProblemArray*) = nullptr;
    HRESULT (*copyProps)
    (LPCIID, LPVOID, LPSPropTagArray, LPCIID, LPVOID, ULONG, LPSPropProblemArray*) = nullptr;
};

// IMAPIProp over a PropBag, for the objects below. Counts SaveChanges and can be told to fail
// GetProps or to return fewer values than asked. An object that does not hold
// PR_STORE_SUPPORT_MASK answers its store's (set on the store's own values), as a store's
// objects do.
template <typename Interface>
class MemoryPropObject : public Interface {
public:
    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG AddRef() override {
        ++addRefCalls_;
        return refs_.AddRef();
    }
    ULONG Release() override;

    [[nodiscard]] HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR*) override { return E_NOTIMPL; }
    [[nodiscard]] HRESULT SaveChanges(ULONG ulFlags) override;
    [[nodiscard]] HRESULT GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                                   LPSPropValue* lppPropArray) override;
    // Every tag held, in the order set.
    [[nodiscard]] HRESULT GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) override;
    // A binary or text property as an IStream (IID_IStream only): its bytes (text without the
    // terminator), or none with MAPI_CREATE; with MAPI_MODIFY the stream's Commit sets the
    // property from what it holds. MAPI_E_NOT_FOUND for a property not held without MAPI_CREATE,
    // MAPI_E_NO_SUPPORT for another interface or type.
    [[nodiscard]] HRESULT OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                                       LPUNKNOWN* lppUnk) override;
    [[nodiscard]] HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray,
                                   LPSPropProblemArray* lppProblems) override;
    // Removes the values held; tags not held are no problem.
    [[nodiscard]] HRESULT DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) override;
    // Through the store's generic copy (MemoryStore::UseGenericCopy), into an object of any
    // store; E_NOTIMPL without one.
    [[nodiscard]] HRESULT CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps,
                                 ULONG_PTR, LPMAPIPROGRESS, LPCIID lpInterface, LPVOID lpDestObj,
                                 ULONG ulFlags, LPSPropProblemArray* lppProblems) override;
    [[nodiscard]] HRESULT CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR, LPMAPIPROGRESS,
                                    LPCIID lpInterface, LPVOID lpDestObj, ULONG ulFlags,
                                    LPSPropProblemArray* lppProblems) override;
    // E_NOTIMPL, or the store's answer once AnswerNamesFromStore (or the store's
    // ObjectsAnswerNames) was called.
    [[nodiscard]] HRESULT GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags,
                                          ULONG* lpcPropNames, LPMAPINAMEID** lpppPropNames) override;
    [[nodiscard]] HRESULT GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                                          LPSPropTagArray* lppPropTags) override;
    // GetIDsFromNames and GetNamesFromIDs answer with the store's named identifiers, as a
    // provider's folders and messages do.
    void AnswerNamesFromStore() { namesFromStore_ = true; }

    PropBag& Props() { return props_; }
    const PropBag& Props() const { return props_; }
    Bytes EntryId() const;
    ULONG RefCount() const { return refs_.Count(); }
    // AddRef calls since the object was made: how often a holder handed it out.
    int AddRefCalls() const { return addRefCalls_.load(); }
    int SaveCount() const { return saves_; }
    // The next GetProps calls fail with this result (S_OK: they work).
    void FailGetProps(HRESULT hr) { getPropsFailure_ = hr; }
    // GetProps with tags returns one value less than asked.
    void DropLastValue(bool drop) { dropLastValue_ = drop; }
    void FailSaveChanges(HRESULT hr) { saveFailure_ = hr; }
    // GetProps answers this property (held or not) as MAPI_E_NOT_ENOUGH_MEMORY, as a store does
    // for a value too large to hand out: the caller must open it as a stream.
    void ReportTooLarge(ULONG tag) { tooLarge_.push_back(PROP_ID(tag)); }
    // SetProps reports a value with the tag's identifier as a problem with `code` and keeps
    // what it held.
    void RefuseProp(ULONG tag, SCODE code) { refused_.push_back({0, tag, code}); }
    // GetProps answers MAPI_E_BAD_CHARWIDTH, as a store without Unicode does, when it is asked
    // with MAPI_UNICODE or for a wide text (PT_UNICODE, PT_MV_UNICODE); 8-bit values still come.
    // A message's tables answer so when asked with MAPI_UNICODE.
    void RefuseWideTexts(bool refuse) { refuseWide_ = refuse; }
    bool RefusesWideTexts() const { return refuseWide_; }
    // Streams opened on this property (OpenProperty) give its first `bytes` bytes; a read at or
    // past them fails with `failure`.
    void FailStreamReads(ULONG tag, std::size_t bytes, HRESULT failure) {
        streamFailure_ = {PROP_ID(tag), bytes, failure};
    }
    // OpenProperty answers this result from now on (S_OK: it works), as a store that hands out
    // its values but no streams does.
    void FailOpenProperty(HRESULT hr) { openPropertyFailure_ = hr; }
    // QueryInterface answers `iid` too (a provider's own interface identifier): with `face` (not
    // owned; the test keeps it alive) or, when null, with this object.
    void AnswerAlso(const IID& iid, IUnknown* face = nullptr) {
        alsoIid_ = iid;
        alsoFace_ = face;
        answersAlso_ = true;
    }

protected:
    MemoryPropObject(MemoryStore* store, const IID& iid) : store_(store), iid_(iid) {}
    virtual ~MemoryPropObject() = default;
    // Called by SaveChanges before it counts.
    virtual void OnSave() {}

    MemoryStore* store_;

private:
    const IID& iid_;
    IID alsoIid_{};
    IUnknown* alsoFace_ = nullptr;
    bool answersAlso_ = false;
    bool namesFromStore_ = false;
    ::mapi::RefCount refs_;
    std::atomic<int> addRefCalls_{0};  // objects are handed out from many threads
    PropBag props_;
    int saves_ = 0;
    HRESULT openPropertyFailure_ = S_OK;
    HRESULT getPropsFailure_ = S_OK;
    HRESULT saveFailure_ = S_OK;
    bool dropLastValue_ = false;
    bool refuseWide_ = false;
    std::vector<ULONG> tooLarge_;
    std::vector<SPropProblem> refused_;
    struct StreamFailure {
        ULONG id = 0;
        std::size_t bytes = 0;
        HRESULT failure = S_OK;
    } streamFailure_;
};

class MemoryAttach;

// A message with recipients and attachments that a test adds. Its attachment table has a row of
// PR_ATTACH_NUM and PR_ATTACH_METHOD (when set) per attachment; its recipient table a row of the
// values given per recipient.
class MemoryMessage : public MemoryPropObject<IMessage> {
public:
    // Rows of PR_ATTACH_NUM and, when the attachment holds them, PR_ATTACH_METHOD and
    // PR_DISPLAY_NAME_A.
    [[nodiscard]] HRESULT GetAttachmentTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
    // The attachment with that number (IID_IAttachment or none); MAPI_E_NOT_FOUND for another.
    [[nodiscard]] HRESULT OpenAttach(ULONG ulAttachmentNum, LPCIID lpInterface, ULONG ulFlags,
                                     LPATTACH* lppAttach) override;
    // A new attachment as AddAttachment makes it.
    [[nodiscard]] HRESULT CreateAttach(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulAttachmentNum,
                                       LPATTACH* lppAttach) override;
    [[nodiscard]] HRESULT DeleteAttach(ULONG, ULONG_PTR, LPMAPIPROGRESS, ULONG) override { return E_NOTIMPL; }
    [[nodiscard]] HRESULT GetRecipientTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
    // 0 replaces the recipients, MODRECIP_ADD appends; PT_ERROR and PT_NULL values and PR_ROWID
    // (the table numbers its rows) are left out. MODRECIP_MODIFY replaces, and MODRECIP_REMOVE
    // removes, the recipients PR_ROWID names (see NumberRecipientRows);
    // MAPI_E_NOT_FOUND, with nothing changed, for an entry without one or naming none. Other
    // flags: MAPI_E_NO_SUPPORT.
    [[nodiscard]] HRESULT ModifyRecipients(ULONG ulFlags, LPADRLIST lpMods) override;
    [[nodiscard]] HRESULT SubmitMessage(ULONG) override { return E_NOTIMPL; }
    [[nodiscard]] HRESULT SetReadFlag(ULONG) override { return E_NOTIMPL; }

    // A recipient row of deep copies of the `count` values.
    void AddRecipient(const SPropValue* values, ULONG count);
    // A new attachment numbered after the last (from 0), PR_ATTACH_NUM set; the message keeps it.
    MemoryAttach* AddAttachment();
    // Recipient tables made from now on begin each row with PR_ROWID, a number the recipient
    // keeps while others are removed.
    void NumberRecipientRows(bool number) { numberRows_ = number; }
    // The next attachment-table and recipient-table calls fail with this result (S_OK: they work).
    void FailTables(HRESULT hr) { tableFailure_ = hr; }
    const std::vector<std::unique_ptr<PropBag>>& Recipients() const { return recipients_; }
    const std::vector<MemoryAttach*>& Attachments() const { return attachments_; }

protected:
    ~MemoryMessage() override;

private:
    friend class MemoryStore;
    friend class MemoryFolder;
    friend class MemoryAttach;
    explicit MemoryMessage(MemoryStore* store);
    void OnSave() override;
    // MODRECIP_MODIFY and MODRECIP_REMOVE.
    HRESULT ChangeRecipients(ULONG ulFlags, const ADRLIST& mods);

    bool entryIdOnSave_ = false;
    bool numberRows_ = false;
    std::vector<std::unique_ptr<PropBag>> recipients_;
    std::vector<ULONG> rowIds_;  // beside recipients_
    ULONG nextRowId_ = 0;
    std::vector<MemoryAttach*> attachments_;
    HRESULT tableFailure_ = S_OK;
};

// An attachment of a MemoryMessage. OpenProperty of PR_ATTACH_DATA_OBJ with IID_IMessage answers
// its embedded message (made by EmbeddedMessage); with IID_IStorage, a storage over the compound
// file that PR_ATTACH_DATA_BIN holds (an OLE object; read only); other properties open as for
// every object.
class MemoryAttach : public MemoryPropObject<IAttach> {
public:
    [[nodiscard]] HRESULT OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                                       LPUNKNOWN* lppUnk) override;
    // The embedded message, made on the first call; the attachment keeps it.
    MemoryMessage* EmbeddedMessage();
    // The embedded message when one was made, else null.
    MemoryMessage* Embedded() const { return embedded_; }

private:
    friend class MemoryMessage;
    explicit MemoryAttach(MemoryStore* store) : MemoryPropObject<IAttach>(store, IID_IAttachment) {}
    ~MemoryAttach() override;

    MemoryMessage* embedded_ = nullptr;
};

class MemoryFolder : public MemoryPropObject<IMAPIFolder> {
public:
    [[nodiscard]] HRESULT GetContentsTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
    [[nodiscard]] HRESULT GetHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
    [[nodiscard]] HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                                    ULONG* lpulObjType, LPUNKNOWN* lppUnk) override;
    [[nodiscard]] HRESULT SetSearchCriteria(LPSRestriction, LPENTRYLIST, ULONG) override { return E_NOTIMPL; }
    // E_NOTIMPL, or what the answer given to AnswerSearchCriteria gives (MAPI buffers).
    [[nodiscard]] HRESULT GetSearchCriteria(ULONG, LPSRestriction* restriction, LPENTRYLIST* containers,
                                            ULONG* state) override {
        return searchCriteria_ ? searchCriteria_(restriction, containers, state) : E_NOTIMPL;
    }
    using SearchCriteriaAnswer = std::function<HRESULT(LPSRestriction*, LPENTRYLIST*, ULONG*)>;
    void AnswerSearchCriteria(SearchCriteriaAnswer answer) { searchCriteria_ = std::move(answer); }

    [[nodiscard]] HRESULT CreateMessage(LPCIID lpInterface, ULONG ulFlags, LPMESSAGE* lppMessage) override;
    // Into another MemoryFolder of the same store (IID_IMAPIFolder or none): each listed message
    // of this folder joins the destination's list; with MESSAGE_MOVE it leaves this one. A listed
    // message this folder does not hold is skipped with MAPI_W_PARTIAL_COMPLETION.
    [[nodiscard]] HRESULT CopyMessages(LPENTRYLIST lpMsgList, LPCIID lpInterface, LPVOID lpDestFolder,
                                       ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) override;
    [[nodiscard]] HRESULT DeleteMessages(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam,
                                         LPMAPIPROGRESS lpProgress, ULONG ulFlags) override;
    [[nodiscard]] HRESULT CreateFolder(ULONG ulFolderType, LPTSTR lpszFolderName, LPTSTR lpszFolderComment,
                                       LPCIID lpInterface, ULONG ulFlags, IMAPIFolder** lppFolder) override;
    [[nodiscard]] HRESULT CopyFolder(ULONG, LPENTRYID, LPCIID, LPVOID, LPTSTR, ULONG_PTR, LPMAPIPROGRESS,
                                     ULONG) override {
        return E_NOTIMPL;
    }
    [[nodiscard]] HRESULT DeleteFolder(ULONG, LPENTRYID, ULONG_PTR, LPMAPIPROGRESS, ULONG) override {
        return E_NOTIMPL;
    }
    [[nodiscard]] HRESULT SetReadFlags(LPENTRYLIST, ULONG_PTR, LPMAPIPROGRESS, ULONG) override {
        return E_NOTIMPL;
    }
    [[nodiscard]] HRESULT GetMessageStatus(ULONG, LPENTRYID, ULONG, ULONG*) override { return E_NOTIMPL; }
    [[nodiscard]] HRESULT SetMessageStatus(ULONG, LPENTRYID, ULONG, ULONG, ULONG*) override {
        return E_NOTIMPL;
    }
    [[nodiscard]] HRESULT SaveContentsSort(LPSSortOrderSet, ULONG) override { return E_NOTIMPL; }
    [[nodiscard]] HRESULT EmptyFolder(ULONG_PTR, LPMAPIPROGRESS, ULONG) override { return E_NOTIMPL; }

    // Contents tables made from now on note each QueryRows' row count in `counts` (null: no
    // longer); the test keeps the list alive while the tables live.
    void CountQueryRows(std::vector<LONG>* counts) { queryRowsCounts_ = counts; }
    // Makes `child` (of the same store) a child of this folder too, without changing its parent
    // property: lets a test build a hierarchy with a cycle.
    void AddChild(MemoryFolder* child) { children_.push_back(child); }
    const std::vector<MemoryFolder*>& Children() const { return children_; }
    const std::vector<MemoryMessage*>& Messages() const { return messages_; }
    // Hierarchy tables made from now on carry this extra column in every row.
    void AddHierarchyExtraColumn(const SPropValue& value) { hierarchyExtra_ = value; }
    // New messages get their entry identifier only when they are first saved.
    void DeferMessageEntryIds(bool defer) { deferEntryIds_ = defer; }
    // New messages refuse to be saved with this result (S_OK: they save).
    void FailNewMessageSaves(HRESULT hr) { newMessageSaveFailure_ = hr; }
    int DeletedMessageCount() const { return deletedMessages_; }
    // CopyMessages and DeleteMessages answer this result and do nothing (S_OK: they work).
    void FailMessageCalls(HRESULT hr) { messageCallFailure_ = hr; }
    // The flags of each CopyMessages call, in order.
    const std::vector<ULONG>& CopyFlags() const { return copyFlags_; }

private:
    friend class MemoryStore;
    MemoryFolder(MemoryStore* store, const std::u16string& name, const Bytes& parentId);

    std::vector<MemoryFolder*> children_;
    std::vector<MemoryMessage*> messages_;
    SPropValue hierarchyExtra_{};
    bool deferEntryIds_ = false;
    HRESULT newMessageSaveFailure_ = S_OK;
    int deletedMessages_ = 0;
    HRESULT messageCallFailure_ = S_OK;
    std::vector<ULONG> copyFlags_;
    std::vector<LONG>* queryRowsCounts_ = nullptr;
    SearchCriteriaAnswer searchCriteria_;
};

// The store keeps every folder and message it made alive until it is destroyed, and finds them
// by entry identifier. Entry identifiers are `EntryIdSize` bytes (12 unless set).
class MemoryStore : public MemoryPropObject<IMsgStore> {
public:
    // The store with a root folder and, below it, the IPM subtree folder "Top" (whose entry
    // identifier is the store's PR_IPM_SUBTREE_ENTRYID).
    static MemoryStore* Create(ULONG entryIdSize = 12);

    [[nodiscard]] HRESULT Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK, ULONG_PTR*) override {
        return E_NOTIMPL;
    }
    [[nodiscard]] HRESULT Unadvise(ULONG_PTR) override { return E_NOTIMPL; }
    [[nodiscard]] HRESULT CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2,
                                          LPENTRYID lpEntryID2, ULONG ulFlags, ULONG* lpulResult) override;
    [[nodiscard]] HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                                    ULONG* lpulObjType, LPUNKNOWN* lppUnk) override;
    [[nodiscard]] HRESULT SetReceiveFolder(LPTSTR, ULONG, ULONG, LPENTRYID) override { return E_NOTIMPL; }
    [[nodiscard]] HRESULT GetReceiveFolder(LPTSTR, ULONG, ULONG*, LPENTRYID*, LPTSTR*) override {
        return E_NOTIMPL;
    }
    [[nodiscard]] HRESULT GetReceiveFolderTable(ULONG, LPMAPITABLE*) override { return E_NOTIMPL; }
    [[nodiscard]] HRESULT StoreLogoff(ULONG*) override { return E_NOTIMPL; }
    [[nodiscard]] HRESULT AbortSubmit(ULONG, LPENTRYID, ULONG) override { return E_NOTIMPL; }
    [[nodiscard]] HRESULT GetOutgoingQueue(ULONG, LPMAPITABLE*) override { return E_NOTIMPL; }
    [[nodiscard]] HRESULT SetLockState(LPMESSAGE, ULONG) override { return E_NOTIMPL; }
    [[nodiscard]] HRESULT FinishedMsg(ULONG, ULONG, LPENTRYID) override { return E_NOTIMPL; }
    [[nodiscard]] HRESULT NotifyNewMail(LPNOTIFICATION) override { return E_NOTIMPL; }

    // Named properties of the store: identifiers from 0x8000 up, in the order the names are first
    // asked for with MAPI_CREATE. GetNamesFromIDs answers the given tags (an unknown identifier
    // gets a null name and MAPI_W_ERRORS_RETURNED), or, given a null tag array, every name of the
    // store with the tags in a new MAPI buffer (none: an empty array and no names).
    // GetIDsFromNames answers tags of type PT_UNSPECIFIED, an unknown name without MAPI_CREATE
    // PROP_TAG(PT_ERROR, 0) and MAPI_W_ERRORS_RETURNED. Both answers are one MAPI buffer each.
    [[nodiscard]] HRESULT GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags,
                                          ULONG* lpcPropNames, LPMAPINAMEID** lpppPropNames) override;
    [[nodiscard]] HRESULT GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                                          LPSPropTagArray* lppPropTags) override;
    // Calls of each since the store was made, and a result both fail with from now on (S_OK: they
    // work).
    int NamesFromIdsCalls() const { return namesFromIdsCalls_; }
    int IdsFromNamesCalls() const { return idsFromNamesCalls_; }
    void FailNamedProps(HRESULT hr) { namedPropFailure_ = hr; }
    // Makes the next named identifier `id`, so that two stores can hold one name under others.
    void SetNextNamedId(ULONG id) { nextNamedId_ = id; }
    // CopyTo and CopyProps of every object of the store go through `copy` (the host's, for a
    // copy through the objects' interfaces only: values, streams of values too large to read, a
    // message's recipients and attachments, named properties by name).
    void UseGenericCopy(const GenericCopy& copy) { genericCopy_ = copy; }
    const GenericCopy& Copier() const { return genericCopy_; }
    // Every object of the store, those made later included, answers names as the store does
    // (see AnswerNamesFromStore).
    void ObjectsAnswerNames(bool answer) { objectsAnswerNames_ = answer; }
    bool ObjectsAnswerNames() const { return objectsAnswerNames_; }
    // GetProps of any object of the store answers a binary or text value longer than `bytes`
    // (text counted in bytes without its terminator) as MAPI_E_NOT_ENOUGH_MEMORY, as a store does
    // past the size it hands out whole; the value still opens as a stream. 0: no limit.
    void SetLargeValueLimit(std::size_t bytes) { largeValueLimit_ = bytes; }
    std::size_t LargeValueLimit() const { return largeValueLimit_; }

    MemoryFolder* Root() const { return root_; }
    MemoryFolder* IpmSubtree() const { return ipmSubtree_; }
    // A new folder below `parent`.
    MemoryFolder* AddFolder(MemoryFolder* parent, const std::u16string& name);
    // A new message in `folder`, with PR_ENTRYID set.
    MemoryMessage* AddMessage(MemoryFolder* folder);
    // OpenEntry answers object type 0 (unknown) from now on when `report` is false.
    void ReportObjectTypes(bool report) { reportObjectTypes_ = report; }
    ULONG EntryIdSize() const { return entryIdSize_; }

private:
    friend class MemoryFolder;
    friend class MemoryMessage;
    explicit MemoryStore(ULONG entryIdSize);
    ~MemoryStore() override;

    Bytes NewEntryId();
    IUnknown* Find(const BYTE* id, ULONG size, ULONG* objectType, const IID** iid);
    void Register(MemoryFolder* folder);
    void Register(MemoryMessage* message);

    struct Name {
        GUID guid;
        ULONG kind;
        LONG id;
        std::u16string text;
        ULONG propId;
    };
    const Name* FindName(const MAPINAMEID& name) const;

    ULONG entryIdSize_;
    std::uint32_t nextId_ = 1;
    std::vector<Name> names_;
    ULONG nextNamedId_ = 0x8000;
    int namesFromIdsCalls_ = 0;
    int idsFromNamesCalls_ = 0;
    HRESULT namedPropFailure_ = S_OK;
    GenericCopy genericCopy_;
    bool objectsAnswerNames_ = false;
    std::size_t largeValueLimit_ = 0;
    bool reportObjectTypes_ = true;
    MemoryFolder* root_ = nullptr;
    MemoryFolder* ipmSubtree_ = nullptr;
    std::vector<MemoryFolder*> folders_;
    std::vector<MemoryMessage*> messages_;
};

// An IStream over a byte vector. Can be told to refuse writes or size changes.
class MemoryStream final : public IStream {
public:
    static MemoryStream* Create();

    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG AddRef() override { return refs_.AddRef(); }
    ULONG Release() override;

    [[nodiscard]] HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    [[nodiscard]] HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
    [[nodiscard]] HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin,
                               ULARGE_INTEGER* plibNewPosition) override;
    [[nodiscard]] HRESULT SetSize(ULARGE_INTEGER libNewSize) override;
    [[nodiscard]] HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
        return E_NOTIMPL;
    }
    [[nodiscard]] HRESULT Commit(DWORD) override { return S_OK; }
    [[nodiscard]] HRESULT Revert() override { return E_NOTIMPL; }
    [[nodiscard]] HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    [[nodiscard]] HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    [[nodiscard]] HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;
    [[nodiscard]] HRESULT Clone(IStream**) override { return E_NOTIMPL; }

    const Bytes& Data() const { return data_; }
    std::size_t Position() const { return position_; }
    void FailWrites(bool fail) { failWrites_ = fail; }
    void FailSetSize(bool fail) { failSetSize_ = fail; }

private:
    MemoryStream() = default;
    ~MemoryStream() = default;

    ::mapi::RefCount refs_;
    Bytes data_;
    std::size_t position_ = 0;
    bool failWrites_ = false;
    bool failSetSize_ = false;
};

}  // namespace mapi::test
