// The address parsers and the formatter against two independent readers: Python's
// email.headerregistry (through address_peer.py) and GMime's internet_address_list_parse.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "lib/mail/address/address_test_support.h"
#include "lib/mail/address/mail_address_list.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using testing::DescribeList;
using testing::PeerHex;
using testing::PeerUnhex;
using testing::RunPythonPeer;

std::vector<std::string> Peer(const std::string& requests) {
    return RunPythonPeer(SORVAN_PYTHON3, SORVAN_ADDRESS_PEER, requests);
}

std::vector<std::string> Unhexed(const std::vector<std::string>& lines) {
    std::vector<std::string> texts;
    for (const std::string& line : lines) {
        texts.push_back(line == "-" ? "" : PeerUnhex(line));
    }
    return texts;
}

// Python's reading of each text, in the description of address_test_support.h.
std::vector<std::string> PythonReadings(const std::vector<std::string>& texts) {
    std::string requests;
    for (const std::string& text : texts) {
        requests += "parse " + PeerHex(text) + "\n";
    }
    std::vector<std::string> readings;
    for (const std::string& line : Peer(requests)) {
        readings.push_back(line.rfind("error", 0) == 0 ? line : (line == "-" ? "" : PeerUnhex(line)));
    }
    return readings;
}

void DescribeGmime(InternetAddressList* list, std::string& text) {
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (i > 0) {
            text += ", ";
        }
        const char* name = internet_address_get_name(address);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            text += std::string(name ? name : "") + ":{";
            DescribeGmime(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), text);
            text += "}";
        } else {
            const char* mailbox = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
            text += std::string(name ? name : "") + "|" + (mailbox ? mailbox : "");
        }
    }
}

// GMime's reading of a text, described as ours are.
std::string GmimeReading(const std::string& text) {
    static const bool initialised = [] {
        g_mime_init();
        return true;
    }();
    (void)initialised;
    InternetAddressList* list = internet_address_list_parse(nullptr, text.c_str());
    std::string description;
    if (list != nullptr) {
        DescribeGmime(list, description);
        g_object_unref(list);
    }
    return description;
}

std::string Rfc2822Reading(const std::string& text) {
    MailAddressList list;
    const int result = list.ParseRfc2822(text.c_str(), true);
    return (result == 0 ? "" : "failed: ") + DescribeList(list, "");
}

std::string WebmailReading(const std::string& text) {
    MailAddressList list;
    const int result = list.ParseWebmail(text.c_str());
    return (result == 0 ? "" : "failed: ") + DescribeList(list, "");
}

// Generated lists of atoms, quoted names with escapes and commas, UTF-8 and ISO-8859-1 encoded
// words, comments, groups (with ASCII names: ours are not decoded), routes and domain literals.
// GMime names a bare address by a comment after it ("a@x (Ann)" is Ann's); the lists with such
// comments are compared with Python only.
TEST(AddressPeerTest, Rfc2822ReadsGeneratedListsAsPythonAndGmime) {
    std::vector<std::string> texts;
    std::vector<bool> gmimeComparable;
    for (const std::string& line : Peer("corpus 20261212 400\n")) {
        const std::size_t space = line.find(' ');
        texts.push_back(PeerUnhex(line.substr(0, space)));
        gmimeComparable.push_back(line.substr(space + 1) == "1");
    }
    ASSERT_EQ(texts.size(), 400u);
    const std::vector<std::string> python = PythonReadings(texts);
    ASSERT_EQ(python.size(), texts.size());
    int gmimeCompared = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        const std::string ours = Rfc2822Reading(texts[i]);
        EXPECT_EQ(ours, python[i]);
        if (gmimeComparable[i]) {
            EXPECT_EQ(ours, GmimeReading(texts[i]));
            ++gmimeCompared;
        }
    }
    EXPECT_GT(gmimeCompared, 100);
}

// Address fields as servers write them, unfolded as the header reader hands them on.
TEST(AddressPeerTest, WebmailReadsServerFieldsAsGmime) {
    const std::vector<std::string> texts = Unhexed(Peer("webmail 7 300\n"));
    ASSERT_EQ(texts.size(), 300u);
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(WebmailReading(text), GmimeReading(text));
    }
}

struct Member {
    const char* name;
    const char* address;
    // What a reader gets back as the name: written unencoded (control bytes become spaces, which
    // an unquoted phrase folds into one), and written with encoding on.
    const char* plain;
    const char* encoded;
};

