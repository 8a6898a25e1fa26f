/*
 * Checks SubmitCommand without a connection, by comparing its text and return codes with values
 * worked out in the tests. The tests cover both endings, recipients that are refused in the middle
 * of a command, calls out of order, and growth up to the limit for atoms and literals. A recurring
 * pattern is to copy Text() before a call that must fail and compare it afterwards, since the view
 * it returns refers to the command's own buffer.
 */
#include "mapi/transport/submit/submit_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

TEST(SubmitCommandTest, BothFormsWithAtomsAndLiterals) {
    struct Case {
        const char* name;
        std::u16string sender;
        std::vector<std::u16string> recipients;
        bool data;
        std::string expected;
    };
    // The rows share the tag A000001, the numbers 7, 44 and 1234 and the size 512, so they differ
    // only in addresses and form. In the last row "y)" goes as a literal because a bare
    // parenthesis would close the recipient list early.
    const Case cases[] = {
        {"message form",
         u"alice@example.org",
         {u"bob@example.org", u"carol@example.org"},
         false,
         "A000001 VYNSUBMIT FROM alice@example.org TO (bob@example.org carol@example.org) MESSAGE (7 44 "
         "1234)\r\n"},
        {"data form",
         u"alice@example.org",
         {u"<bob@example.org>"},
         true,
         "A000001 VYNSUBMIT FROM alice@example.org TO (bob@example.org) DATA {512}\r\n"},
        {"literal recipient",
         u"alice@example.org",
         {u"\"John Smith\"", u"bob@x"},
         false,
         "A000001 VYNSUBMIT FROM alice@example.org TO ({10+}\r\nJohn Smith bob@x) MESSAGE (7 44 1234)\r\n"},
        {"literal sender",
         u"\"Al Ice\"",
         {u"bob@x"},
         true,
         "A000001 VYNSUBMIT FROM {6+}\r\nAl Ice TO (bob@x) DATA {512}\r\n"},
        // Line ends inside an address are its bytes, carried by the literal: they cannot end the
        // command or start another (the address is cut at its first space as any other).
        {"hostile recipient",
         u"a@x",
         {u"x\r\nA2 LOGOUT\r\n", u"y)"},
         false,
         "A000001 VYNSUBMIT FROM a@x TO ({5+}\r\nx\r\nA2 {2+}\r\ny)) MESSAGE (7 44 1234)\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SubmitCommand command;
        std::string sender;
        ASSERT_EQ(command.Start("A000001", c.sender, &sender), S_OK);
        for (const std::u16string& recipient : c.recipients) {
            ASSERT_EQ(command.AddRecipient(recipient), S_OK);
        }
        // Counts recipients, not atoms, so a literal counts as one like any other.
        EXPECT_EQ(command.RecipientCount(), c.recipients.size());
        ASSERT_EQ(c.data ? command.FinishData(512) : command.FinishMessage(7, 44, 1234), S_OK);
        EXPECT_EQ(command.Text(), c.expected);
        EXPECT_TRUE(command.Finished());
    }
}

TEST(SubmitCommandTest, AnAddressThatCannotBeSentIsLeftOutAndTheCommandStaysAsItWas) {
    SubmitCommand command;
    ASSERT_EQ(command.Start("A1", u"a@x"), S_OK);
    ASSERT_EQ(command.AddRecipient(u"b@x"), S_OK);
    // A copy, not the view: the buffer behind Text() changes as the command grows.
    const std::string before(command.Text());
    std::string cleaned = "stale";
    // The three refusals have different causes: a character that 1252 lacks, an empty address, and
    // one that is empty once its brackets are gone.
    EXPECT_EQ(command.AddRecipient(u"\u4E2D@x", &cleaned), HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION));
    EXPECT_EQ(command.AddRecipient(u""), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(command.AddRecipient(u"<>"), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(command.Text(), before);
    EXPECT_EQ(command.RecipientCount(), 1u);
    // The next good address follows with a single space, which shows that the refused ones left
    // neither a separator nor a count.
    ASSERT_EQ(command.AddRecipient(u"c@x", &cleaned), S_OK);
    EXPECT_EQ(cleaned, "c@x");
    ASSERT_EQ(command.FinishMessage(1, 2, 3), S_OK);
    EXPECT_EQ(command.Text(), "A1 VYNSUBMIT FROM a@x TO (b@x c@x) MESSAGE (1 2 3)\r\n");
}

TEST(SubmitCommandTest, SenderTagAndOrderAreChecked) {
    SubmitCommand command;
    // A new command has no recipient list yet, so adding and finishing are both refused.
    EXPECT_EQ(command.AddRecipient(u"b@x"), E_UNEXPECTED);
    EXPECT_EQ(command.FinishData(1), E_UNEXPECTED);
    // Tags are checked before the sender; an empty one, one with a space and one with a line end
    // all fail.
    EXPECT_EQ(command.Start("", u"a@x"), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(command.Start("A 1", u"a@x"), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(command.Start("A1\r\n", u"a@x"), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(command.Start("A1", u"\u4E2D@x"), HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION));
    EXPECT_EQ(command.Start("A1", u""), MAPI_E_INVALID_PARAMETER);
    EXPECT_TRUE(command.Text().empty());
    // After the failed starts the command is still not open for recipients.
    EXPECT_EQ(command.AddRecipient(u"b@x"), E_UNEXPECTED);

    ASSERT_EQ(command.Start("A1", u"a@x"), S_OK);
    // No recipient: nothing for this transport to deliver.
    EXPECT_EQ(command.FinishMessage(1, 2, 3), MAPI_E_NOT_ME);
    EXPECT_EQ(command.FinishData(1), MAPI_E_NOT_ME);
    // The refusals above did not close the command: a recipient can still be added and the command
    // finished.
    ASSERT_EQ(command.AddRecipient(u"b@x"), S_OK);
    // One above the largest 32-bit size, 4294967296, is refused and leaves the text without its
    // tail; 4294967295 is accepted just below.
    EXPECT_EQ(command.FinishData(SubmitCommand::kMaxMimeSize + 1), E_OUTOFMEMORY);
    EXPECT_EQ(command.Text(), "A1 VYNSUBMIT FROM a@x TO (b@x");
    ASSERT_EQ(command.FinishData(SubmitCommand::kMaxMimeSize), S_OK);
    EXPECT_EQ(command.Text(), "A1 VYNSUBMIT FROM a@x TO (b@x) DATA {4294967295}\r\n");
    // Once finished, the command takes neither a recipient nor a second ending, even though there
    // is plenty of room.
    EXPECT_EQ(command.AddRecipient(u"c@x"), E_UNEXPECTED);
    EXPECT_EQ(command.FinishMessage(1, 2, 3), E_UNEXPECTED);

    // A new start forgets the finished command.
    ASSERT_EQ(command.Start("A2", u"z@x"), S_OK);
    EXPECT_EQ(command.Text(), "A2 VYNSUBMIT FROM z@x TO (");
    EXPECT_EQ(command.RecipientCount(), 0u);
}

// The room is checked before every append: the command reaches the limit exactly and never
// passes it, and an append that does not fit changes nothing.
TEST(SubmitCommandTest, TheLimitIsReachedExactlyAndNeverPassed) {
    struct Case {
        const char* name;
        bool literal;
        int beyond;  // bytes past the limit the last recipient would need
    };
    for (const Case& c : {Case{"atom to the limit", false, 0}, Case{"atom one past", false, 1},
                          Case{"literal to the limit", true, 0}, Case{"literal one past", true, 1}}) {
        SCOPED_TRACE(c.name);
        SubmitCommand command;
        ASSERT_EQ(command.Start("A1", u"a@x"), S_OK);
        ASSERT_EQ(command.AddRecipient(u"b@x"), S_OK);
        // The command so far is 29 bytes, so the room after the separating space is 102399 - 29 -
        // 1 = 102369.
        const std::size_t room = SubmitCommand::kMaxLength - command.Text().size() - 1;  // after the space
        std::size_t length = room + c.beyond;
        if (c.literal) {
            // "{n+}" CR LF before the bytes: find n with n + its head filling the room.
            length = 1;
            // The head grows with the number of digits, so the length is searched for: 102358 + 6
            // + 5 = 102369 fills the room exactly, and 102359 is one byte too many.
            while (length + std::to_string(length).size() + 5 < room + c.beyond) {
                ++length;
            }
            // Not every total can be reached: 99999 needs 100009 bytes in all and 100000 needs
            // 100011. This confirms that the total wanted here was hit.
            ASSERT_EQ(length + std::to_string(length).size() + 5, room + c.beyond);
        }
        std::u16string address(length, u'x');
        // One character outside the atom alphabet is enough to send the whole address as a
        // literal.
        if (c.literal) {
            address[0] = u'+';
        }
        const std::string before(command.Text());
        if (c.beyond > 0) {
            EXPECT_EQ(command.AddRecipient(address), E_OUTOFMEMORY);
            EXPECT_EQ(command.Text(), before);
            continue;
        }
        ASSERT_EQ(command.AddRecipient(address), S_OK);
        EXPECT_EQ(command.Text().size(), SubmitCommand::kMaxLength);
        const std::string full(command.Text());
        // At the limit even a single letter is refused, since its separator needs a byte too, and
        // so are both endings.
        EXPECT_EQ(command.AddRecipient(u"c"), E_OUTOFMEMORY);
        EXPECT_EQ(command.FinishMessage(1, 2, 3), E_OUTOFMEMORY);
        EXPECT_EQ(command.FinishData(1), E_OUTOFMEMORY);
        EXPECT_EQ(command.Text(), full);
        EXPECT_FALSE(command.Finished());
    }
}

TEST(SubmitCommandTest, ASenderTooLongForTheCommandIsRefusedWithNothingBuilt) {
    // "A000001 VYNSUBMIT FROM " and " TO (" take 28 bytes.
    const std::size_t fits = SubmitCommand::kMaxLength - 28;
    {
        // An atom of 102371 bytes brings the start to exactly 102399. It succeeds, but leaves no
        // room for a recipient or an ending.
        SubmitCommand command;
        ASSERT_EQ(command.Start("A000001", std::u16string(fits, u'y')), S_OK);
        EXPECT_EQ(command.Text().size(), SubmitCommand::kMaxLength);
        EXPECT_EQ(command.AddRecipient(u"b"), E_OUTOFMEMORY);
    }
    const std::u16string quotedName = u"\"a " + std::u16string(fits, u'y') + u"\"";  // a literal
    // The last sender would fit as an atom. Its plus sign makes it a literal: 102362 bytes, a head
    // of 11 and the fixed 28 make 102401, two too many.
    const std::u16string senders[] = {std::u16string(fits + 1, u'y'), std::u16string(200000, u'y'),
                                      quotedName, u"+" + std::u16string(fits - 10, u'y')};
    for (const std::u16string& sender : senders) {
        SCOPED_TRACE(sender.size());
        SubmitCommand command;
        EXPECT_EQ(command.Start("A000001", sender), E_OUTOFMEMORY);
        EXPECT_TRUE(command.Text().empty());
        // A refused start must not leave the command open, or recipients would be added to a line
        // without a sender.
        EXPECT_EQ(command.AddRecipient(u"b@x"), E_UNEXPECTED);
    }
}

// Five thousand recipients do not fit: the command stops growing at the first one that does not
// fit, stays within the limit, and its text is whole up to there.
TEST(SubmitCommandTest, FiveThousandRecipientsStopAtTheLimit) {
    for (const bool literals : {false, true}) {
        SCOPED_TRACE(literals ? "literals" : "atoms");
        SubmitCommand command;
        ASSERT_EQ(command.Start("A000001", u"alice@example.org"), S_OK);
        std::string expected(command.Text());
        std::uint32_t accepted = 0;
        HRESULT last = S_OK;
        // Goes on after the first refusal, so the later tries show that the command stays full.
        for (int i = 0; i < 5000; ++i) {
            char name[40];
            std::snprintf(name, sizeof name,
                          literals ? "\"Recipient Number %04d\" <r@x>" : "recipient%04d@example.org", i);
            const std::u16string address(name, name + std::strlen(name));
            last = command.AddRecipient(address);
            // The recipients of one pass are all the same size, so once one does not fit, none of
            // the later ones may.
            if (last == E_OUTOFMEMORY) {
                continue;
            }
            ASSERT_EQ(last, S_OK) << i;
            ASSERT_EQ(accepted, static_cast<std::uint32_t>(i))
                << "an address was accepted after one was refused";
            // The expected piece is written out here on its own: the quoted name is 21 bytes, and
            // the bracketed address after it is dropped.
            char piece[48];
            std::snprintf(piece, sizeof piece,
                          literals ? "{21+}\r\nRecipient Number %04d" : "recipient%04d@example.org", i);
            expected += (accepted == 0 ? "" : " ") + std::string(piece);
            ++accepted;
        }
        EXPECT_EQ(last, E_OUTOFMEMORY);
        // The start takes 45 bytes. Atoms take 26 with their space, so 3936 fit; literals take 29,
        // so 3529 fit. The wide bounds hold for both passes.
        EXPECT_GT(accepted, 1000u);
        EXPECT_LT(accepted, 5000u);
        EXPECT_EQ(command.RecipientCount(), accepted);
        EXPECT_LE(command.Text().size(), SubmitCommand::kMaxLength);
        EXPECT_EQ(command.Text(), expected);
    }
}

}  // namespace
}  // namespace sorvan
