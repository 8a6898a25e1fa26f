// A back end for tests of the code above it: each operation answers what the test scripted for
// it, in the order scripted, and every call is recorded in arrival order. An operation with no
// answer left gives MAPI_E_NO_SUPPORT (the documented answers for QueryInterface, Reserved and
// Unsupported; 0xFFFFFFFF, null or 0 for the operations that return no HRESULT).
//
//   FakeBackEnd* fake = FakeBackEnd::Create();
//   fake->ScriptGetQuota([](const char*, ULONG* used, ULONG*, ULONG*, ULONG*) {
//       *used = 12;
//       return S_OK;
//   });
//   fake->ScriptResult(BackEndOp::kStopSearch, E_ACCESSDENIED);
//   ...
//   EXPECT_EQ(fake->Calls(), (std::vector<BackEndOp>{BackEndOp::kGetQuota}));
//   fake->Release();
//
// An answer is a function taking the operation's own arguments: it fills the outputs and returns
// the result, and may capture the arguments for the test to check. Answers run outside the
// fake's lock, so an answer may call the fake again.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "mapi/common/backend/back_end.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {

// X(return type, name, (parameters), (arguments), answer when nothing is scripted)
#define SORVAN_FAKE_BACKEND_OPERATIONS(X)                                                                    \
    X(HRESULT, QueryInterface, (REFIID iid, void** object), (iid, object),                                   \
      CBackEnd::QueryInterface(iid, object))                                                                 \
    X(ULONG, Reserved, (), (), CBackEnd::Reserved())                                                         \
    X(HRESULT, OpenSession, (), (), MAPI_E_NO_SUPPORT)                                                       \
    X(HRESULT, CreateObject,                                                                                 \
      (ULONG flags, const StoreEntryId& parent, StoreEntryId* created, PropValueList* props,                 \
       ULONG objectType, ULONG folderType, const void* name, const void* extra),                             \
      (flags, parent, created, props, objectType, folderType, name, extra), MAPI_E_NO_SUPPORT)               \
    X(HRESULT, OpenObject,                                                                                   \
      (ULONG flags, const StoreEntryId& entryId, NamedPropCache* names, PropValueList* props, ULONG* access, \
       CTableData** recipients, BodyStructurePart** tree, bool retry),                                       \
      (flags, entryId, names, props, access, recipients, tree, retry), MAPI_E_NO_SUPPORT)                    \
    X(HRESULT, OpenAllFolders,                                                                               \
      (ULONG flags, const StoreEntryId& folder, OpenObjectsCallback* callback, bool retry),                  \
      (flags, folder, callback, retry), MAPI_E_NO_SUPPORT)                                                   \
    X(HRESULT, OpenObjects,                                                                                  \
      (ULONG flags, const StoreEntryId& folder, const UidArray& uids, NamedPropCache* names,                 \
       OpenObjectsCallback* callback, bool retry),                                                           \
      (flags, folder, uids, names, callback, retry), MAPI_E_NO_SUPPORT)                                      \
    X(HRESULT, SaveProps,                                                                                    \
      (StoreEntryId * parent, const StoreEntryId& entryId, PropValueList* props, PropStreamList* streams),   \
      (parent, entryId, props, streams), MAPI_E_NO_SUPPORT)                                                  \
    X(HRESULT, SaveMessage,                                                                                  \
      (const StoreEntryId& folder, ULONG* uid, IStream* message, ULONG* size, ULONG flags,                   \
       const FILETIME* date),                                                                                \
      (folder, uid, message, size, flags, date), MAPI_E_NO_SUPPORT)                                          \
    X(HRESULT, FindMessageById, (const StoreEntryId& folder, const char* messageId, ULONG* uid),             \
      (folder, messageId, uid), MAPI_E_NO_SUPPORT)                                                           \
    X(HRESULT, FindSubmission, (const char* messageId), (messageId), MAPI_E_NO_SUPPORT)                      \
    X(HRESULT, OpenPropertyStream,                                                                           \
      (const StoreEntryId& entryId, ULONG type, std::uint64_t placeholder, BodyStructurePart* part,          \
       IUnknown** stream),                                                                                   \
      (entryId, type, placeholder, part, stream), MAPI_E_NO_SUPPORT)                                         \
    X(HRESULT, LoadPropertyValue,                                                                            \
      (const StoreEntryId& entryId, ULONG maxSize, void* parent, BodyStructurePart* part,                    \
       SPropValue* value),                                                                                   \
      (entryId, maxSize, parent, part, value), MAPI_E_NO_SUPPORT)                                            \
    X(HRESULT, CopyMessages,                                                                                 \
      (const StoreEntryId& source, const StoreEntryId& target, ULONG unused1, ULONG unused2,                 \
       MessageSet* context),                                                                                 \
      (source, target, unused1, unused2, context), MAPI_E_NO_SUPPORT)                                        \
    X(HRESULT, DeleteObject, (const StoreEntryId& entryId, const StoreEntryId& parent), (entryId, parent),   \
      MAPI_E_NO_SUPPORT)                                                                                     \
    X(HRESULT, DeleteMessages, (const StoreEntryId& folder, ULONG mode, MessageSet* context, bool scan),     \
      (folder, mode, context, scan), MAPI_E_NO_SUPPORT)                                                      \
    X(HRESULT, GetTable,                                                                                     \
      (ULONG tableType, ULONG flags, const StoreEntryId& entryId, void* tree, void* uids, void* list,        \
       NamedPropCache* names, CTableData** table),                                                           \
      (tableType, flags, entryId, tree, uids, list, names, table), MAPI_E_NO_SUPPORT)                        \
    X(HRESULT, UpdateTableRow,                                                                               \
      (ULONG tableType, ULONG access, const StoreEntryId& parent, const StoreEntryId& entryId,               \
       const PropValueList& props, SPropValue** row, ULONG* capacity, CTableData* table, ULONG folderType),  \
      (tableType, access, parent, entryId, props, row, capacity, table, folderType), MAPI_E_NO_SUPPORT)      \
    X(HRESULT, StopSearch, (const StoreEntryId& folder), (folder), MAPI_E_NO_SUPPORT)                        \
    X(HRESULT, SetSearchCriteria,                                                                            \
      (const StoreEntryId& folder, const SRestriction* restriction, const ENTRYLIST* folders,                \
       ULONG searchFlags),                                                                                   \
      (folder, restriction, folders, searchFlags), MAPI_E_NO_SUPPORT)                                        \
    X(HRESULT, GetSearchCriteria,                                                                            \
      (const StoreEntryId& folder, ULONG flags, SRestriction** restriction, ENTRYLIST** folders,             \
       ULONG* state, bool retry),                                                                            \
      (folder, flags, restriction, folders, state, retry), MAPI_E_NO_SUPPORT)                                \
    X(ULONG, GetTreeValidity, (const StoreEntryId& folder), (folder), 0xFFFFFFFFu)                           \
    X(HRESULT, MoveFolder,                                                                                   \
      (const SPropValue& name, const StoreEntryId& folder, const StoreEntryId& newParent),                   \
      (name, folder, newParent), MAPI_E_NO_SUPPORT)                                                          \
    X(HRESULT, SetFolderType, (const SPropValue& containerClass, const StoreEntryId& folder),                \
      (containerClass, folder), MAPI_E_NO_SUPPORT)                                                           \
    X(HRESULT, SetMessageFlags,                                                                              \
      (const StoreEntryId& folder, const ENTRYLIST* messages, ULONG add, ULONG flags),                       \
      (folder, messages, add, flags), MAPI_E_NO_SUPPORT)                                                     \
    X(HRESULT, Unsupported, (), (), CBackEnd::Unsupported())                                                 \
    X(HRESULT, Search, (const StoreEntryId& folder, CommandBuffer& command, UidArray* uids),                 \
      (folder, command, uids), MAPI_E_NO_SUPPORT)                                                            \
    X(HRESULT, SearchOrSort, (const StoreEntryId& folder, CommandBuffer& command, UidArray* uids),           \
      (folder, command, uids), MAPI_E_NO_SUPPORT)                                                            \
    X(HRESULT, FetchTableRows,                                                                               \
      (const StoreEntryId& folder, ULONG flags, CMTableData* table, const UidArray* uids,                    \
       NamedPropCache* names, ULONG save, bool retry),                                                       \
      (folder, flags, table, uids, names, save, retry), MAPI_E_NO_SUPPORT)                                   \
    X(HRESULT, GetSortNeighbour,                                                                             \
      (const StoreEntryId& folder, CommandBuffer& sort, CommandBuffer& criteria, ULONG uid, UidArray* uids), \
      (folder, sort, criteria, uid, uids), MAPI_E_NO_SUPPORT)                                                \
    X(HRESULT, GetRules, (IStream * script), (script), MAPI_E_NO_SUPPORT)                                    \
    X(HRESULT, SetRules, (IStream * script), (script), MAPI_E_NO_SUPPORT)                                    \
    X(HRESULT, ListShares, (const char16_t* user, std::vector<std::u16string>* folders), (user, folders),    \
      MAPI_E_NO_SUPPORT)                                                                                     \
    X(HRESULT, Unsubscribe, (const StoreEntryId& folder), (folder), MAPI_E_NO_SUPPORT)                       \
    X(HRESULT, Subscribe, (const char16_t* user, const char16_t* folderPath), (user, folderPath),            \
      MAPI_E_NO_SUPPORT)                                                                                     \
    X(HRESULT, ListFolderIds, (const StoreEntryId& folder, FolderIdMap* children, bool retry),               \
      (folder, children, retry), MAPI_E_NO_SUPPORT)                                                          \
    X(HRESULT, DeleteAcl, (const StoreEntryId& folder, const char16_t* identifier), (folder, identifier),    \
      MAPI_E_NO_SUPPORT)                                                                                     \
    X(HRESULT, SetAcl,                                                                                       \
      (const StoreEntryId& folder, ULONG flags, const char16_t* identifier, const char16_t* rights),         \
      (folder, flags, identifier, rights), MAPI_E_NO_SUPPORT)                                                \
    X(HRESULT, GetAcl,                                                                                       \
      (const StoreEntryId& folder, ULONG* recursive, const char16_t* identifier, AclMap* acl),               \
      (folder, recursive, identifier, acl), MAPI_E_NO_SUPPORT)                                               \
    X(HRESULT, GetABContainers, (std::vector<std::pair<ULONG, ULONG>> * containers), (containers),           \
      MAPI_E_NO_SUPPORT)                                                                                     \
    X(HRESULT, SetABContainers, (const std::vector<std::pair<ULONG, ULONG>>& containers), (containers),      \
      MAPI_E_NO_SUPPORT)                                                                                     \
    X(HRESULT, ReadFreeBusy, (std::uint64_t start, std::uint64_t end, const char* addresses),                \
      (start, end, addresses), MAPI_E_NO_SUPPORT)                                                            \
    X(std::unique_ptr<StringStream>, ReadRawResponse, (), (), nullptr)                                       \
    X(HRESULT, SetPublicFreeBusy, (ULONG setting), (setting), MAPI_E_NO_SUPPORT)                             \
    X(HRESULT, GetPublicFreeBusy, (ULONG * setting), (setting), MAPI_E_NO_SUPPORT)                           \
    X(HRESULT, SetPassword, (const char16_t* oldPassword, const char16_t* newPassword),                      \
      (oldPassword, newPassword), MAPI_E_NO_SUPPORT)                                                         \
    X(HRESULT, GetQuota,                                                                                     \
      (const char* root, ULONG* storageUsed, ULONG* storageLimit, ULONG* messagesUsed, ULONG* messageLimit), \
      (root, storageUsed, storageLimit, messagesUsed, messageLimit), MAPI_E_NO_SUPPORT)                      \
    X(HRESULT, Logout, (), (), MAPI_E_NO_SUPPORT)                                                            \
    X(HRESULT, MyRightsAcl, (const StoreEntryId& folder, ULONG* rights), (folder, rights),                   \
      MAPI_E_NO_SUPPORT)                                                                                     \
    X(HRESULT, GetUserInfo,                                                                                  \
      (std::string * name, std::string * address, std::string * aliases, const char16_t* user),              \
      (name, address, aliases, user), MAPI_E_NO_SUPPORT)                                                     \
    X(HRESULT, RunFilter, (const char16_t* folder, std::int32_t filterId, FilterProgress* progress),         \
      (folder, filterId, progress), MAPI_E_NO_SUPPORT)                                                       \
    X(int, GetModificationId, (ULONG * first, ULONG * second, ULONG * third, ULONG * fourth, ULONG * fifth), \
      (first, second, third, fourth, fifth), 0)                                                              \
    X(HRESULT, GetNamedPropIds,                                                                              \
      (ULONG count, const ULONG* positions, const MAPINAMEID* const* names, SPropTagArray* tags,             \
       ULONG* mapping, ULONG flags),                                                                         \
      (count, positions, names, tags, mapping, flags), MAPI_E_NO_SUPPORT)                                    \
    X(HRESULT, GetNamesFromPropIds,                                                                          \
      (ULONG count, const ULONG* positions, const ULONG* tags, ULONG tagCount, const GUID* set, ULONG flags, \
       ULONG mapping, MAPINAMEID** results),                                                                 \
      (count, positions, tags, tagCount, set, flags, mapping, results), MAPI_E_NO_SUPPORT)

