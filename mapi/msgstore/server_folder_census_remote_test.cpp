// Message and folder copies and moves on the mailbox test server with its faults: a refused
// UID VYNCOPY, a connection dropped after the copy committed or before it ran, a dropped UID
// EXPUNGE, a refused VYNDELETE, and another client's deliveries, folders and flags while a folder
// move waits for its copy's answer. After each the server's census holds every Message-ID exactly
// once across the source and the destination of a move, at most once in a copy's destination,
// and the operation's result says what happened.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/server_folder.h"
#include "mapi/msgstore/testing/folder_census.h"
#include "mapi/msgstore/testing/remote_store_suite.h"
#include "mapi/msgstore/testing/table_rows.h"
#include "mapi/protocol/reply/fetch_props.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/notify_functions.h"
#include "platform/win32/error.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using testing::CensusRow;

constexpr HRESULT kConnectionLost = HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE);

// Each Message-ID of a census and how often it occurs.
using IdCounts = std::map<std::string, int>;

// One object notification as a store-wide sink heard it.
struct Heard {
    ULONG event = 0;
    ULONG objectType = 0;
    ULONG number = 0;  // the object's number: a message's UID, a folder's number
    ULONG parent = 0;  // the number of the folder it is in
    ULONG firstTag = 0;
    bool operator==(const Heard&) const = default;
};

// Keeps what a store-wide advise sink hears, from any thread.
class ObjectSink {
public:
    ObjectSink() { EXPECT_EQ(HrAllocAdviseSink(&ObjectSink::OnNotify, this, &sink_), S_OK); }
    ~ObjectSink() {
        if (sink_ != nullptr) {
            sink_->Release();
        }
    }
    ObjectSink(const ObjectSink&) = delete;
    ObjectSink& operator=(const ObjectSink&) = delete;

    LPMAPIADVISESINK Sink() const { return sink_; }
    bool Holds(const Heard& wanted) {
        std::lock_guard lock(mutex_);
        return std::find(heard_.begin(), heard_.end(), wanted) != heard_.end();
    }
    std::vector<Heard> Take() {
        std::lock_guard lock(mutex_);
        return std::exchange(heard_, {});
    }

private:
    static LONG OnNotify(LPVOID context, ULONG count, LPNOTIFICATION notifications) {
        auto* self = static_cast<ObjectSink*>(context);
        std::lock_guard lock(self->mutex_);
        for (ULONG k = 0; k < count; ++k) {
            const OBJECT_NOTIFICATION& object = notifications[k].info.obj;
            Heard heard;
            heard.event = notifications[k].ulEventType;
            heard.objectType = object.ulObjType;
            if (object.cbEntryID == kStoreEntryIdSize && object.lpEntryID != nullptr) {
                heard.number = reinterpret_cast<const StoreEntryId*>(object.lpEntryID)->objectNumber;
            }
            if (object.cbParentID == kStoreEntryIdSize && object.lpParentID != nullptr) {
                heard.parent = reinterpret_cast<const StoreEntryId*>(object.lpParentID)->objectNumber;
            }
            if (object.lpPropTagArray != nullptr && object.lpPropTagArray->cValues != 0) {
                heard.firstTag = object.lpPropTagArray->aulPropTag[0];
            }
            self->heard_.push_back(heard);
        }
        return 0;
    }

    std::mutex mutex_;
    std::vector<Heard> heard_;
    LPMAPIADVISESINK sink_ = nullptr;
};

