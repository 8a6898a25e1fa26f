// Message and folder copies and moves on the mailbox test server with its faults: a refused
// UID VYNCOPY, a connection dropped after the copy committed or before it ran, a dropped UID
// EXPUNGE, a refused VYNDELETE, and another client's deliveries, folders and flags while a folder
// move waits for its copy's answer. After each the server's census holds every Message-ID exactly
// once across the source and the destination of a move, at most once in a copy's destination,
// and the operation's result says what happened.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/server_folder.h"
#include "mapi/msgstore/testing/folder_census.h"
#include "mapi/msgstore/testing/remote_store_suite.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::CensusRow;

constexpr HRESULT kConnectionLost = HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE);

// Each Message-ID of a census and how often it occurs.
using IdCounts = std::map<std::string, int>;

class FolderCensusRemoteTest : public testing::RemoteStoreSuite<FolderCensusRemoteTest> {
protected:
    ~FolderCensusRemoteTest() override {
        if (peer_ != nullptr) {
            (void)peer_->Control(R"({"op": "clear_faults"})");
        }
    }

    void SetUp() override {
        RemoteStoreSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        OpenStore();
        ASSERT_NE(store_, nullptr);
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
        const std::string answer = peer_->Control(
            R"({"op": "deliver", "user": "alice", "folder": ")" + path +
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

    static void ClearFaults() {
        ASSERT_NE(peer_->Control(R"({"op": "clear_faults"})").find("\"ok\": true"), std::string::npos);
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
        {"a move whose copy is refused", MESSAGE_MOVE, R"("kind": "refuse", )" + copy, SORVAN_E_FAILED_VYNCOPY,
         false, true},
        // The copy was made but its answer lost: the copies are found by Message-ID.
        {"a copy dropped after it committed", 0, R"("kind": "drop", "after_bytes": 0, )" + copy, S_OK, true,
         true},
        {"a move dropped after its copy committed", MESSAGE_MOVE, R"("kind": "drop", "after_bytes": 0, )" + copy,
         S_OK, true, false},
        // The copy never ran: none is found, and the source stays whole.
        {"a move cut before its copy ran", MESSAGE_MOVE, R"("kind": "drop_request", "after_bytes": 3, )" + copy,
         kConnectionLost, false, true},
        // The expunge is sent once more after the reconnection, whether or not it ran.
        {"a move dropped after its expunge ran", MESSAGE_MOVE,
         R"("kind": "drop", "after_bytes": 0, )" + expunge, S_OK, true, false},
        {"a move cut before its expunge ran", MESSAGE_MOVE,
         R"("kind": "drop_request", "after_bytes": 3, )" + expunge, S_OK, true, false},
        // The sources cannot be deleted: the move fails with the server's refusal, and the messages
        // are there twice rather than lost.
        {"a move whose \\Deleted mark is refused", MESSAGE_MOVE, R"("kind": "refuse", )" + store,
         E_FAIL, true, true},
        {"a move whose expunge is refused", MESSAGE_MOVE, R"("kind": "refuse", )" + expunge,
         E_FAIL, true, true},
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
        std::vector<SBinary> bins;
        for (StoreEntryId& entry : entries) {
            bins.push_back(SBinary{kStoreEntryIdSize, reinterpret_cast<LPBYTE>(&entry)});
        }
        ENTRYLIST list{static_cast<ULONG>(bins.size()), bins.data()};
        IMAPIFolder* from = OpenFolder(sourceNumber);
        IMAPIFolder* to = OpenFolder(destinationNumber);
        ASSERT_NE(from, nullptr);
        ASSERT_NE(to, nullptr);
        if (!c.fault.empty()) {
            Fault(c.fault);
        }
        const HRESULT result = from->CopyMessages(&list, nullptr, to, 0, nullptr, c.flags);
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
        std::string fault;  // the rule's fields, "%" standing for the case's folder paths' start
        HRESULT expected;   // the result, or GetLastError's code for MAPI_E_EXTENDED_ERROR
        bool moved;         // the messages are in the destination and gone from the source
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
        {"its first copy dropped after it committed", R"("kind": "drop", "after_bytes": 0, )" + copy, S_OK, true,
         {}},
        {"its first deletion dropped after it ran", R"("kind": "drop", "after_bytes": 0, )" + remove, S_OK, true,
         {}},
        {"its first deletion refused", R"("kind": "refuse", )" + remove, SORVAN_E_FAILED_VYNDELETE, false, {}},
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

}  // namespace
}  // namespace sorvan
