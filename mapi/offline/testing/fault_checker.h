// Test support: the fault suite's checker (tests/sync/checker.py) asked as a test peer. A
// scenario writes its ledger (each message it made, where it belongs, whether it deleted it on
// purpose); after the faults the checker reads the server's database and the local store file
// with the peers' own readers and fails the calling test, naming the seed, the fault point and
// each lost, duplicated, undeleted or differing message.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "lib/base/testing/python_peer.h"

namespace sorvan::testing {

struct LedgerEntry {
    std::string messageId;  // "" for a message made without one
    std::string token;      // a word of its subject; "" for none
    std::string folder;     // the server folder's path ("INBOX")
    bool deleted = false;   // deleted on purpose: gone from both sides
    // A folder line: `folder` is there once on each side and paired (the message fields unused).
    bool folderTree = false;
    // Changed on both sides: the message and its conflict copy, each once on each side.
    bool conflict = false;
};

// A JSON string of ASCII text (the ledgers hold nothing else).
inline std::string LedgerJsonText(const std::string& text) {
    if (text.empty()) {
        return "null";
    }
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

inline void WriteLedger(const std::string& path, const std::vector<LedgerEntry>& entries) {
    std::ofstream out(path, std::ios::trunc);
    for (const LedgerEntry& e : entries) {
        if (e.folderTree) {
            out << "{\"folder_tree\": " << LedgerJsonText(e.folder) << "}\n";
            continue;
        }
        out << "{\"message_id\": " << LedgerJsonText(e.messageId)
            << ", \"token\": " << LedgerJsonText(e.token) << ", \"folder\": " << LedgerJsonText(e.folder)
            << ", \"deleted\": " << (e.deleted ? "true" : "false")
            << (e.conflict ? ", \"conflict\": true" : "") << "}\n";
    }
}

struct FaultCheck {
    std::string serverDirectory;  // the mailbox test server's directory
    std::string user = "alice";
    std::string localStore;  // the local store file
    std::string ledger;      // written by WriteLedger
    std::string seed = "-";
    std::string point = "-";
    // Commands counted in the server's command log from a byte offset: "UID EXPUNGE=1".
    std::string commandLog;
    std::size_t commandLogFrom = 0;
    std::vector<std::string> expectCommands;
};

// The checker's report; the test fails (with the report) unless its verdict is ok.
inline std::vector<std::string> ExpectLedgerHolds(const std::string& interpreter, const std::string& checker,
                                                  const FaultCheck& check) {
    std::string request =
        "{\"server\": " + LedgerJsonText(check.serverDirectory) +
        ", \"user\": " + LedgerJsonText(check.user) + ", \"local\": " + LedgerJsonText(check.localStore) +
        ", \"ledger\": " + LedgerJsonText(check.ledger) + ", \"seed\": " + LedgerJsonText(check.seed) +
        ", \"point\": " + LedgerJsonText(check.point);
    if (!check.commandLog.empty()) {
        request += ", \"log\": " + LedgerJsonText(check.commandLog) +
                   ", \"log_from\": " + std::to_string(check.commandLogFrom) + ", \"expect\": [";
        for (std::size_t k = 0; k < check.expectCommands.size(); ++k) {
            request += (k != 0 ? ", " : "") + LedgerJsonText(check.expectCommands[k]);
        }
        request += "]";
    }
    request += "}";
    const std::vector<std::string> lines = RunPythonPeer(interpreter, checker, request);
    if (lines.empty() || lines.back().rfind("verdict ok", 0) != 0) {
        std::string report;
        for (const std::string& line : lines) {
            report += "  " + line + "\n";
        }
        ADD_FAILURE() << "the fault checker found the sides wrong:\n" << report;
    }
    return lines;
}

}  // namespace sorvan::testing