// Waits (at most `seconds`) until `done` holds.
bool WaitUntil(const std::function<bool()>& done, int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class FolderCensusRemoteTest : public testing::RemoteStoreSuite<FolderCensusRemoteTest> {
protected:
    testing::ShortLonePause pause_;

    ~FolderCensusRemoteTest() override {
        if (peer_ != nullptr) {
            (void)peer_->Control(R"({"op": "clear_faults"})");
        }
    }

    void SetUp() override {
        if (!SetUpWithStore()) {
            return;
        }
    }

    static ULONG NumberIn(const std::string& answer, const std::string& field) {
        const std::string key = "\"" + field + "\": ";
        const std::size_t at = answer.find(key);
        return at == std::string::npos ? 0 : static_cast<ULONG>(std::stoul(answer.substr(at + key.size())));
    }

    // A folder of alice's made by another client; its number.
    static ULONG MakeFolder(const std::string& path) {
        const std::string answer =
            peer_->Control(R"({"op": "create_folder", "user": "alice", "path": ")" + path + R"("})");
        EXPECT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
        return NumberIn(answer, "id");
    }

    static std::string MessageId(const std::string& name) { return "<" + name + "@census.example.com>"; }

    // A message named `name` (its Message-ID made from it) delivered to `path`; its UID.
    static ULONG Deliver(const std::string& path, const std::string& name) {
        const std::string answer =
            peer_->Control(R"({"op": "deliver", "user": "alice", "folder": ")" + path +
                           R"(", "mime": "From: a@example.com\r\nSubject: )" + name + R"(\r\nMessage-ID: )" +
                           MessageId(name) + R"(\r\n\r\nbody of )" + name + R"(\r\n"})");
        EXPECT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
        return NumberIn(answer, "uid");
    }

    // A fault rule given as the JSON fields after "op".
    static void Fault(const std::string& fields) {
        const std::string answer = peer_->Control(R"({"op": "fault", )" + fields + "}");
        ASSERT_NE(answer.find("\"ok\": true"), std::string::npos) << fields << ": " << answer;
    }

    IMAPIFolder* OpenFolder(ULONG number) {
        StoreEntryId id = store_->MakeFolderEntryId(context_.Identifier(ProfileId::kUser), number);
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        EXPECT_EQ(store_->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&id), nullptr, MAPI_MODIFY,
                                    &type, &object),
                  S_OK);
        EXPECT_EQ(type, static_cast<ULONG>(MAPI_FOLDER));
        return static_cast<IMAPIFolder*>(object);
    }

    StoreEntryId MessageEntry(ULONG folder, ULONG uid) {
        StoreEntryId id = store_->MakeFolderEntryId(context_.Identifier(ProfileId::kUser), uid);
        id.type = MAPI_MESSAGE;
        id.folderNumber = folder;
        return id;
    }

    static std::vector<CensusRow> Census(const std::string& path) {
        return testing::FolderCensus(SORVAN_PYTHON3, SORVAN_SAVE_PEER, peer_->Directory(), "alice", path);
    }

    // The Message-IDs of the folders at `paths` (a folder gone counts as empty).
    static IdCounts Ids(const std::vector<std::string>& paths) {
        IdCounts counts;
        for (const std::string& path : paths) {
            for (const CensusRow& row : Census(path)) {
                ++counts[row.messageId];
            }
        }
        return counts;
    }

    static IdCounts Once(const std::vector<std::string>& names) {
        IdCounts counts;
        for (const std::string& name : names) {
            counts[MessageId(name)] = 1;
        }
        return counts;
    }

    // The UIDs an open contents view (PR_INSTANCE_KEY first) lists, in its order.
    std::vector<ULONG> RowsOf(LPMAPITABLE view) {
        std::vector<ULONG> uids;
        (void)testing::ForEachRow(store_->BackEnd(), view, [&](const SRow& row) {
            const SPropValue& key = row.lpProps[0];
            if (key.ulPropTag == PR_INSTANCE_KEY && key.Value.bin.cb == 8) {
                ULONG uid = 0;
                std::memcpy(&uid, key.Value.bin.lpb, 4);
                uids.push_back(uid);
            }
        });
        return uids;
    }

    LONG ContentCount(IMAPIFolder* folder) {
        return testing::FolderLong(store_->BackEnd(), folder, PR_CONTENT_COUNT);
    }

    // Once the pushes are processed, the view lists each UID of the folder's census once (none
    // missing, none twice) and the folder counts as many messages.
    void Settle(const std::string& path, IMAPIFolder* folder, LPMAPITABLE view) {
        SCOPED_TRACE(path);
        std::vector<ULONG> expected;
        for (const CensusRow& row : Census(path)) {
            expected.push_back(row.uid);
        }
        std::vector<ULONG> rows;
        const bool matched = WaitUntil(
            [&] {
                rows = RowsOf(view);
                std::sort(rows.begin(), rows.end());
                return rows == expected;
            },
            120);
        EXPECT_TRUE(matched) << "the view has " << rows.size() << " rows, the census " << expected.size()
                             << (std::adjacent_find(rows.begin(), rows.end()) != rows.end() ? " (a row twice)"
                                                                                            : "");
        EXPECT_TRUE(WaitUntil([&] { return ContentCount(folder) == static_cast<LONG>(expected.size()); }))
            << ContentCount(folder) << " counted, the census " << expected.size();
    }

    // The display names an open hierarchy view (PR_DISPLAY_NAME_W first) lists, sorted.
    std::vector<std::string> NamesOf(LPMAPITABLE view) {
        std::vector<std::string> names;
        (void)testing::ForEachRow(store_->BackEnd(), view, [&](const SRow& row) {
            const SPropValue& name = row.lpProps[0];
            if (name.ulPropTag == PR_DISPLAY_NAME_W && name.Value.lpszW != nullptr) {
                names.push_back(win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(name.Value.lpszW)));
            }
        });
        std::sort(names.begin(), names.end());
        return names;
    }

    // The names of the folders right below `path` in the census, sorted.
    static std::vector<std::string> ChildrenInCensus(const std::string& path) {
        std::vector<std::string> names;
        for (const std::string& found :
             testing::FolderPaths(SORVAN_PYTHON3, SORVAN_SAVE_PEER, peer_->Directory(), "alice")) {
            if (found.size() > path.size() + 1 && found.starts_with(path + "/") &&
                found.find('/', path.size() + 1) == std::string::npos) {
                names.push_back(found.substr(path.size() + 1));
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Once the pushes are processed, the hierarchy view lists the census's subfolders of `path`
    // once each.
    void SettleFolders(const std::string& path, LPMAPITABLE view) {
        SCOPED_TRACE(path);
        const std::vector<std::string> expected = ChildrenInCensus(path);
        std::vector<std::string> names;
        EXPECT_TRUE(WaitUntil([&] { return (names = NamesOf(view)) == expected; }))
            << ::testing::PrintToString(names) << " listed, the census "
            << ::testing::PrintToString(expected);
    }

    // The "+" lines the server's watch connections had in effect so far.
    static std::size_t WatchLines() { return CommandLogCount("\"idle_line\": \"+ "); }

    // The code GetLastError gives for the last failure of `folder`; the result itself otherwise.
    static HRESULT Detail(IMAPIFolder* folder, HRESULT result) {
        if (result != MAPI_E_EXTENDED_ERROR) {
            return result;
        }
        LPMAPIERROR error = nullptr;
        if (folder->GetLastError(result, 0, &error) != S_OK || error == nullptr) {
            return result;
        }
        const auto detail = static_cast<HRESULT>(error->ulLowLevelError);
        MAPIFreeBuffer(error);
        return detail;
    }
};

// Three messages copied or moved between two folders of their own, under one fault each.
TEST_F(FolderCensusRemoteTest, MessageCopiesAndMovesUnderFaultsLeaveEachMessageOnceWhereTheResultSays) {
    struct Case {
        const char* name;
        ULONG flags;
        std::string fault;  // the rule's fields; empty for none
        HRESULT expected;   // the result, or GetLastError's code for MAPI_E_EXTENDED_ERROR
        bool inDestination;
        bool inSource;
    };
    const std::string copy = R"("command": "UID VYNCOPY", "user": "alice")";
    const std::string store = R"("command": "UID STORE", "user": "alice")";
    const std::string expunge = R"("command": "UID EXPUNGE", "user": "alice")";
    const std::vector<Case> cases = {
        {"a copy", 0, "", S_OK, true, true},
        {"a move", MESSAGE_MOVE, "", S_OK, true, false},
        {"a copy refused", 0, R"("kind": "refuse", )" + copy, SORVAN_E_FAILED_VYNCOPY, false, true},
        {"a move whose copy is refused", MESSAGE_MOVE, R"("kind": "refuse", )" + copy,
         SORVAN_E_FAILED_VYNCOPY, false, true},
        // The copy was made but its answer lost: the copies are found by Message-ID.
        {"a copy dropped after it committed", 0, R"("kind": "drop", "after_bytes": 0, )" + copy, S_OK, true,
         true},
        {"a move dropped after its copy committed", MESSAGE_MOVE,
         R"("kind": "drop", "after_bytes": 0, )" + copy, S_OK, true, false},
        // The copy never ran: none is found, and the source stays whole.
        {"a move cut before its copy ran", MESSAGE_MOVE,
         R"("kind": "drop_request", "after_bytes": 3, )" + copy, kConnectionLost, false, true},
        // The expunge is sent once more after the reconnection, whether or not it ran.
        {"a move dropped after its expunge ran", MESSAGE_MOVE,
         R"("kind": "drop", "after_bytes": 0, )" + expunge, S_OK, true, false},
        {"a move cut before its expunge ran", MESSAGE_MOVE,
         R"("kind": "drop_request", "after_bytes": 3, )" + expunge, S_OK, true, false},
        // The sources cannot be deleted: the move fails with the server's refusal, and the messages
        // are there twice rather than lost.
        {"a move whose \\Deleted mark is refused", MESSAGE_MOVE, R"("kind": "refuse", )" + store, E_FAIL,
         true, true},
        {"a move whose expunge is refused", MESSAGE_MOVE, R"("kind": "refuse", )" + expunge, E_FAIL, true,
         true},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = "m" + std::to_string(++number);
        const std::string source = "Census/" + tag + "-from";
        const std::string destination = "Census/" + tag + "-to";
        const ULONG sourceNumber = MakeFolder(source);
        const ULONG destinationNumber = MakeFolder(destination);
        std::vector<std::string> names;
        std::vector<StoreEntryId> entries;
        for (int k = 1; k <= 3; ++k) {
            names.push_back(tag + "-" + std::to_string(k));
            entries.push_back(MessageEntry(sourceNumber, Deliver(source, names.back())));
        }
        testing::EntryIdList list(entries);
        IMAPIFolder* from = OpenFolder(sourceNumber);
        IMAPIFolder* to = OpenFolder(destinationNumber);
        ASSERT_NE(from, nullptr);
        ASSERT_NE(to, nullptr);
        if (!c.fault.empty()) {
            Fault(c.fault);
        }
        const HRESULT result = from->CopyMessages(list.get(), nullptr, to, 0, nullptr, c.flags);
        EXPECT_EQ(Detail(from, result), c.expected);
        ClearFaults();
        const IdCounts all = Once(names);
        EXPECT_EQ(Ids({destination}), c.inDestination ? all : IdCounts{});
        EXPECT_EQ(Ids({source}), c.inSource ? all : IdCounts{});
        from->Release();
        to->Release();
    }
}

// A folder with three messages and a subfolder with two moved into a sibling, under one fault
// each; the parent of both is the folder called.
TEST_F(FolderCensusRemoteTest, FolderMovesUnderFaultsLeaveEachMessageOnceWhereTheResultSays) {
    struct Case {
        const char* name;
        std::string fault;              // the rule's fields, "%" standing for the case's folder paths' start
        HRESULT expected;               // the result, or GetLastError's code for MAPI_E_EXTENDED_ERROR
        bool moved;                     // the messages are in the destination and gone from the source
        std::vector<std::string> late;  // messages another client delivers during the move
    };
    const std::string copy = R"("command": "UID VYNCOPY", "user": "alice")";
    const std::string remove = R"("command": "VYNDELETE", "user": "alice")";
    // While the first copy's answer waits: a delivery to the source, a new subfolder there with a
    // message, and a flag on a message already copied.
    const std::string meanwhile =
        R"("kind": "delay", "seconds": 0, "requests": [)"
        R"({"op": "deliver", "user": "alice", "folder": "%/Box", "mime": "Message-ID: <late-1@census.example.com>\r\n\r\nx\r\n"},)"
        R"({"op": "create_folder", "user": "alice", "path": "%/Box/New"},)"
        R"({"op": "deliver", "user": "alice", "folder": "%/Box/New", "mime": "Message-ID: <late-2@census.example.com>\r\n\r\nx\r\n"},)"
        R"({"op": "flag", "user": "alice", "folder": "%/Box", "uid": 1, "add": ["\\Flagged"]}], )" +
        copy;
    const std::vector<Case> cases = {
        {"a folder move", "", S_OK, true, {}},
        {"its first copy refused", R"("kind": "refuse", )" + copy, SORVAN_E_FAILED_VYNCOPY, false, {}},
        {"its first copy dropped after it committed",
         R"("kind": "drop", "after_bytes": 0, )" + copy,
         S_OK,
         true,
         {}},
        {"its first deletion dropped after it ran",
         R"("kind": "drop", "after_bytes": 0, )" + remove,
         S_OK,
         true,
         {}},
        {"its first deletion cut before it ran",
         R"("kind": "drop_request", "after_bytes": 3, )" + remove,
         S_OK,
         true,
         {}},
        // The copies are taken back: the source is whole, and nothing is there twice.
        {"its first deletion refused",
         R"("kind": "refuse", )" + remove,
         SORVAN_E_FAILED_VYNDELETE,
         false,
         {}},
        {"another client acting during the move", meanwhile, S_OK, true, {"late-1", "late-2"}},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string top = "Census/f" + std::to_string(++number);
        const ULONG parentNumber = MakeFolder(top);
        const ULONG sourceNumber = MakeFolder(top + "/Box");
        MakeFolder(top + "/Box/Sub");
        const ULONG destinationNumber = MakeFolder(top + "/To");
        std::vector<std::string> names;
        for (const auto& [path, count] : {std::pair{top + "/Box", 3}, std::pair{top + "/Box/Sub", 2}}) {
            for (int k = 1; k <= count; ++k) {
                names.push_back(top.substr(7) + "-" + std::to_string(names.size() + 1));
                Deliver(path, names.back());
            }
        }
        IMAPIFolder* parent = OpenFolder(parentNumber);
        IMAPIFolder* to = OpenFolder(destinationNumber);
        ASSERT_NE(parent, nullptr);
        ASSERT_NE(to, nullptr);
        if (!c.fault.empty()) {
            std::string fault = c.fault;
            for (std::size_t at = fault.find('%'); at != std::string::npos; at = fault.find('%', at)) {
                fault.replace(at, 1, top);
            }
            Fault(fault);
        }
        StoreEntryId source = store_->MakeFolderEntryId(context_.Identifier(ProfileId::kUser), sourceNumber);
        const HRESULT result = parent->CopyFolder(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&source),
                                                  nullptr, to, nullptr, 0, nullptr, FOLDER_MOVE);
        EXPECT_EQ(Detail(parent, result), c.expected);
        ClearFaults();
        names.insert(names.end(), c.late.begin(), c.late.end());
        const std::vector<std::string> from = {top + "/Box", top + "/Box/Sub", top + "/Box/New"};
        const std::vector<std::string> into = {top + "/To/Box", top + "/To/Box/Sub", top + "/To/Box/New"};
        std::vector<std::string> both = from;
        both.insert(both.end(), into.begin(), into.end());
        EXPECT_EQ(Ids(both), Once(names));
        EXPECT_EQ(Ids(into), c.moved ? Once(names) : IdCounts{});
        parent->Release();
        to->Release();
    }
}

// With the store's watcher running and both folders open with a contents view each: of twice 1,
// 17 and 1,000 messages, the first half copied and then deleted, the second half moved. A deletion (a move's
// too) raises one deletion per message in the list's order and then the folder's count change; the copies
// come in by the server's pushes, one creation each; once the pushes are processed both views
// list the census's messages once and the counts equal it.
TEST_F(FolderCensusRemoteTest, CopiesDeletionsAndMovesKeepOpenViewsEqualToTheCensus) {
    ObjectSink heard;
    ULONG_PTR connection = 0;
    ASSERT_EQ(store_->Advise(0, nullptr, fnevObjectCreated | fnevObjectDeleted | fnevObjectModified,
                             heard.Sink(), &connection),
              S_OK);
    for (const int count : {1, 17, 1000}) {
        SCOPED_TRACE(std::to_string(count) + " messages");
        const std::string tag = "v" + std::to_string(count);
        const std::string source = "Census/" + tag + "-from";
        const std::string destination = "Census/" + tag + "-to";
        const ULONG sourceNumber = MakeFolder(source);
        const ULONG destinationNumber = MakeFolder(destination);
        std::vector<StoreEntryId> entries;
        for (int k = 1; k <= 2 * count; ++k) {
            entries.push_back(MessageEntry(sourceNumber, Deliver(source, tag + "-" + std::to_string(k))));
        }
        const std::size_t watches = WatchLines();
        IMAPIFolder* from = OpenFolder(sourceNumber);
        IMAPIFolder* to = OpenFolder(destinationNumber);
        ASSERT_NE(from, nullptr);
        ASSERT_NE(to, nullptr);
        SizedSPropTagArray<2> columns{2, {PR_INSTANCE_KEY, PR_MESSAGE_FLAGS}};
        LPMAPITABLE fromView = nullptr;
        LPMAPITABLE toView = nullptr;
        ASSERT_EQ(from->GetContentsTable(0, &fromView), S_OK);
        ASSERT_EQ(to->GetContentsTable(0, &toView), S_OK);
        ASSERT_EQ(fromView->SetColumns(columns.AsTagArray(), 0), S_OK);
        ASSERT_EQ(toView->SetColumns(columns.AsTagArray(), 0), S_OK);
        ASSERT_TRUE(WaitUntil([&] { return WatchLines() >= watches + 2; }));
        Settle(source, from, fromView);
        Settle(destination, to, toView);
        (void)host_.Notifications().Drain(5000);
        (void)heard.Take();

        // The creations the pushes raised in the destination: each new UID once, in UID order.
        const auto createdIn = [&](ULONG folder, const std::vector<Heard>& events) {
            std::vector<ULONG> uids;
            for (const Heard& h : events) {
                if (h.event == fnevObjectCreated && h.objectType == MAPI_MESSAGE && h.parent == folder) {
                    uids.push_back(h.number);
                }
            }
            return uids;
        };
        // The deletions of `folder`'s messages in the order heard, then whether its count change
        // came after the last of them.
        const auto deletedFrom = [&](ULONG folder, const std::vector<Heard>& events, bool* countsAfter) {
            std::vector<ULONG> uids;
            *countsAfter = false;
            for (const Heard& h : events) {
                if (h.event == fnevObjectDeleted && h.objectType == MAPI_MESSAGE && h.parent == folder) {
                    uids.push_back(h.number);
                    *countsAfter = false;
                } else if (h.event == fnevObjectModified && h.objectType == MAPI_FOLDER &&
                           h.number == folder && h.firstTag == PR_CONTENT_COUNT) {
                    *countsAfter = true;
                }
            }
            return uids;
        };
        const auto entryList = [&](std::size_t first, std::size_t end) {
            return testing::EntryIdList({entries.begin() + static_cast<std::ptrdiff_t>(first),
                                         entries.begin() + static_cast<std::ptrdiff_t>(end)});
        };
        const auto uidsOf = [&](std::size_t first, std::size_t end) {
            std::vector<ULONG> uids;
            for (std::size_t k = first; k < end; ++k) {
                uids.push_back(entries[k].objectNumber);
            }
            return uids;
        };
        const auto newIn = [&](const std::string& path, std::size_t known) {
            std::vector<ULONG> uids;
            const std::vector<CensusRow> rows = Census(path);
            for (std::size_t k = known; k < rows.size(); ++k) {
                uids.push_back(rows[k].uid);
            }
            return uids;
        };
        // Once another client's delivery to the destination is heard, the pushes of the step before
        // it (on the same watch connection) have been processed too. Those of a thousand copies
        // come first: under the sanitizers on a loaded machine they take longer than 20 s, so the
        // mark is given as long as a view is to settle.
        int marks = 0;
        const auto markProcessed = [&] {
            const ULONG uid = Deliver(destination, tag + "-mark-" + std::to_string(++marks));
            EXPECT_TRUE(WaitUntil(
                [&] { return heard.Holds({fnevObjectCreated, MAPI_MESSAGE, uid, destinationNumber, 0}); }, 120));
        };
        const std::size_t half = entries.size() / 2;

        std::size_t known = Census(destination).size();
        testing::EntryIdList copied = entryList(0, half);
        ASSERT_EQ(from->CopyMessages(copied.get(), nullptr, to, 0, nullptr, 0), S_OK);
        markProcessed();
        Settle(source, from, fromView);
        Settle(destination, to, toView);
        std::vector<Heard> events = heard.Take();
        EXPECT_EQ(createdIn(destinationNumber, events), newIn(destination, known));
        bool countsAfter = false;
        EXPECT_TRUE(deletedFrom(sourceNumber, events, &countsAfter).empty());

        testing::EntryIdList first = entryList(0, half);
        ASSERT_EQ(from->DeleteMessages(first.get(), 0, nullptr, 0), S_OK);
        markProcessed();
        Settle(source, from, fromView);
        events = heard.Take();
        EXPECT_EQ(deletedFrom(sourceNumber, events, &countsAfter), uidsOf(0, half));
        EXPECT_TRUE(countsAfter);

        known = Census(destination).size();
        testing::EntryIdList rest = entryList(half, entries.size());
        ASSERT_EQ(from->CopyMessages(rest.get(), nullptr, to, 0, nullptr, MESSAGE_MOVE), S_OK);
        markProcessed();
        Settle(source, from, fromView);
        Settle(destination, to, toView);
        events = heard.Take();
        EXPECT_EQ(deletedFrom(sourceNumber, events, &countsAfter), uidsOf(half, entries.size()));
        EXPECT_TRUE(countsAfter);
        EXPECT_EQ(createdIn(destinationNumber, events), newIn(destination, known));
        EXPECT_EQ(Ids({destination}).size(), entries.size() + marks);

        fromView->Release();
        toView->Release();
        from->Release();
        to->Release();
    }
    ASSERT_EQ(store_->Unadvise(connection), S_OK);
}

// With the store's watcher running and the folders on both sides open with a hierarchy view
// each: a folder with a subfolder copied and then moved under a new name. Each creation and
// deletion of a folder is heard once (the server's pushes of the same changes add nothing), the
// views list the census's folders once each, and the messages are where the census says.
TEST_F(FolderCensusRemoteTest, FolderCopiesAndMovesKeepOpenFolderListsEqualToTheCensus) {
    const std::string top = "Census/h1";
    const ULONG topNumber = MakeFolder(top);
    const ULONG boxNumber = MakeFolder(top + "/Box");
    const ULONG subNumber = MakeFolder(top + "/Box/Sub");
    const ULONG toNumber = MakeFolder(top + "/To");
    std::vector<std::string> names;
    for (const std::string& path : {top + "/Box", top + "/Box", top + "/Box/Sub"}) {
        names.push_back("h1-" + std::to_string(names.size() + 1));
        Deliver(path, names.back());
    }
    ObjectSink heard;
    ULONG_PTR connection = 0;
    ASSERT_EQ(store_->Advise(0, nullptr, fnevObjectCreated | fnevObjectDeleted, heard.Sink(), &connection),
              S_OK);
    const std::size_t watches = WatchLines();
    IMAPIFolder* parent = OpenFolder(topNumber);
    IMAPIFolder* to = OpenFolder(toNumber);
    ASSERT_NE(parent, nullptr);
    ASSERT_NE(to, nullptr);
    SizedSPropTagArray<1> columns{1, {PR_DISPLAY_NAME_W}};
    LPMAPITABLE parentView = nullptr;
    LPMAPITABLE toView = nullptr;
    ASSERT_EQ(parent->GetHierarchyTable(0, &parentView), S_OK);
    ASSERT_EQ(to->GetHierarchyTable(0, &toView), S_OK);
    ASSERT_EQ(parentView->SetColumns(columns.AsTagArray(), 0), S_OK);
    ASSERT_EQ(toView->SetColumns(columns.AsTagArray(), 0), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return WatchLines() >= watches + 2; }));
    SettleFolders(top, parentView);
    SettleFolders(top + "/To", toView);
    (void)host_.Notifications().Drain(5000);
    (void)heard.Take();
    // The folder events heard: "created NUMBER in PARENT" or "deleted ...".
    const auto folderEvents = [&] {
        std::vector<std::string> events;
        for (const Heard& h : heard.Take()) {
            if (h.objectType == MAPI_FOLDER &&
                (h.event == fnevObjectCreated || h.event == fnevObjectDeleted)) {
                events.push_back(std::string(h.event == fnevObjectCreated ? "created " : "deleted ") +
                                 std::to_string(h.number) + " in " + std::to_string(h.parent));
            }
        }
        return events;
    };
    // Once another client's new folder in the destination is heard, the pushes of the step before
    // it have been processed too; its creation is the last one heard.
    int marks = 0;
    const auto markProcessed = [&] {
        const std::string name = "mark-" + std::to_string(++marks);
        const ULONG number = MakeFolder(top + "/To/" + name);
        EXPECT_TRUE(WaitUntil([&] {
            return heard.Holds({fnevObjectCreated, MAPI_FOLDER, number, toNumber, 0});
        }));
        return "created " + std::to_string(number) + " in " + std::to_string(toNumber);
    };
    const auto numberOf = [&](const std::string& path) {
        return NumberIn(
            peer_->Control(R"({"op": "create_folder", "user": "alice", "path": ")" + path + R"("})"), "id");
    };

    StoreEntryId box = store_->MakeFolderEntryId(context_.Identifier(ProfileId::kUser), boxNumber);
    ASSERT_EQ(parent->CopyFolder(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&box), nullptr, to, nullptr,
                                 0, nullptr, COPY_SUBFOLDERS),
              S_OK);
    std::string mark = markProcessed();
    SettleFolders(top, parentView);
    SettleFolders(top + "/To", toView);
    EXPECT_EQ(Ids({top + "/To/Box", top + "/To/Box/Sub"}), Once(names));
    EXPECT_EQ(Ids({top + "/Box", top + "/Box/Sub"}), Once(names));
    const ULONG copyNumber = numberOf(top + "/To/Box");
    const ULONG copySubNumber = numberOf(top + "/To/Box/Sub");
    EXPECT_EQ(folderEvents(),
              (std::vector<std::string>{
                  "created " + std::to_string(copyNumber) + " in " + std::to_string(toNumber),
                  "created " + std::to_string(copySubNumber) + " in " + std::to_string(copyNumber), mark}));

    ASSERT_EQ(parent->CopyFolder(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&box), nullptr, to,
                                 reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Moved")), 0, nullptr,
                                 FOLDER_MOVE | MAPI_UNICODE),
              S_OK);
    mark = markProcessed();
    SettleFolders(top, parentView);
    SettleFolders(top + "/To", toView);
    EXPECT_EQ(Ids({top + "/To/Moved", top + "/To/Moved/Sub"}), Once(names));
    EXPECT_EQ(Ids({top + "/Box", top + "/Box/Sub"}), IdCounts{});
    const ULONG movedNumber = numberOf(top + "/To/Moved");
    const ULONG movedSubNumber = numberOf(top + "/To/Moved/Sub");
    std::vector<std::string> events = folderEvents();
    // The subfolder moves (and its source goes) before its parent's source does.
    const std::vector<std::string> expected = {
        "created " + std::to_string(movedNumber) + " in " + std::to_string(toNumber),
        "created " + std::to_string(movedSubNumber) + " in " + std::to_string(movedNumber),
        "deleted " + std::to_string(subNumber) + " in " + std::to_string(boxNumber),
        "deleted " + std::to_string(boxNumber) + " in " + std::to_string(topNumber), mark};
    EXPECT_EQ(events, expected);

    parentView->Release();
    toView->Release();
    parent->Release();
    to->Release();
    ASSERT_EQ(store_->Unadvise(connection), S_OK);
}

