// The FETCH reply parser over a reply cut into random reads, in its three modes.
//
// Input: the first byte picks the mode (0 callback, 1 table, 2 single) and whether a second run
// with another cutting must agree (bit 0x80); the second byte seeds the sizes of the reads; the
// rest is the server's reply to a command tagged "A000001".
//
// Checked beyond "no crash": the result is one the parser's contract names; a result that is not
// a failure of the input needs the command's completion line at the start of a line; delivered
// messages have a UID; part trees stay within their depth and part numbers within their length;
// and how the reply is cut into reads changes neither the result nor the messages delivered.
//
// Single mode asks for the first UID the reply's text names, and again for one no response of the
// reply carried as far as its UID (the UIDs the callback mode is told, over the same reply): a
// single-message read never reports another UID's values, so that second read leaves the
// caller's list and tree as they were and finds nothing. And the other way round: another
// message's response put before the reply (a whole one with its UID, a flag update without one,
// as a server sends when another session changes that message) changes nothing of what the read
// of the asked UID reports: its result, its values, its recipients and its part tree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/chunk_sizes.h"
#include "fuzz/fuzz_input.h"
#include "mapi/protocol/reply/fetch_header_parser.h"
#include "mapi/protocol/reply/reply_tables_testing.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"

namespace {

using namespace sorvan;
using sorvan::fuzz::Check;

constexpr char kTag[] = "A000001";

class Callback : public CFetchHeaderParserCallback {
public:
    ~Callback() override {
        for (Message& message : messages) {
            if (message.recipients != nullptr) {
                message.recipients->Release();
            }
        }
    }
    void BeginMessage(FetchMessageObjects* objects) override {
        messages.emplace_back();
        objects->flagsBase = 0x80000000u;
        objects->list = messages.back().list.get();
        objects->root = messages.back().root.get();
        objects->folders = &folders;
    }
    void SetUid(std::uint32_t uid, ITableData** table) override {
        Message& message = messages.back();
        message.uid = uid;
        told.push_back(uid);
        if (message.recipients == nullptr) {
            message.recipients = sorvan::testing::NewTableKeyedBy(PR_ROWID);
        }
        *table = message.recipients;
    }
    void EndMessage(std::uint32_t uid, bool) override {
        Check(uid != CFetchHeaderParser::kNoUid && uid == messages.back().uid);
        ended.push_back(uid);
    }

