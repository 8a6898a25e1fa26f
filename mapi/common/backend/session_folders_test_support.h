// Test support: the full session start with the seventeen special folders as the scripted test
// server sees it: the request, written out whole so that a change of a path, of its place or of
// its hidden mark shows, and a reply reporting folder k as 200 + k.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "mapi/protocol/session/session_test_support.h"

namespace sorvan::testing {

inline std::string SpecialFolderStartRequest() {
    return VynStartHead() +
           "USERID CONTAINERID SHAREDOWNERID SHAREDCONTAIENRID PUBLICOWNERID PUBLICCONTAINERID NAMESIGNATUREID "
           "DOMAINCONTACTSID PUBLICCONTACTSID PASSWDSTATUS PASSWDVALIDITY VALIDATEFLDS "
           "(\"MAPI_STORE\" (\\Hidden) \"MAPI_STORE/MAPI_ROOT\" (\\Hidden) "
           "\"MAPI_STORE/MAPI_ROOT/IPM_COMMON_VIEWS\" (\\Hidden) \"MAPI_STORE/MAPI_ROOT/IPM_VIEWS\" (\\Hidden) "
           "\"MAPI_STORE/MAPI_ROOT/SEARCH_ROOT\" (\\Hidden) \"MAPI_STORE/MAPI_ROOT/IPM_ROOT\" (\\Hidden) "
           "\"Calendar\" () \"Contacts\" () \"Journal\" () \"Notes\" () \"Tasks\" () \"Drafts\" () \"INBOX\" () "
           "\"Outbox\" () \"Sent\" () \"Trash\" () \"Spam\" ()))";
}

// The reply: user 13, folder k reported as 200 + k, created when `created` names it, else
// existing.
inline std::vector<std::string> SpecialFolderStartReply(const std::vector<int>& created) {
    std::vector<std::string> reply = {
        "* VYNVERSION 8.2.0.4",  "* USERID 13",          "* CONTAINERID 2",       "* SHAREDOWNERID 3",
        "* SHAREDCONTAINERID 4", "* PUBLICOWNERID 5",    "* PUBLICCONTAINERID 6", "* NAMESIGNATUREID 7",
        "* DOMAINCONTACTSID 8",  "* PUBLICCONTACTSID 9", "* PASSWDSTATUS 2",      "* PASSWDVALIDITY 30"};
    for (int k = 0; k < 17; ++k) {
        const bool isNew = std::find(created.begin(), created.end(), k) != created.end();
        reply.push_back("* FOLDERID " + std::to_string(200 + k) + (isNew ? " Created" : " Exists"));
    }
    return reply;
}

}  // namespace sorvan::testing