// A search folder made through the store over two folders lists every message of both that its
// criteria find, once each, as the census has them; a third folder's matches stay out.
TEST_F(FolderCensusRemoteTest, ASearchFolderOverTwoFoldersListsTheirMatchesOnce) {
    const std::string top = "Census/s1";
    const ULONG topNumber = MakeFolder(top);
    std::vector<ULONG> searched;
    IdCounts wanted;
    for (const std::string name : {"A", "B", "Other"}) {
        const std::string path = top + "/" + name;
        const ULONG number = MakeFolder(path);
        int serial = 0;
        for (const std::string subject : {"wanted", "skipped", "WANTED too"}) {
            const std::string id = "s1-" + name + "-" + std::to_string(++serial);
            const std::string answer = peer_->Control(
                R"({"op": "deliver", "user": "alice", "folder": ")" + path + R"(", "mime": "Subject: )" +
                subject + R"(\r\nMessage-ID: )" + MessageId(id) + R"(\r\n\r\nx\r\n"})");
            ASSERT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
            if (name != "Other" && subject != "skipped") {
                wanted[MessageId(id)] = 1;
            }
        }
        if (name != "Other") {
            searched.push_back(number);
        }
    }
    IMAPIFolder* parent = OpenFolder(topNumber);
    ASSERT_NE(parent, nullptr);
    IMAPIFolder* found = nullptr;
    ASSERT_EQ(parent->CreateFolder(FOLDER_SEARCH, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Found")),
                                   nullptr, nullptr, MAPI_UNICODE, &found),
              S_OK);
    ASSERT_NE(found, nullptr);
    std::vector<StoreEntryId> folders;
    for (const ULONG number : searched) {
        folders.push_back(store_->MakeFolderEntryId(context_.Identifier(ProfileId::kUser), number));
    }
    testing::EntryIdList scope(folders);
    std::u16string text = u"wanted";
    SPropValue value{};
    value.ulPropTag = PR_SUBJECT_W;
    value.Value.lpszW = reinterpret_cast<LPWSTR>(text.data());
    SRestriction restriction{};
    restriction.rt = RES_CONTENT;
    restriction.res.resContent.ulFuzzyLevel = FL_SUBSTRING | FL_IGNORECASE;
    restriction.res.resContent.ulPropTag = PR_SUBJECT_W;
    restriction.res.resContent.lpProp = &value;
    ASSERT_EQ(found->SetSearchCriteria(&restriction, scope.get(), SHALLOW_SEARCH), S_OK);

    LPMAPITABLE view = nullptr;
    ASSERT_EQ(found->GetContentsTable(MAPI_UNICODE, &view), S_OK);
    SizedSPropTagArray<1> columns{1, {PR_INTERNET_MESSAGE_ID_W}};
    ASSERT_EQ(view->SetColumns(columns.AsTagArray(), 0), S_OK);
    IdCounts listed;
    ASSERT_TRUE(testing::ForEachRow(store_->BackEnd(), view, [&](const SRow& row) {
        const SPropValue& id = row.lpProps[0];
        ++listed[id.ulPropTag == PR_INTERNET_MESSAGE_ID_W && id.Value.lpszW != nullptr
                     ? win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(id.Value.lpszW))
                     : std::string("(none)")];
    }));
    EXPECT_EQ(listed, wanted);
    // The census agrees: the searched folders hold each listed message once.
    IdCounts inCensus = Ids({top + "/A", top + "/B"});
    for (auto it = inCensus.begin(); it != inCensus.end();) {
        it = wanted.count(it->first) != 0 ? std::next(it) : inCensus.erase(it);
    }
    EXPECT_EQ(inCensus, wanted);
    view->Release();
    found->Release();
    parent->Release();
}

}  // namespace
}  // namespace sorvan