    struct Message {
        std::unique_ptr<PropValueList> list = std::make_unique<PropValueList>();
        std::unique_ptr<BodyStructurePart> root = std::make_unique<BodyStructurePart>();
        ITableData* recipients = nullptr;
        std::uint32_t uid = CFetchHeaderParser::kNoUid;
    };
    std::vector<Message> messages;
    std::vector<std::uint32_t> ended;
    std::vector<std::uint32_t> told;
    FolderNameMap folders;
};

void CheckTree(const BodyStructurePart& part, int depth) {
    Check(depth < kMaxBodyDepth);
    Check(part.GetPartNumber().size() <= kMaxPartNumberLength);
    for (const BodyStructurePart* child = part.FirstChild(); child != nullptr; child = child->NextSibling()) {
        Check(child->parent == &part);
        CheckTree(*child, depth + 1);
    }
}

bool HasOwnCompletion(std::string_view reply) {
    const std::string head = std::string(kTag) + " ";
    for (std::size_t at = 0; at != std::string_view::npos;) {
        if (reply.substr(at, head.size()) == head) {
            return true;
        }
        at = reply.find('\n', at);
        at = at == std::string_view::npos ? at : at + 1;
    }
    return false;
}

struct Outcome {
    HRESULT result;
    std::vector<std::uint32_t> ended;
    std::vector<std::uint32_t> told;
};

// The number after the first "UID " of the text (any letter case), or 1.
std::uint32_t FirstNamedUid(std::string_view reply) {
    for (std::size_t at = 0; at + 4 < reply.size(); ++at) {
        if ((reply[at] | 0x20) != 'u' || (reply[at + 1] | 0x20) != 'i' || (reply[at + 2] | 0x20) != 'd' ||
            reply[at + 3] != ' ') {
            continue;
        }
        std::uint64_t value = 0;
        std::size_t k = at + 4;
        for (; k < reply.size() && reply[k] >= '0' && reply[k] <= '9' && value <= 0xFFFFFFFFu; ++k) {
            value = value * 10 + static_cast<std::uint64_t>(reply[k] - '0');
        }
        if (k > at + 4 && value < 0xFFFFFFFFu) {
            return static_cast<std::uint32_t>(value);
        }
    }
    return 1;
}

bool Pristine(const BodyStructurePart& root) {
    return root.FirstChild() == nullptr && root.type == 0 && root.size == 0 && root.sizeKnown == 0 &&
           root.name.empty() && root.fileName.empty();
}

void AddField(std::string* out, std::string_view field) {
    out->append(std::to_string(field.size())).append(":").append(field);
}

// What a single-message read handed to the caller, as comparable text.
struct Snapshot {
    HRESULT result = S_OK;
    bool delivered = false;
    bool untouched = false;
    std::string values;      // the list's entries in order: tag and serialised bytes
    std::string recipients;  // each row's tags and the values that can be compared
    std::string tree;        // each part, depth first
};

std::string ListText(const PropValueList& list) {
    std::string out;
    for (std::int32_t k = 0; k < list.Count(); ++k) {
        ULONG tag = 0;
        const PropValueList::Entry* entry = list.RawEntryAt(k, &tag);
        out.append(std::to_string(tag)).append("=");
        if (entry != nullptr) {
            AddField(&out, std::string_view(reinterpret_cast<const char*>(entry->bytes.data()),
                                            entry->bytes.size()));
        }
        out.append(";");
    }
    return out;
}

std::string RowsText(ITableData* table) {
    std::string out;
    for (ULONG i = 0;; ++i) {
        SRow* row = nullptr;
        if (FAILED(table->HrEnumRow(i, &row)) || row == nullptr) {
            break;
        }
        for (ULONG v = 0; v < row->cValues; ++v) {
            const SPropValue& value = row->lpProps[v];
            out.append(std::to_string(value.ulPropTag)).append("=");
            switch (PROP_TYPE(value.ulPropTag)) {
                case PT_LONG:
                case PT_ERROR:
                    out.append(std::to_string(value.Value.l));
                    break;
                case PT_BOOLEAN:
                    out.append(std::to_string(value.Value.b));
                    break;
                case PT_STRING8:
                    AddField(&out, value.Value.lpszA != nullptr ? value.Value.lpszA : "");
                    break;
                case PT_UNICODE:
                    for (const WCHAR* c = value.Value.lpszW; c != nullptr && *c != 0; ++c) {
                        out.append(std::to_string(static_cast<unsigned>(*c))).append(",");
                    }
                    break;
                case PT_BINARY:
                    AddField(&out, std::string_view(reinterpret_cast<const char*>(value.Value.bin.lpb),
                                                    value.Value.bin.lpb != nullptr ? value.Value.bin.cb : 0));
                    break;
                default:
                    break;
            }
            out.append(";");
        }
        out.append("|");
        MAPIFreeBuffer(row);
    }
    return out;
}

void TreeText(const BodyStructurePart& part, std::string* out) {
    out->append("(");
    for (const std::uint32_t number :
         {std::uint32_t{part.type}, std::uint32_t{part.subtype}, std::uint32_t{part.encoding}, part.codePage,
          part.partNumber, part.size, static_cast<std::uint32_t>(part.sizeKnown), part.index, part.flags}) {
        out->append(std::to_string(number)).append(",");
    }
    for (const std::string* text : {&part.typeText, &part.subtypeText, &part.charset, &part.encodingText,
                                    &part.fileName, &part.name, &part.contentId, &part.location}) {
        AddField(out, *text);
    }
    for (const BodyStructurePart* child = part.FirstChild(); child != nullptr; child = child->NextSibling()) {
        TreeText(*child, out);
    }
    out->append(")");
}

Snapshot RunSingle(std::uint32_t uid, const std::string& reply, std::uint8_t seed, std::size_t most) {
    sorvan::fuzz::PieceStream stream(reply, seed, most);
    CFetchHeaderParser parser(&stream, kTag, nullptr, nullptr, nullptr);
    PropValueList list;
    BodyStructurePart root;
    ITableData* recipients = sorvan::testing::NewTableKeyedBy(PR_ROWID);
    Check(recipients != nullptr);
    Snapshot snapshot;
    snapshot.result = parser.ParseMessage(uid, 0x80000000u, nullptr, &list, recipients, &root, nullptr);
    snapshot.delivered = parser.Delivered();
    CheckTree(root, 0);
    snapshot.values = ListText(list);
    snapshot.recipients = RowsText(recipients);
    TreeText(root, &snapshot.tree);
    recipients->Release();
    snapshot.untouched = list.Count() == 0 && Pristine(root) && snapshot.recipients.empty();
    Check(snapshot.result != S_OK || snapshot.delivered);
    Check(snapshot.delivered || snapshot.untouched);
    return snapshot;
}

// Another message's responses that a server may put before the reply: a whole one with its UID
// and a flag update without one. Neither names `asked`.
std::vector<std::string> ForeignResponses(std::uint32_t asked) {
    const std::string uid = std::to_string(asked != 424242u ? 424242u : 424243u);
    return {
        "* 9 FETCH (UID " + uid +
            " FLAGS (\\Flagged \\Seen \\Answered) RFC822.SIZE 99999 INTERNALDATE \"01-Jan-2001 00:00:00 "
            "+0000\" "
            "BODYSTRUCTURE ((\"TEXT\" \"HTML\" (\"CHARSET\" \"koi8-r\") NIL NIL \"BASE64\" 33 "
            "2)(\"APPLICATION\" "
            "\"PDF\" (\"NAME\" \"foreign.pdf\") NIL NIL \"BASE64\" 4444) \"MIXED\") BODY[HEADER] {70}\r\n"
            "Subject: foreign\r\nTo: x@foreign.example, y@foreign.example\r\nX-F: 1\r\n\r\n)\r\n",
        "* 9 FETCH (FLAGS (\\Flagged \\Deleted \\Seen \\Recent))\r\n",
    };
}

Outcome Run(int mode, const std::string& reply, std::uint8_t seed, std::size_t most) {
    sorvan::fuzz::PieceStream stream(reply, seed, most);
    CFetchHeaderParser parser(&stream, kTag, nullptr, nullptr, nullptr);
    Outcome outcome{};
    if (mode == 0) {
        Callback callback;
        outcome.result = parser.ParseWithCallback(&callback);
        outcome.ended = callback.ended;
        outcome.told = callback.told;
        for (const Callback::Message& message : callback.messages) {
            CheckTree(*message.root, 0);
        }
    } else if (mode == 1) {
        ITableData* table = sorvan::testing::NewTableKeyedBy(PR_INSTANCE_KEY);
        Check(table != nullptr);
        sorvan::testing::ContentsRow contents;
        DeferredMessages deferred;
        outcome.result = parser.ParseTableRows(0, &contents.row, table, &deferred, nullptr);
        for (auto& [list, root] : deferred) {
            CheckTree(*root, 0);
        }
        table->Release();
    } else {
        const Snapshot snapshot = RunSingle(FirstNamedUid(reply), reply, seed, most);
        outcome.result = snapshot.result;
        if (outcome.result == S_OK) {
            Check(!snapshot.untouched);
        }
    }
    const HRESULT result = outcome.result;
    Check(result == S_OK || result == MAPI_W_ERRORS_RETURNED || result == MAPI_E_NOT_FOUND ||
          result == SORVAN_E_FAILED_VYNFETCH || result == MAPI_E_CORRUPT_DATA ||
          result == MAPI_E_NETWORK_ERROR || result == E_OUTOFMEMORY);
    if (result != MAPI_E_CORRUPT_DATA && result != MAPI_E_NETWORK_ERROR && result != E_OUTOFMEMORY) {
        Check(HasOwnCompletion(reply));
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sorvan::fuzz::Input input(data, size);
    const std::uint8_t control = input.Byte();
    const std::uint8_t seed = input.Byte();
    const std::vector<std::uint8_t> rest = input.Take(size);
    const std::string reply(rest.begin(), rest.end());
    const int mode = (control & 0x7F) % 3;
    const Outcome first = Run(mode, reply, seed, 64);
    if (mode == 2) {
        // Ask for a UID no response carried as far as its UID.
        const Outcome told = Run(0, reply, seed, 64);
        std::uint32_t absent = 7;
        for (const std::uint32_t uid : told.told) {
            absent = uid >= absent && uid < 0xFFFFFFF0u ? uid + 1 : absent;
        }
        const Snapshot none = RunSingle(absent, reply, seed, 64);
        Check(none.untouched);
        Check(none.result != S_OK && none.result != MAPI_W_ERRORS_RETURNED);

        // Another message's response before the reply changes nothing of the asked one.
        const std::uint32_t asked = FirstNamedUid(reply);
        const Snapshot alone = RunSingle(asked, reply, seed, 64);
        for (const std::string& foreign : ForeignResponses(asked)) {
            const Snapshot beside = RunSingle(asked, foreign + reply, seed, 64);
            Check(beside.result == alone.result);
            Check(beside.delivered == alone.delivered);
            Check(beside.values == alone.values);
            Check(beside.recipients == alone.recipients);
            Check(beside.tree == alone.tree);
        }
    }
    if ((control & 0x80) != 0) {
        const Outcome second = Run(mode, reply, static_cast<std::uint8_t>(seed ^ 0x5A), 9000);
        Check(first.result == second.result);
        Check(first.ended == second.ended);
    }
    return 0;
}