const Member kAsciiNames[] = {
    {"John Smith", "js@x.org", "John Smith", "John Smith"},
    {"Smith, John", "js@x.org", "Smith, John", "Smith, John"},
    {"say \"hi\"", "a@x.org", "say \"hi\"", "say \"hi\""},
    {"back\\slash", "b@x.org", "back\\slash", "back\\slash"},
    {"J. R. \"Bob\" Dobbs, Jr.", "bob@x.org", "J. R. \"Bob\" Dobbs, Jr.", "J. R. \"Bob\" Dobbs, Jr."},
    {"a (not a comment)", "c@x.org", "a (not a comment)", "a (not a comment)"},
    {"tab\tand\x01", "e@x.org", "tab and", "tab and"},
    {"quoted\ttab, too", "e@x.org", "quoted tab, too", "quoted tab, too"},
    {nullptr, "bare@x.org", "", ""},
    {"<>@;:", "f@x.org", "<>@;:", "<>@;:"},
};

const Member kOtherNames[] = {
    {"J\xc3\xb6rg M\xc3\xbcller", "j@x.org", nullptr, "J\xc3\xb6rg M\xc3\xbcller"},
    {"M\xc3\xbcller, J\xc3\xb6rg \"JJ\"", "j@x.org", nullptr, "M\xc3\xbcller, J\xc3\xb6rg \"JJ\""},
    {"\xe6\x9d\x8e \xe5\xb0\x8f\xe9\xbe\x99", "li@x.org", nullptr, "\xe6\x9d\x8e \xe5\xb0\x8f\xe9\xbe\x99"},
    {"\xf0\x9f\x98\x80 smile", "s@x.org", nullptr, "\xf0\x9f\x98\x80 smile"},
};

// Python refuses a header whose decoded words hold a line break; only our reader takes these.
const Member kLineBreaks[] = {
    {"line\r\nbreak", "d@x.org", "line break", "line\r\nbreak"},
    {"Gr\xc3\xbc\xc3\x9f\r\nBcc: eve@x.org", "g@x.org", nullptr, "Gr\xc3\xbc\xc3\x9f\r\nBcc: eve@x.org"},
    {"Eve\nBcc: victim@x.org", "v@x.org", "Eve Bcc: victim@x.org", "Eve\nBcc: victim@x.org"},
};

struct Formatted {
    std::string text;
    std::string expected;
    bool python;
};

template <std::size_t N>
void AddList(std::vector<Formatted>& out, const Member (&members)[N], bool encode, bool python) {
    MailAddressList list;
    std::string expected;
    for (const Member& member : members) {
        const char* reading = encode ? member.encoded : member.plain;
        if (reading == nullptr) {
            continue;
        }
        list.Append(std::make_unique<Single>(std::make_unique<NamedAddress>(member.name, member.address)));
        expected += (expected.empty() ? "" : ", ") + std::string(reading) + "|" + member.address;
    }
    out.push_back({list.Format(encode, list.Count()), expected, python});
}

// Lists made by Format are read back, as one header field, to the same names and addresses.
TEST(AddressPeerTest, FormattedListsReadBackAsTheyWere) {
    std::vector<Formatted> lists;
    AddList(lists, kAsciiNames, false, true);
    AddList(lists, kAsciiNames, true, true);
    AddList(lists, kOtherNames, true, true);
    AddList(lists, kLineBreaks, false, true);
    AddList(lists, kLineBreaks, true, false);
    // Groups: an ASCII name both ways; an encoded name, which only Python decodes.
    for (const bool encode : {false, true}) {
        const char* groupName = encode ? "Gr\xc3\xbcn, Team \"A\"" : "Team \"A\", Inc.";
        auto group = std::make_unique<Group>(groupName);
        group->AddMember(std::make_unique<NamedAddress>("Smith, John", "js@x.org"));
        group->AddMember(std::make_unique<NamedAddress>(nullptr, "b@x.org"));
        MailAddressList list;
        list.Append(std::move(group));
        list.Append(std::make_unique<Group>("Empty"));
        const std::string expected = std::string(groupName) + ":{Smith, John|js@x.org, |b@x.org}, Empty:{}";
        lists.push_back({list.Format(encode, 2), expected, true});
    }
    std::vector<std::string> texts;
    for (const Formatted& list : lists) {
        texts.push_back(list.text);
    }
    const std::vector<std::string> python = PythonReadings(texts);
    ASSERT_EQ(python.size(), lists.size());
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const Formatted& list = lists[i];
        SCOPED_TRACE(list.text);
        for (const char c : list.text) {
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << "a control byte was written";
        }
        const bool encodedGroupName = list.text.find("=?utf-8?Q?Gr") == 0;
        if (list.python) {
            EXPECT_EQ(python[i], list.expected);
        }
        if (!list.python || !encodedGroupName) {
            EXPECT_EQ(Rfc2822Reading(list.text), list.expected);
        }
    }
}

}  // namespace
}  // namespace sorvan
