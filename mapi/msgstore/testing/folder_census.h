// Test support: the messages of one folder of the mailbox test server's directory, as the save
// peer (save_peer.py) prints its census: "message UID MESSAGE-ID-HEX FLAGS" a line; and a user's
// folder paths.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan::testing {

struct CensusRow {
    ULONG uid = 0;
    std::string messageId;  // empty for a message without one
    std::string flags;      // blank-separated as the server keeps them
};

// The census rows of `folder` of `user`, in UID order; `interpreter` runs `savePeer`.
inline std::vector<CensusRow> FolderCensus(const std::string& interpreter, const std::string& savePeer,
                                           const std::string& directory, const std::string& user,
                                           const std::string& folder) {
    std::vector<CensusRow> rows;
    for (const std::string& line :
         RunPythonPeer(interpreter, savePeer, "census " + directory + " " + user + " " + folder + "\n")) {
        std::istringstream words(line);
        std::string kind;
        std::string id;
        CensusRow row;
        words >> kind >> row.uid >> id;
        std::getline(words, row.flags);
        if (kind != "message") {
            continue;
        }
        row.messageId = id == "-" ? "" : PeerUnhex(id);
        row.flags = row.flags.empty() ? "" : row.flags.substr(1);
        rows.push_back(row);
    }
    return rows;
}

// The folder paths of `user` in the census, sorted.
inline std::vector<std::string> FolderPaths(const std::string& interpreter, const std::string& savePeer,
                                            const std::string& directory, const std::string& user) {
    std::vector<std::string> paths;
    for (const std::string& line :
         RunPythonPeer(interpreter, savePeer, "folders " + directory + " " + user + "\n")) {
        std::istringstream words(line);
        std::string kind;
        std::string path;
        words >> kind >> path;
        if (kind == "folder") {
            paths.push_back(PeerUnhex(path));
        }
    }
    return paths;
}

}  // namespace sorvan::testing