// Every operation of the back end. AddRef, Release and AbortConnection are recorded but not
// scripted: the fake counts references itself, and an abort has nothing to answer.
enum class BackEndOp {
    // The three hand-written entries start at 0 and the table's operations follow in table order,
    // so kCount, which comes last, equals the number of operations before it. Inserting or moving
    // a row renumbers those after it, so use the names and not the numbers.
    kAddRef,
    kRelease,
    kAbortConnection,
// Each use of the table passes a macro that takes all five columns and keeps what it needs, here
// only the name. The parameter and argument columns keep their own parentheses so that their
// commas don't split them into further macro arguments. One new row therefore yields an
// enumerator, a name, an override, a scripting method and a queue together.
#define SORVAN_FAKE_BACKEND_ENUM(Ret, Name, Params, Args, Unscripted) k##Name,
    SORVAN_FAKE_BACKEND_OPERATIONS(SORVAN_FAKE_BACKEND_ENUM)
#undef SORVAN_FAKE_BACKEND_ENUM
        kCount
};

// The result is a string literal, so the caller may keep the pointer and must not free it. The
// text is the operation's name without the k prefix, e.g. "GetQuota" for kGetQuota.
inline const char* BackEndOpName(BackEndOp op) {
    // There is no default label, so a compiler that checks switches over enums can report an
    // enumerator added by hand to BackEndOp without a case here. Rows of the table get their case
    // from the expansion below.
    switch (op) {
        case BackEndOp::kAddRef:
            return "AddRef";
        case BackEndOp::kRelease:
            return "Release";
        case BackEndOp::kAbortConnection:
            return "AbortConnection";
#define SORVAN_FAKE_BACKEND_NAME(Ret, Name, Params, Args, Unscripted) \
    case BackEndOp::k##Name:                                          \
        return #Name;
            SORVAN_FAKE_BACKEND_OPERATIONS(SORVAN_FAKE_BACKEND_NAME)
#undef SORVAN_FAKE_BACKEND_NAME
        case BackEndOp::kCount:
            break;
    }
    // Reached for kCount, and for a number cast to BackEndOp that matches no enumerator; callers
    // such as ScriptResult can put the result in a message without a null check.
    return "?";
}

