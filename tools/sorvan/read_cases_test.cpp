// sorvan's read verbs against one mailbox test server seeded with the read path's hard cases
// (tests/corpus/read_cases.py): long header lines, charsets, 8-bit text that names no charset,
// From and Sender, control characters, attached messages, messages of the same second. Every
// message shown with --json equals what Python's email package reads from it
// (tests/peers/show_reference.py, as show_json_check.py compares them); the text form shows no
// control character, names who sent a message for its author, and --save writes attached
// messages; list orders messages of one second by their arrival.
//
// The run costs a process of the command per message (some 20, and a few more to read the text forms): the tables of
// every length and every charset run in-process below the command
// (mapi/common/backend/read_cases_peer_test.cpp).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/testing/mailbox_peer.h"
#include "lib/base/testing/python_peer.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/testing/temp_directory.h"

namespace {

using win32::test::TemporaryDirectory;

// An HTML part declared UTF-8 holding bytes no UTF-8 reader accepts: a byte that starts no
// sequence, a sequence cut short, an overlong form and a surrogate's form.
constexpr char kNotUtf8Message[] =
    "From: Ann Example <ann@example.com>\r\nTo: bob@example.org\r\nDate: Wed, 09 Dec 2026 10:30:15 +0100\r\n"
    "Subject: HTML declared UTF-8 that is not\r\nMessage-ID: <not-utf-8@read-cases.example>\r\n"
    "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"n\"\r\n\r\n"
    "--n\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nThe plain text is whole.\r\n"
    "--n\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
    "<p>caf\xc3\xa9 \xff lone \xe2\x82 cut \xc0\xaf overlong \xed\xa0\x80 surrogate</p>\r\n--n--\r\n";

struct Outcome {
    int exit = -1;
    std::string output;  // standard output and error together
};

std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class SorvanReadCasesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = std::make_unique<TemporaryDirectory>();
        mailbox_ = std::make_unique<sorvan::testing::MailboxPeer>();
        if (!mailbox_->Start()) {
            skipReason_ = mailbox_->SkipReason();
            return;
        }
        const std::string cases = *home_ / "cases";
        const std::string ties = *home_ / "ties";
        // Of the long tables, the lengths that once failed and charsets of the scripts that once
        // read wrong; the tables whole are read below the command.
        (void)sorvan::testing::RunPythonPeer(
            SORVAN_PYTHON3, SORVAN_READ_CASES,
            "write " + cases +
                " long:12000,22000 charsets:gb2312,euc-kr,big5 undeclared:body-utf-8-none,body-cp1252-us-ascii,"
                "html-utf-8-us-ascii,html-cp1252-no-charset,subject-cp1252,from-utf-8,name-utf-8,name-cp1252 "
                "senders:from-and-sender,sender-first,sender-only,two-fields controls attached\n");
        (void)sorvan::testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_READ_CASES, "write " + ties + " ties\n");
        // Beside them, a message whose HTML part is declared UTF-8 and is not (its bytes reach the
        // command as the server gives them): file names sort in storing order, this one last.
        {
            std::ofstream out(std::filesystem::path(cases) / "zz-not-utf-8.eml", std::ios::binary);
            out << kNotUtf8Message;
        }
        const std::string seed = std::string(SORVAN_PYTHON3) + " " + std::string(SORVAN_TESTS_DIR) +
                                 "/server/mailbox_server.py seed " + mailbox_->Directory() + " --corpus ";
        ASSERT_EQ(std::system((seed + cases + " --folder Cases").c_str()), 0) << seed;
        // The folder alone, made as the server makes folders.
        ASSERT_EQ(std::system((seed + ties + " --folder Ties --messages 0").c_str()), 0) << seed;
        // Stored through APPEND with one internal date: the server's arrival order is the UIDs'.
        ASSERT_EQ(sorvan::testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_READ_CASES,
                                                 "append " + std::to_string(mailbox_->ImapPort()) +
                                                     " alice alicepw Ties " + ties + " 09-Dec-2026 10:30:15 +0000\n"),
                  std::vector<std::string>{"appended 3"});
        ASSERT_EQ(Run({"profile", "create", "plain", "--server", "127.0.0.1:" + std::to_string(mailbox_->ImapPort()),
                       "--user", "alice", "--password", "alicepw"})
                      .exit,
                  0);
        // The tests leave the messages as they are (--keep-unread): one listing serves them all.
        const Outcome listed = Run({"list", "Cases", "--json"});
        ASSERT_EQ(listed.exit, 0) << listed.output;
        listing_ = listed.output;
    }
    static void TearDownTestSuite() {
        mailbox_.reset();
        home_.reset();
    }
    void SetUp() override {
        if (!skipReason_.empty()) {
            GTEST_SKIP() << skipReason_;
        }
    }

    static Outcome Run(const std::vector<std::string>& arguments) {
        std::string command = "TMPDIR=" + Quoted(*home_ / "") + " timeout 120 " + Quoted(SORVAN_BINARY) +
                              " --home " + Quoted(home_->Path()) + " --profile plain";
        for (const std::string& argument : arguments) {
            command += " " + Quoted(argument);
        }
        command += " 2>&1 </dev/null";
        Outcome outcome;
        std::FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) {
            ADD_FAILURE() << "cannot run " << command;
            return outcome;
        }
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            outcome.output.append(buffer, got);
        }
        const int status = ::pclose(pipe);
        outcome.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return outcome;
    }

    // The position list gives the message of `subject` (as the JSON writes it) in Cases (1 the
    // newest); 0 when none.
    static int PositionOf(const std::string& subject) {
        const std::size_t at = listing_.find(",\"subject\":\"" + subject + "\"");
        const std::size_t n = listing_.rfind("{\"n\":", at);
        return at == std::string::npos || n == std::string::npos ? 0 : std::stoi(listing_.substr(n + 5));
    }

    static inline std::unique_ptr<TemporaryDirectory> home_;
    static inline std::unique_ptr<sorvan::testing::MailboxPeer> mailbox_;
    static inline std::string skipReason_;
    static inline std::string listing_;  // list Cases --json
};

