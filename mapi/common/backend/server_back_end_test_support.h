// Test support for the server back end against the scripted server: the steps of its
// construction (logon, capability question, full session start, user information), the MAPI
// allocators for one test, a suite
// that makes, opens and closes back ends over a scripted server, one that runs a table of
// replies through a reader whole and dripped, and threads queued in a certain
// order behind a held back-end mutex.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/testing/mailbox_peer.h"
#include "lib/base/testing/scripted_server.h"
#include "lib/base/testing/server_script.h"
#include "lib/base/tls/tls_library.h"
#include "mapi/common/backend/server_back_end.h"
#include "mapi/common/backend/session_folders_test_support.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/session/session_test_support.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/win32/test_hooks.h"

namespace sorvan::testing {

// The logon, the capability question and the full session start, in which the folders of
// `created` are new (the others exist); folder k is reported as 200 + k. The own user is 13.
inline Script ConstructionSteps(const std::vector<int>& created) {
    return LoginLogonSteps()
        .Then(Exchange("CAPABILITY", {"* CAPABILITY IMAP4rev1 ACL LITERAL+"}))
        .Then(Exchange(SpecialFolderStartRequest(), SpecialFolderStartReply(created)))
        .Then(Exchange("VYNGETUSERINFO", {"* VYNGETUSERINFO (\"Alice\" \"alice@example.com\" \"\")"}));
}

// Settings of alice's account on the mailbox server's implicit TLS port, its certificate trusted;
// stored in `context` too.
inline ConnectionSettings MailboxPeerSettings(ProfileContext* context, const MailboxPeer& peer) {
    ConnectionSettings settings = SessionSettings(context, peer.ImapsPort());
    settings.tls = 1;
    settings.trust = {peer.Certificate(), ""};
    context->SetConnectionSettings(settings);
    return settings;
}

// A server back end over the scripted server on `port` (whose script starts with
// ConstructionSteps), its session settings stored in `context`.
inline HRESULT CreateScriptedBackEnd(std::uint16_t port, ProfileContext* context, IUnknown** backEnd) {
    const ConnectionSettings settings = SessionSettings(context, port);
    context->SetConnectionSettings(settings);
    static constexpr BYTE kEntryId[5] = {1, 2, 3, 4, 5};
    SBinary entryId{static_cast<ULONG>(sizeof kEntryId), const_cast<BYTE*>(kEntryId)};
    return CreateServerBackEnd(settings, kStoreProviderUid, entryId, backEnd);
}

// Folder `number` of user 13.
inline StoreEntryId OwnFolder(std::uint32_t number) {
    StoreEntryId folder{};
    folder.type = 3;
    folder.owner = 13;
    folder.objectNumber = number;
    return folder;
}

// The MAPI allocators for the outputs the operations allocate, for one test.
class ScopedAllocators {
public:
    ScopedAllocators() { InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer); }
    ~ScopedAllocators() { InstallMapiAllocators(nullptr, nullptr, nullptr); }
    ScopedAllocators(const ScopedAllocators&) = delete;
    ScopedAllocators& operator=(const ScopedAllocators&) = delete;
};

// Message `uid` of folder `folder` of user 13, as the store builds it.
inline StoreEntryId OwnMessage(std::uint32_t folder, std::uint32_t uid) {
    StoreEntryId message{};
    message.providerUid = kStoreProviderUid;
    message.version = kStoreEntryIdVersion;
    message.type = 5;
    message.owner = 13;
    message.objectNumber = uid;
    message.folderNumber = folder;
    return message;
}

class ServerBackEndSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(TlsLibraryInit(), 0); }
    void SetUp() override { SetFirstLogonFlag(true); }

    HRESULT Create(const ScriptedServer& server, IUnknown** backEnd) {
        return CreateScriptedBackEnd(server.Port(), &context_, backEnd);
    }
    // A back end over `server`, whose script starts with ConstructionSteps({}).
    CServerBackEnd* Open(const ScriptedServer& server) {
        IUnknown* unknown = nullptr;
        EXPECT_EQ(Create(server, &unknown), S_OK);
        return static_cast<CServerBackEnd*>(unknown);
    }
    static void Close(CServerBackEnd* backEnd) {
        EXPECT_EQ(backEnd->Logout(), S_OK);
        EXPECT_EQ(backEnd->Release(), 0u);
    }
    static Script LogoutSteps() { return Exchange("LOGOUT", {"* BYE logging out"}).ExpectClose(); }

    static constexpr BYTE kEntryId[5] = {1, 2, 3, 4, 5};
    ProfileContext context_;
    RecordingAddin addin_;
    RecordingNotifier notifier_;
};

// One reply to a reader: the server's bytes after the command (the tag as ${tag}), the result,
// and the outputs as the reader's call writes them ("" when they stay as they were).
struct ReaderCase {
    const char* name;
    std::string reply;
    HRESULT expected;
    std::string outputs;
};

// A reader: its command after the tag, and the call, which describes what it wrote.
struct Reader {
    std::string command;
    std::function<HRESULT(CServerBackEnd*, std::string* outputs)> call;
};

// The suite of the operations whose replies the back end reads itself.
class ReaderSuite : public ServerBackEndSuite {
protected:
    // Runs every case on one back end, first with each reply sent whole, then dripped a byte at a
    // time: the results and outputs must be the same, and each reply read to its end (the next
    // command reads its own reply).
    void Run(const Reader& reader, const std::vector<ReaderCase>& cases) {
        Script steps = ConstructionSteps({});
        for (const bool drip : {false, true}) {
            for (const ReaderCase& c : cases) {
                steps.Cmd(reader.command).Send(c.reply);
                if (drip) {
                    steps.Drip(0.0002);
                }
            }
        }
        ScriptedServer server;
        ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
        CServerBackEnd* backEnd = Open(server);
        ASSERT_NE(backEnd, nullptr);
        for (const char* run : {"whole", "dripped"}) {
            for (const ReaderCase& c : cases) {
                SCOPED_TRACE(std::string(c.name) + ", " + run);
                std::string outputs;
                EXPECT_EQ(reader.call(backEnd, &outputs), c.expected);
                EXPECT_EQ(outputs, c.outputs);
            }
        }
        Close(backEnd);
        EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    }
};

// Runs `operation` on a thread of its own and returns once that thread waits for a lock: the
// platform's before-wait hook reports its first wait, which starts only after it has queued. So
// threads started one after the other behind a held back-end mutex queue in the order of the
// calls, without sleeping or polling. False (with the thread still running) when no wait came
// within `limit`.
inline bool StartQueued(std::vector<std::thread>* threads, std::function<void()> operation,
                        std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto queued = std::make_shared<std::promise<void>>();
    std::future<void> waiting = queued->get_future();
    threads->emplace_back([queued, operation = std::move(operation)] {
        win32::test::ScopedWaitHooks hooks;
        bool told = false;
        win32::test::SetBeforeWaitHook([&told, queued] {
            if (!told) {
                told = true;
                queued->set_value();
            }
        });
        operation();
    });
    return waiting.wait_for(limit) == std::future_status::ready;
}

}  // namespace sorvan::testing
