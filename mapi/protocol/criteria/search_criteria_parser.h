// The reply of "VYNGETSEARCH": one untagged line with the search flags, the folders searched and
// the criteria in the key language SearchCriteriaWriter writes, read back into the restriction
// tree, folder list and flags that IMAPIContainer::GetSearchCriteria returns.
//
// The reader follows the reply frame (reply_frame.h): it holds a counted reference to the
// connection stream, reads nothing past the command's completion line, and a reply cut short is
// MAPI_E_NETWORK_ERROR and disconnects the session.
//
// The server is treated as hostile: nesting is capped (kDepthLimit), as are nodes, folders and
// values (kValueLimit, kept whole up to it, refused past it); numbers past 32 bits, odd-length
// UTF-16, malformed UTF-8 and a NOT, recipient list or AND/OR without its child are
// MAPI_E_CORRUPT_DATA. The tree is built aside and handed over only on success, so on failure the
// outputs are untouched.
//
// How keys read back (the server's own meaning of what the writer sends):
//   - "_LE" is RELOP_LT, "_GE" RELOP_GT; SMALLER is RELOP_LT, LARGER RELOP_GT;
//   - "SEEN DRAFT" is one bitmask of both bits;
//   - "HEADER From v" (and Sender) is an OR of the name and the address holding v;
//   - each recipient key (TO, CC, BCC v) is its own AND of PR_RECIPIENT_TYPE and an OR of the
//     recipient's display name and address (outside a recipients list, inside a recipients
//     sub-restriction of its own);
//   - texts come back under PT_UNICODE tags, whatever the 8-bit tag the writer was given;
//   - several criteria at the top are an AND.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mapi/protocol/reply/reply_frame.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

class CProtocolStub;
class ProfileContext;

class CSearchCriteriaParser {
public:
    // Twice the writer's depth: whatever it writes reads back.
    static constexpr int kDepthLimit = 128;
    static constexpr std::uint32_t kNodeLimit = 65536;
    static constexpr std::uint32_t kFolderLimit = 65536;
    static constexpr std::uint32_t kValueLimit = 1u << 20;

    // `context` (may be null) maps the container id to the root folder id.
    CSearchCriteriaParser(Stream* input, const char* tag, ProfileContext* context);
    ~CSearchCriteriaParser();
    CSearchCriteriaParser(const CSearchCriteriaParser&) = delete;
    CSearchCriteriaParser& operator=(const CSearchCriteriaParser&) = delete;

    // Reads the reply. `flags` must hold MAPI_UNICODE for text values (else MAPI_E_BAD_CHARWIDTH).
    // The folder entry ids take the provider UID of `searchFolder` (when it has one). On success
    // *restriction (null when the criteria are empty) and *folders are new MAPI allocations the
    // caller frees with MAPIFreeBuffer, and *searchFlags holds RECURSIVE_SEARCH when asked. On
    // failure the outputs are untouched. MAPI_E_NOT_INITIALIZED: the folder has no criteria;
    // SORVAN_E_FAILED_VYNGETSEARCH: the server refused. `stub` (may be null) is disconnected when
    // the reply was not read to its completion.
    [[nodiscard]] HRESULT Parse(ULONG flags, ULONG searchFolderSize, const BYTE* searchFolder,
                                LPSRestriction* restriction, LPENTRYLIST* folders, ULONG* searchFlags,
                                CProtocolStub* stub = nullptr);

    struct Node;

private:
    class Reader;

    ReplyFrame frame_;
    ProfileContext* context_;
};

}  // namespace sorvan
