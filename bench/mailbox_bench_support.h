// What the benchmarks against the mailbox test server (tests/server/mailbox_server.py) share:
// running a command and reading what it printed, the server started in a temporary directory
// (seeded or not) and stopped with it, and one logon of the server store over plain IMAP as
// alice.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/base/tls/tls_library.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/remote_store.h"
#include "mapi/protocol/runtime/connection_settings.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/service_props.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan::bench {

// The text in single quotes for the shell.
inline std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Everything a command printed, or "" when it failed.
inline std::string Run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, pipe) != nullptr) {
            out += line;
        }
        if (::pclose(pipe) != 0) {
            return "";
        }
    }
    return out;
}

// The value of "key=value" among printed settings, one a line; "" when absent.
inline std::string Setting(const std::string& settings, const std::string& key) {
    const std::string prefix = key + "=";
    for (std::size_t at = 0; at < settings.size();) {
        const std::size_t end = settings.find('\n', at);
        const std::string line = settings.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind(prefix, 0) == 0) {
            return line.substr(prefix.size());
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return "";
}

inline std::string Python() {
    return "/usr/bin/python3";
}

// The mailbox test server in a temporary directory, its Inbox seeded with `messages` (none: an
// empty mailbox), serving until Stop (or two hours), which removes the directory.
class MailboxServer {
public:
    explicit MailboxServer(int messages, int seed = 7) {
        char base[] = "/tmp/sorvan_mailbox_bench_XXXXXX";
        if (::mkdtemp(base) == nullptr) {
            return;
        }
        base_ = base;
        const std::string server =
            Python() + " " + Quoted(std::string(SORVAN_SOURCE_DIR) + "/tests/server/mailbox_server.py");
        const std::string mailbox = base_ + "/mailbox";
        if (messages > 0 && Run(server + " seed " + Quoted(mailbox) + " --messages " + std::to_string(messages) +
                                " --seed " + std::to_string(seed) + " >/dev/null && echo seeded")
                                .empty()) {
            return;
        }
        const std::string settings = Run(server + " start --dir " + Quoted(mailbox) + " --max-time 7200");
        stop_ = server + " stop " + Quoted(mailbox) + " >/dev/null 2>&1";
        imapPort_ = Setting(settings, "imap_port");
        controlPort_ = Setting(settings, "control_port");
        log_ = Setting(settings, "log");
    }
    ~MailboxServer() { Stop(); }
    MailboxServer(const MailboxServer&) = delete;
    MailboxServer& operator=(const MailboxServer&) = delete;

    bool Serving() const { return !imapPort_.empty() && !controlPort_.empty(); }
    const std::string& ImapPort() const { return imapPort_; }
    const std::string& ControlPort() const { return controlPort_; }
    // The server's command log: one JSON object a line, "sent" the bytes of each reply.
    const std::string& LogPath() const { return log_; }

    // Stops the server and removes its mailbox, when it was started.
    void Stop() {
        if (!stop_.empty()) {
            (void)std::system(stop_.c_str());
            stop_.clear();
        }
        if (!base_.empty()) {
            (void)std::system(("rm -rf " + Quoted(base_)).c_str());
            base_.clear();
        }
        imapPort_.clear();
        controlPort_.clear();
    }

private:
    std::string base_;
    std::string stop_;
    std::string imapPort_;
    std::string controlPort_;
    std::string log_;
};

// One logon of the server store to a mailbox server over plain IMAP as alice; End logs off
// (before the thread system ends).
class StoreLogon {
public:
    explicit StoreLogon(const std::string& imapPort) {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        if (imapPort.empty() || TlsLibraryInit() != 0) {
            return;
        }
        support_ = host_.NewSupport(mapi::host::SupportKind::kStore, "bench", kStoreProviderUid, MAPI_STORE_PROVIDER);
        SetFirstLogonFlag(true);
        ConnectionSettings settings;
        settings.context = &context_;
        settings.host = u"127.0.0.1";
        settings.port = static_cast<std::uint16_t>(std::stoi(imapPort));
        settings.user = u"alice";
        settings.password = u"alicepw";
        settings.authenticationMethod = kAuthLogin;
        context_.SetConnectionSettings(settings);
        std::u16string host = u"127.0.0.1";
        std::u16string account = u"alice";
        SPropValue values[kServicePropCount] = {};
        for (int k = 0; k < kServicePropCount; ++k) {
            values[k].ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(kServicePropTags[k]));
            values[k].Value.err = MAPI_E_NOT_FOUND;
        }
        values[kServerName].ulPropTag = PR_SERVER_NAME;
        values[kServerName].Value.lpszW = reinterpret_cast<LPWSTR>(host.data());
        values[kUserAccountName].ulPropTag = PR_USER_ACCOUNT_NAME;
        values[kUserAccountName].Value.lpszW = reinterpret_cast<LPWSTR>(account.data());
        IMsgStore* opened = nullptr;
        if (OpenRemoteStore(context_, settings, support_, values, false, &opened) == S_OK) {
            store_ = static_cast<CMsgStore*>(opened);
        }
    }
    ~StoreLogon() { End(); }
    StoreLogon(const StoreLogon&) = delete;
    StoreLogon& operator=(const StoreLogon&) = delete;

    CMsgStore* Store() const { return store_; }

    // The Inbox opened through the store; null when it did not open.
    IMAPIFolder* OpenInbox() {
        StoreEntryId id =
            store_->MakeFolderEntryId(context_.Identifier(ProfileId::kUser), context_.SessionFolderId(12));
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        if (FAILED(store_->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&id), nullptr, 0, &type,
                                     &object))) {
            return nullptr;
        }
        return static_cast<IMAPIFolder*>(object);
    }

    // Logs the store off and lets the host's notifications drain.
    void End() {
        if (store_ != nullptr) {
            ULONG flags = 0;
            (void)store_->StoreLogoff(&flags);
            store_->Release();
            store_ = nullptr;
        }
        (void)host_.Notifications().Drain(5000);
        if (support_ != nullptr) {
            support_->Release();
            support_ = nullptr;
        }
    }

private:
    mapi::host::MapiHost host_;
    LPMAPISUP support_ = nullptr;
    ProfileContext context_;
    CMsgStore* store_ = nullptr;
};

}  // namespace sorvan::bench