// One mutex guards the reference count, the call log, the refusal text and the answer queues, so
// several threads may call and script the fake at once. The constructor and destructor are
// private: a test gets the object from Create and gives it up through Release, and can't place it
// on the stack or hand it to a plain std::unique_ptr.
class FakeBackEnd final : public CBackEnd {
public:
    // One reference, the creator's; the last Release deletes the fake.
    static FakeBackEnd* Create() { return new FakeBackEnd(); }

    ULONG AddRef() override {
        // Record takes and drops the mutex itself, so it has to run before the lock below;
        // std::mutex isn't recursive, and calling Record with the lock held would deadlock or
        // worse. Another thread may get in between the two locks, so the log's order need not
        // match the order in which the counts changed.
        Record(BackEndOp::kAddRef);
        std::lock_guard lock(mutex_);
        // A count that has reached 0 stays there and 0 is returned, so AddRef can't revive an
        // object whose last reference is gone. Otherwise the new count is returned: the first
        // AddRef after Create gives 2.
        if (references_ != 0) {
            ++references_;
        }
        return references_;
    }
    ULONG Release() override {
        // Logged before the count drops, because the log is part of the object and goes with it on
        // the last Release. A test that wants to look at Calls() has to do so while it still holds
        // a reference.
        Record(BackEndOp::kRelease);
        ULONG left = 0;
        {
            // The inner block ends the lock before the deletion below. The mutex is a member, and
            // destroying it while it is held, then unlocking it from the guard's destructor, would
            // be undefined behaviour.
            std::lock_guard lock(mutex_);
            left = references_ == 0 ? 0 : --references_;
        }
        if (left == 0) {
            delete this;
        }
        // `left` is a local copy taken under the lock, because no member may be read once the
        // object has been deleted. With two references held, the first Release returns 1 and the
        // second deletes the fake and returns 0.
        return left;
    }
    // Nothing else happens: a scripted answer that is running is not interrupted and queued
    // answers stay queued. A test sees the abort only through the call log.
    void AbortConnection() override { Record(BackEndOp::kAbortConnection); }

// Written for each row of the table. A call is logged first, then takes the oldest answer of its
// own queue under the lock, and runs it after unlocking. The answer is moved to a local, so it
// lives on though its queue entry is gone. Two answers scripted for GetQuota serve its first two
// calls in order, and the third gives MAPI_E_NO_SUPPORT; other operations' queues aren't touched.
// An empty function also uses up one call, which then gets the unscripted answer.
#define SORVAN_FAKE_BACKEND_MEMBERS(Ret, Name, Params, Args, Unscripted) \
    using Name##Answer = std::function<Ret Params>;                      \
    /* Queues the answer of the next call of Name that has none yet. */  \
    void Script##Name(Name##Answer answer) {                             \
        std::lock_guard lock(mutex_);                                    \
        Name##Answers_.push_back(std::move(answer));                     \
    }                                                                    \
    Ret Name Params override {                                           \
        Record(BackEndOp::k##Name);                                      \
        Name##Answer answer;                                             \
        {                                                                \
            std::lock_guard lock(mutex_);                                \
            if (!Name##Answers_.empty()) {                               \
                answer = std::move(Name##Answers_.front());              \
                Name##Answers_.pop_front();                              \
            }                                                            \
        }                                                                \
        if (answer) {                                                    \
            return answer Args;                                          \
        }                                                                \
        return Unscripted;                                               \
    }
    // Each generated method is marked override, so a row whose signature differs from the virtual
    // method in CBackEnd fails to compile. Unscripted answers that name CBackEnd:: call the base
    // version directly; without that qualifier the call would dispatch back to the same override
    // and recurse. Logging comes before the answer runs, so calls made from inside an answer
    // appear after the outer one.
    SORVAN_FAKE_BACKEND_OPERATIONS(SORVAN_FAKE_BACKEND_MEMBERS)
#undef SORVAN_FAKE_BACKEND_MEMBERS

    // Queues a bare result, outputs untouched, for an operation that returns an HRESULT.
    void ScriptResult(BackEndOp op, HRESULT result) {
        // HRESULT is the platform's int, which is also what GetModificationId answers.
        if (op == BackEndOp::kGetModificationId) {
            // This has to be tested before the switch: the type comparison in ResultOnly can't
            // tell an int answer from an HRESULT one, so the GetModificationId case would
            // otherwise queue the result without complaint.
            throw std::logic_error("FakeBackEnd: no HRESULT to script for GetModificationId");
        }
        // The operation is known only at run time while each queue holds its own function type, so
        // each case builds the answer in the type of its operation and passes it to that
        // operation's scripting method. No lock is taken here, since that method locks the mutex
        // itself.
        switch (op) {
#define SORVAN_FAKE_BACKEND_RESULT(Ret, Name, Params, Args, Unscripted) \
    case BackEndOp::k##Name:                                            \
        if (auto answer = ResultOnly<Name##Answer>(result)) {           \
            Script##Name(std::move(answer));                            \
            return;                                                     \
        }                                                               \
        break;
            // An operation that returns something else, such as GetTreeValidity with its ULONG,
            // gets an empty answer from ResultOnly, fails the test in its case and breaks out to
            // the throw below without queuing anything.
            SORVAN_FAKE_BACKEND_OPERATIONS(SORVAN_FAKE_BACKEND_RESULT)
#undef SORVAN_FAKE_BACKEND_RESULT
            default:
                // Takes kAddRef, kRelease and kAbortConnection, which have no queue, and kCount,
                // which is no operation.
                break;
        }
        // A wrong operation stops the test where it was scripted, rather than leaving a later call
        // to fall back to its unscripted answer. The message names the operation, e.g.
        // "FakeBackEnd: no HRESULT to script for Release".
        throw std::logic_error(std::string("FakeBackEnd: no HRESULT to script for ") + BackEndOpName(op));
    }

    // What LastRefusalText answers from now on, to every thread (not a recorded call).
    void SetRefusalText(std::u16string text) {
        // Replaces the previous text; unlike scripted answers, it is not queued and is not used up
        // by being read.
        std::lock_guard lock(mutex_);
        refusalText_ = std::move(text);
    }
    // Written by hand and not a row of the table, which is why it leaves no trace in Calls(). The
    // text is empty until SetRefusalText is called.
    std::u16string LastRefusalText() const override {
        std::lock_guard lock(mutex_);
        // The copy is made before the guard unlocks, so a SetRefusalText on another thread can't
        // change the string while it is being read.
        return refusalText_;
    }

    // The calls so far, in arrival order.
    std::vector<BackEndOp> Calls() const {
        // Returns a snapshot, so calls that arrive later don't alter it. AddRef and Release are in
        // it as well: Create logs nothing, but an AddRef followed by GetQuota gives {kAddRef,
        // kGetQuota}, which matters when comparing the whole list.
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Counts calls since creation or the last ClearCalls, whether or not an answer had been
    // scripted for them. With {kAddRef, kGetQuota, kGetQuota} logged, kGetQuota gives 2 and
    // kLogout gives 0.
    std::size_t CallCount(BackEndOp op) const {
        std::lock_guard lock(mutex_);
        std::size_t count = 0;
        for (BackEndOp call : calls_) {
            count += call == op ? 1 : 0;
        }
        return count;
    }
    // Empties the log alone: queued answers, the refusal text and the reference count are kept.
    // Useful after set-up, so that later checks see just the calls under test.
    void ClearCalls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    // Answers scripted but not yet used, over all operations.
    std::size_t PendingAnswers() const {
        // The lock is held across the whole sum, so the total describes a single moment even while
        // other threads make calls. An answer leaves its queue before it runs, so one still
        // running is not counted.
        std::lock_guard lock(mutex_);
        std::size_t pending = 0;
// Adds up one queue length for each row. With two answers queued for GetQuota and one for Logout
// the total is 3, and one GetQuota call brings it to 2; 0 at the end of a test means that each
// scripted answer was taken.
#define SORVAN_FAKE_BACKEND_PENDING(Ret, Name, Params, Args, Unscripted) pending += Name##Answers_.size();
        SORVAN_FAKE_BACKEND_OPERATIONS(SORVAN_FAKE_BACKEND_PENDING)
#undef SORVAN_FAKE_BACKEND_PENDING
        return pending;
    }

private:
    // Declared without a body, so using it with a type other than a std::function is a compile
    // error.
    template <class T>
    struct AnswerResult;
    // Matches a std::function with any number of parameters and picks out its return type, which
    // is how ResultOnly learns from the alias alone what an operation returns.
    template <class R, class... A>
    struct AnswerResult<std::function<R(A...)>> {
        using type = R;
    };
    // An answer giving `result` whatever the arguments; empty for an operation without HRESULT.
    template <class Answer>
    static Answer ResultOnly(HRESULT result) {
        // The choice has to be made at compile time. A function returning an HRESULT doesn't
        // convert to one returning std::unique_ptr, so an ordinary if would not compile for
        // ReadRawResponse, and for a ULONG operation the result would be converted silently.
        if constexpr (std::is_same_v<typename AnswerResult<Answer>::type, HRESULT>) {
            // The generic parameter pack accepts each operation's argument list, including an
            // empty one, and ignores it, so output pointers are never written. The result is
            // captured by value because the answer outlives this call in the queue.
            return [result](auto&&...) { return result; };
        } else {
            // Converts to an empty std::function, which tests false in ScriptResult.
            return nullptr;
        }
    }

    FakeBackEnd() = default;
    ~FakeBackEnd() override = default;

    // Callers must not hold the mutex. Arrival order means the order in which threads get the lock
    // here.
    void Record(BackEndOp op) {
        std::lock_guard lock(mutex_);
        calls_.push_back(op);
    }

    // Mutable because const readers such as Calls and LastRefusalText have to lock it too.
    mutable std::mutex mutex_;
    // Starts at 1 for the reference that Create hands to its caller, so no AddRef is needed, or
    // logged, after creation.
    ULONG references_ = 1;
    // Grows by one entry for each recorded call until ClearCalls empties it.
    std::vector<BackEndOp> calls_;
    std::u16string refusalText_;
#define SORVAN_FAKE_BACKEND_QUEUE(Ret, Name, Params, Args, Unscripted) \
    std::deque<Name##Answer> Name##Answers_;
    // One queue for each row, filled at the back and emptied from the front. The element types are
    // the aliases declared with the methods above, so this expansion has to come after that one in
    // the class. Answers still queued when the fake is deleted are destroyed without being run,
    // along with whatever they captured.
    SORVAN_FAKE_BACKEND_OPERATIONS(SORVAN_FAKE_BACKEND_QUEUE)
#undef SORVAN_FAKE_BACKEND_QUEUE
};

}  // namespace sorvan