// Each message of the hard cases shown with --json reads as Python reads it, the differences
// README.md lists aside.
TEST_F(SorvanReadCasesTest, ShowJsonEqualsPythonsReading) {
    int count = 0;
    for (std::size_t at = listing_.find("{\"n\":"); at != std::string::npos; at = listing_.find("{\"n\":", at + 1)) {
        ++count;
    }
    ASSERT_GE(count, 15) << listing_;
    std::string requests = std::to_string(mailbox_->ImapPort()) + " Cases alice alicepw\n";
    for (int n = 1; n <= count; ++n) {
        const Outcome shown = Run({"show", "Cases", std::to_string(n), "--json", "--keep-unread"});
        ASSERT_EQ(shown.exit, 0) << n << ": " << shown.output;
        requests += shown.output;
    }
    const std::vector<std::string> compared =
        sorvan::testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_SHOW_CHECK, requests);
    ASSERT_FALSE(compared.empty());
    EXPECT_EQ(compared.back(), "compared " + std::to_string(count));
    for (const std::string& line : compared) {
        EXPECT_TRUE(line.rfind("same ", 0) == 0 || line.rfind("compared ", 0) == 0) << line;
    }
}

// Text a server gives that is no UTF-8 is shown as JSON still: each byte or cut sequence a UTF-8
// reader rejects is U+FFFD, as Python's email reads it (compared whole above); the command ends
// well.
TEST_F(SorvanReadCasesTest, TextThatIsNoUtf8IsReplacedInTheJson) {
    const int position = PositionOf("HTML declared UTF-8 that is not");
    ASSERT_NE(position, 0) << listing_;
    const Outcome shown = Run({"show", "Cases", std::to_string(position), "--json", "--keep-unread"});
    ASSERT_EQ(shown.exit, 0) << shown.output;
    ASSERT_FALSE(shown.output.empty());
    EXPECT_EQ(shown.output.find('\n'), shown.output.size() - 1) << shown.output;
    // The library's reader refuses text that is no UTF-8.
    const nlohmann::json parsed = nlohmann::json::parse(shown.output, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << sorvan::testing::PeerHex(shown.output);
    EXPECT_EQ(parsed.value("html", std::string()),
              "<p>caf\xc3\xa9 \xef\xbf\xbd lone \xef\xbf\xbd cut \xef\xbf\xbd\xef\xbf\xbd overlong "
              "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd surrogate</p>")
        << shown.output;
    EXPECT_EQ(parsed.value("body", std::string()), "The plain text is whole.") << shown.output;
}

// Control characters and bidirectional overrides from a Subject, a From name, an attachment name
// and a body never reach the terminal, in show's text and in list's rows.
TEST_F(SorvanReadCasesTest, TextFormsShowNoControlCharacters) {
    const int position = PositionOf("Clear\\u001b[2J\\u001b]0;owned\\u0007 screen\\r\\nFake: header \xe2\x80\xae" "gnp.exe");
    ASSERT_NE(position, 0);
    const Outcome shown = Run({"show", "Cases", std::to_string(position), "--keep-unread"});
    ASSERT_EQ(shown.exit, 0) << shown.output;
    const Outcome listed = Run({"list", "Cases"});
    ASSERT_EQ(listed.exit, 0) << listed.output;
    for (const Outcome* outcome : {&shown, &listed}) {
        for (const std::string hidden : {"\x1b", "\x07", "\r", "\xe2\x80\xae", "\xe2\x81\xa6", "\xe2\x81\xa9",
                                          "\xc2\x9b", "\xc2\x85"}) {
            EXPECT_EQ(outcome->output.find(hidden), std::string::npos)
                << sorvan::testing::PeerHex(hidden) << " in " << outcome->output;
        }
    }
    for (const std::string line :
         {"Subject: Clear?[2J?]0;owned? screen??Fake: header ?gnp.exe\n", "From: Mal?[31mlory? <mallory@example.net>\n",
          "\nLine one\n?[2J?]0;title?Line two ????\n", "  invoice?fdp.exe?  application/octet-stream  4 bytes\n"}) {
        EXPECT_NE(shown.output.find(line), std::string::npos) << line << " in " << shown.output;
    }
    // One row a message, however many line breaks its Subject holds.
    EXPECT_NE(listed.output.find("Clear?[2J?]0;owned? screen??Fake: header ?gnp.exe\n"), std::string::npos)
        << listed.output;
}

// From names the author and Sender who sent the message for the author: show names both, list
// the author.
TEST_F(SorvanReadCasesTest, FromIsTheAuthorAndSenderWhoSentIt) {
    const int position = PositionOf("Senders: from-and-sender");
    ASSERT_NE(position, 0);
    const Outcome shown = Run({"show", "Cases", std::to_string(position), "--keep-unread"});
    ASSERT_EQ(shown.exit, 0) << shown.output;
    EXPECT_NE(shown.output.find("\nFrom: Boss <boss@example.com> (sent by Mallory <mallory@example.net>)\n"),
              std::string::npos)
        << shown.output;
    // The JSON's "sent_by" is compared with the reference's above.
    EXPECT_NE(listing_.find("\"subject\":\"Senders: from-and-sender\",\"from\":\"Boss\""), std::string::npos)
        << listing_;
    EXPECT_NE(listing_.find("\"subject\":\"Senders: sender-first\",\"from\":\"Boss\""), std::string::npos)
        << listing_;
    // A message without From is listed by who sent it.
    EXPECT_NE(listing_.find("\"subject\":\"Senders: sender-only\",\"from\":\"Mallory\""), std::string::npos)
        << listing_;
}

// --save writes an attached message as a .eml file holding the message as its sender wrote it,
// and the JSON names the files written.
TEST_F(SorvanReadCasesTest, SaveWritesAttachedMessagesAsTheyCame) {
    const int position = PositionOf("Attached messages");
    ASSERT_NE(position, 0);
    const std::filesystem::path into = std::filesystem::path(home_->Path()) / "saved";
    const Outcome shown = Run({"show", "Cases", std::to_string(position), "--json", "--keep-unread", "--save",
                               into.string()});
    ASSERT_EQ(shown.exit, 0) << shown.output;
    EXPECT_NE(shown.output.find(",\"saved\":[\"forwarded message.eml\",\"Middle.eml\"]}"), std::string::npos)
        << shown.output;
    // The generator's file holds the attached messages between their parts' headers and the line
    // break before the next boundary, which is the boundary's.
    std::string original;
    for (const auto& entry : std::filesystem::directory_iterator(*home_ / "cases")) {
        if (entry.path().filename().string().find("-attached.eml") != std::string::npos) {
            original = ReadFile(entry.path());
        }
    }
    ASSERT_FALSE(original.empty());
    const auto between = [&](const std::string& start, const std::string& end) {
        const std::size_t from = original.find(start);
        return from == std::string::npos ? std::string()
                                         : original.substr(from, original.find("\r\n" + end, from) - from);
    };
    EXPECT_EQ(ReadFile(into / "forwarded message.eml"), between("From: Carl", "--a\r\n"));
    EXPECT_EQ(ReadFile(into / "Middle.eml"), between("From: Eve", "--a--\r\n"));
}

// Messages of the same second: list shows the later arrival (the higher UID) first.
TEST_F(SorvanReadCasesTest, ListOrdersOneSecondByArrival) {
    const Outcome listed = Run({"list", "Ties", "--json"});
    ASSERT_EQ(listed.exit, 0) << listed.output;
    const std::size_t two = listed.output.find("\"n\":1,\"subject\":\"Same second 2\"");
    const std::size_t one = listed.output.find("\"n\":2,\"subject\":\"Same second 1\"");
    const std::size_t zero = listed.output.find("\"n\":3,\"subject\":\"Same second 0\"");
    EXPECT_TRUE(two != std::string::npos && one != std::string::npos && zero != std::string::npos) << listed.output;
    const Outcome shown = Run({"show", "Ties", "1", "--keep-unread"});
    EXPECT_NE(shown.output.find("Subject: Same second 2\n"), std::string::npos) << shown.output;
}

}  // namespace
