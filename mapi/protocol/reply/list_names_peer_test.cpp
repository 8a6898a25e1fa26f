// Folder names in the listing as Dovecot's doveadm writes them in modified UTF-7 (mutf7_peer.py),
// non-BMP characters included: decoded under the Unicode flags base, kept as the server's bytes
// under the 8-bit one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "mapi/protocol/reply/list_parser.h"
#include "mapi/protocol/reply/reply_test_support.h"
#include "mapi/values/prop_value_list.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using testing::ScriptedServer;

// The same text scripts the server and is sent by the client, so a change here keeps both sides in
// step.
constexpr char kListCommand[] = "VYNLIST (0 0) \"*\" (FUID FUSERID)";

// One name in both forms: utf8 goes to the peer for encoding, wide is the UTF-16 expected back.
// U+1F600 takes two units there, so it also tests surrogate pairs.
struct Name {
    std::string utf8;
    std::u16string wide;
};

// Collects names through the callback interface; the flags base it hands out in BeginFolder also
// decides which pointer of column 5 EndFolder may read.
class Recorder : public CListParserCallback {
public:
    explicit Recorder(ULONG flagsBase) : flagsBase_(flagsBase) {
        for (SPropValue& value : row_) {
            value.ulPropTag = PROP_TAG(PT_LONG, 0x6700);
        }
    }
    void BeginFolder(ULONG* flagsBase, SPropValue** row, PropValueList** list) override {
        *flagsBase = flagsBase_;
        *row = row_;
        *list = &list_;
    }
    // The name has to be copied here, because column 5 points into the parser's own buffer, which
    // the next folder overwrites.
    void EndFolder(std::uint32_t, std::uint32_t) override {
        if ((flagsBase_ & 0x80000000u) != 0) {
            wide.emplace_back(reinterpret_cast<const char16_t*>(row_[5].Value.lpszW));
        } else {
            bytes.emplace_back(row_[5].Value.lpszA);
        }
    }
    std::vector<std::u16string> wide;
    std::vector<std::string> bytes;

private:
    ULONG flagsBase_;
    // Zeroed, so the binary pointer of column 0 is null and FillRow leaves the parent ids out
    // instead of writing through it.
    SPropValue row_[kListFolderRowCount] = {};
    PropValueList list_;
};

TEST(ListNamesPeerTest, DoveadmNamesUnderBothFlagBases) {
    const std::vector<Name> names = {
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", u"\u65e5\u672c\u8a9e"},
        {"\xf0\x9f\x98\x80 x", u"\U0001F600 x"},
        {"A&B", u"A&B"},
        {"&", u"&"},
        {"Gel\xc3\xb6schte Elemente", u"Gel\u00f6schte Elemente"},
        {"\xef\xb0\x80,+", u"\uFC00,+"},
        {"\xf0\x9d\x84\x9e\xf0\x9f\x98\x80\xf0\x9f\x98\x81", u"\U0001D11E\U0001F600\U0001F601"},
    };
    // The first request line names the doveadm program and must yield no answer of its own, as the
    // answers are matched one to one with the names.
    std::string requests = std::string("doveadm ") + SORVAN_DOVEADM + "\n";
    for (const Name& name : names) {
        requests += "encode " + testing::PeerHex(name.utf8) + "\n";
    }
    const std::vector<std::string> answers = testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_MUTF7_PEER, requests);
    ASSERT_EQ(answers.size(), names.size());
    std::string reply;
    std::vector<std::string> encoded;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // An answer of "!" ends the test before it could be taken for hex.
        ASSERT_NE(answers[i], "!");
        encoded.push_back(testing::PeerUnhex(answers[i]));
        // Quoted, as a literal, and as the last of a path.
        const std::string name = "INBOX/" + encoded.back();
        // The literal's count is in bytes of the encoded path: "INBOX/A&-B" is announced as {10}.
        // The FUID is the index, so each folder has its own id.
        reply += "* LIST () \"/\" {" + std::to_string(name.size()) + "}\r\n" + name + " (FUID " + std::to_string(i) +
                 " FUSERID 1)\r\n";
    }
    reply += "${tag} OK done\r\n";
    ScriptedServer server;
    // Two copies of the reply, one for each flags base tried below.
    ASSERT_TRUE(server.Start(testing::RepliesScript({{reply, false}, {reply, false}}, kListCommand)));
    for (const ULONG flagsBase : {0x80000000u, 0u}) {
        SCOPED_TRACE(flagsBase);
        CImapStub stub(nullptr);
        testing::ConnectAndSend(stub, server.Port(), kListCommand);
        Recorder recorder(flagsBase);
        {
            // With no context the parser neither corrects special folders nor decorates names, so
            // the plain last component is compared.
            CListParser parser(stub.CurrentStream(), stub.Tag(), nullptr, &stub);
            EXPECT_EQ(parser.ParseWithCallback(&recorder), S_OK);
        }
        if (flagsBase != 0) {
            ASSERT_EQ(recorder.wide.size(), names.size());
            for (std::size_t i = 0; i < names.size(); ++i) {
                EXPECT_EQ(recorder.wide[i], names[i].wide) << names[i].utf8;
            }
        } else {
            EXPECT_EQ(recorder.bytes, encoded);
        }
        stub.Disconnect();
    }
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

}  // namespace
}  // namespace sorvan
