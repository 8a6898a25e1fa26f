/*
 * Checks the buffer's layout, the reader's refusals and the settings made from a discovery,
 * without calling the library. Answered() plays the library's part: it writes a request and puts
 * outputs behind it, and the result tests change that buffer before reading it. Offsets are
 * spelled out as numbers, since the implementation's constants are local to its own source; a
 * field moved there makes these tests fail.
 */
#include "mapi/common/profile/autodiscovery_model.h"

#include <cstring>

#include <gtest/gtest.h>

namespace sorvan {
namespace {

// The two folders differ, so the expected paths below show which one ApplyDiscovery took.
const PstFolders kFolders{u"/home/u/Documents", u"/home/u/.local/share", u"Tarnid"};

// Stops at the first zero character or at the end of the buffer, not of the field. An address that
// lost its terminator would therefore come back with the password attached and fail the
// comparison.
std::u16string WideAt(const AutodiscoveryBuffer& buffer, std::size_t offset) {
    std::u16string text;
    for (std::size_t i = offset; i + 1 < buffer.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8));
        if (c == 0) {
            break;
        }
        text += c;
    }
    return text;
}

// Adds no terminator and checks no length; the bytes after the text must already be zero, as they
// are after a request was written.
void PutWide(AutodiscoveryBuffer& buffer, std::size_t offset, std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        buffer[offset + 2 * i] = static_cast<unsigned char>(text[i] & 0xFF);
        buffer[offset + 2 * i + 1] = static_cast<unsigned char>(text[i] >> 8);
    }
}

// Uses the machine's byte order, as the reader's own memcpy does.
void PutFlag(AutodiscoveryBuffer& buffer, std::size_t offset, std::uint32_t value) {
    std::memcpy(buffer.data() + offset, &value, sizeof value);
}

// What a library that found the settings leaves in the buffer.
AutodiscoveryBuffer Answered() {
    AutodiscoveryBuffer buffer{};
    (void)WriteAutodiscoveryRequest(buffer, u"alice@example.com", u"pw");
    PutWide(buffer, 2048, u"Alice Example");
    // Copies the 16 characters without the literal's terminator; the zeroes left by the request
    // end the text. The three port digits below rely on the same.
    std::memcpy(buffer.data() + 4096, "imap.example.com", 16);
    std::memcpy(buffer.data() + 4224, "993", 3);
    PutFlag(buffer, 4240, 1);
    // Differs from the TLS flag, so a reader that swapped the two would be noticed.
    PutFlag(buffer, 4244, 0);
    return buffer;
}

TEST(AutodiscoveryRequestTest, WritesBothInputsAndZeroesTheRest) {
    AutodiscoveryBuffer buffer;
    buffer.fill(0xAB);  // an earlier call's outputs
    ASSERT_TRUE(WriteAutodiscoveryRequest(buffer, u"alice@example.com", u"pässword"));
    EXPECT_EQ(WideAt(buffer, 0), u"alice@example.com");
    EXPECT_EQ(WideAt(buffer, 1024), u"pässword");
    // The outputs start at 2048. Any 0xAB left from there on would later be read as an answer.
    for (std::size_t i = 2048; i < buffer.size(); ++i) {
        ASSERT_EQ(buffer[i], 0) << i;
    }
}

TEST(AutodiscoveryRequestTest, EachInputKeepsItsTerminatorInsideItsField) {
    AutodiscoveryBuffer buffer{};
    // 600 characters are far over the limit and the password's 512 are one over it; both must come
    // back as 511.
    const std::u16string longAddress(600, u'a');
    const std::u16string longPassword(512, u'p');
    ASSERT_TRUE(WriteAutodiscoveryRequest(buffer, longAddress, longPassword));
    EXPECT_EQ(WideAt(buffer, 0), std::u16string(511, u'a'));
    // Character 511, counted from 0, lies at bytes 1022 and 1023, directly before the password at
    // 1024.
    EXPECT_EQ(buffer[1022], 0);
    EXPECT_EQ(buffer[1023], 0);
    EXPECT_EQ(WideAt(buffer, 1024), std::u16string(511, u'p'));
    // The password's terminator lies at 1024 + 2 * 511 = 2046, directly before the display name.
    EXPECT_EQ(buffer[2046], 0);
    EXPECT_EQ(buffer[2047], 0);
}

TEST(AutodiscoveryRequestTest, RefusesAnEmptyInput) {
    AutodiscoveryBuffer buffer{};
    // One empty input is enough for a refusal, even when the other is filled.
    EXPECT_FALSE(WriteAutodiscoveryRequest(buffer, u"", u"pw"));
    EXPECT_FALSE(WriteAutodiscoveryRequest(buffer, u"a@b", u""));
}

TEST(AutodiscoveryResultTest, ReadsTheOutputs) {
    AutodiscoveryResult result;
    ASSERT_TRUE(ReadAutodiscoveryResult(Answered(), 0, &result));
    EXPECT_EQ(result.displayName, u"Alice Example");
    EXPECT_EQ(result.host, "imap.example.com");
    EXPECT_EQ(result.port, 993);
    EXPECT_TRUE(result.tls);
    EXPECT_FALSE(result.secureAuth);
}

// Each case makes one change to a good answer, so only that change can explain the outcome.
TEST(AutodiscoveryResultTest, RefusedOutputsCountAsAFailure) {
    struct Case {
        const char* name;
        int returned;
        // A plain function pointer is enough because none of the lambdas captures anything.
        void (*change)(AutodiscoveryBuffer&);
        bool accepted;
    };
    // The copies of 6, 5 and 4 port bytes include the literal's terminator, while the three bytes
    // of port 0 overwrite all of 993. The literal "9\xB9" "3" is split because the hex escape
    // would otherwise take the 3 as a further digit. 2046 bytes of 'x' make 1023 characters, the
    // longest display name that fits with its terminator.
    const Case cases[] = {
        {"as answered", 0, [](AutodiscoveryBuffer&) {}, true},
        {"other non-failure result", 7, [](AutodiscoveryBuffer&) {}, true},
        {"-1", -1, [](AutodiscoveryBuffer&) {}, false},
        {"empty display name", 0, [](AutodiscoveryBuffer& b) { std::memset(b.data() + 2048, 0, 2048); }, true},
        {"display name fills its field", 0, [](AutodiscoveryBuffer& b) { std::memset(b.data() + 2048, 'x', 2048); }, false},
        {"display name with its terminator last", 0,
         [](AutodiscoveryBuffer& b) { std::memset(b.data() + 2048, 'x', 2046); b[4094] = 0; b[4095] = 0; }, true},
        {"empty host", 0, [](AutodiscoveryBuffer& b) { std::memset(b.data() + 4096, 0, 128); }, false},
        {"host fills its field", 0, [](AutodiscoveryBuffer& b) { std::memset(b.data() + 4096, 'h', 128); }, false},
        {"host of 127 bytes", 0,
         [](AutodiscoveryBuffer& b) { std::memset(b.data() + 4096, 'h', 127); b[4223] = 0; }, true},
        {"port fills its field", 0, [](AutodiscoveryBuffer& b) { std::memset(b.data() + 4224, '1', 16); }, false},
        {"port 0", 0, [](AutodiscoveryBuffer& b) { std::memcpy(b.data() + 4224, "0\0\0", 3); }, false},
        {"port 70000", 0, [](AutodiscoveryBuffer& b) { std::memcpy(b.data() + 4224, "70000", 6); }, false},
        {"port empty", 0, [](AutodiscoveryBuffer& b) { std::memset(b.data() + 4224, 0, 16); }, false},
        {"port with a sign", 0, [](AutodiscoveryBuffer& b) { std::memcpy(b.data() + 4224, "+993", 5); }, false},
        {"port with a high byte", 0, [](AutodiscoveryBuffer& b) { std::memcpy(b.data() + 4224, "9\xB9" "3", 4); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AutodiscoveryBuffer buffer = Answered();
        c.change(buffer);
        AutodiscoveryResult result;
        // A marker: if it is still there after a refusal, the reader did not assign its result.
        result.host = "untouched";
        EXPECT_EQ(ReadAutodiscoveryResult(buffer, c.returned, &result), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(result.host, "untouched");
        }
    }
}

TEST(AutodiscoveryResultTest, FlagsAreOnOnlyAtOne) {
    // 2 and 0xFFFFFFFF catch a reader that takes any non-zero value as on; 0x01000000 is 1 with
    // its bytes reversed and catches a wrong byte order.
    for (const std::uint32_t flag : {0u, 1u, 2u, 0x01000000u, 0xFFFFFFFFu}) {
        AutodiscoveryBuffer buffer = Answered();
        PutFlag(buffer, 4240, flag);
        PutFlag(buffer, 4244, flag);
        AutodiscoveryResult result;
        ASSERT_TRUE(ReadAutodiscoveryResult(buffer, 0, &result));
        EXPECT_EQ(result.tls, flag == 1) << flag;
        EXPECT_EQ(result.secureAuth, flag == 1) << flag;
    }
}

TEST(AutodiscoveryApplyTest, DiscoveredValues) {
    ServiceSettings held;
    // Held values that a discovery must replace: the level has to become 0 and the name the
    // discovered one.
    held.cacheLevel = 7;
    held.displayName = u"old";
    AutodiscoveryResult result;
    result.displayName = u"Alice Example";
    result.host = "imap.example.com";
    result.port = 993;
    result.tls = true;
    result.secureAuth = true;
    const ServiceSettings v = ApplyDiscovery(result, u"imap.example.com", u"alice@example.com", u"pw", u"my.lab",
                                             kFolders, held);
    EXPECT_EQ(v.serverName, u"imap.example.com");
    EXPECT_EQ(v.accountName, u"alice@example.com");
    EXPECT_EQ(v.emailAddress, u"alice@example.com");
    EXPECT_EQ(v.password, u"pw");
    EXPECT_EQ(v.displayName, u"Alice Example");
    EXPECT_EQ(v.serverPorts, 993u);
    // The @ and the dots turn into underscores, and hyphens join the stem, the address and the
    // profile.
    EXPECT_EQ(v.pstFilePath, u"/home/u/.local/share/Microsoft/Outlook/Tarnid-alice_example_com-my_lab.pst");
    EXPECT_EQ(v.aliasEmails, u"   ");
    EXPECT_EQ(v.rememberPassword, true);
    EXPECT_EQ(v.senderEntryId, 0u);
    EXPECT_EQ(v.senderSearchKey, 0u);
    EXPECT_EQ(v.useGssapi, false);
    EXPECT_EQ(v.secureAuth, true);
    EXPECT_EQ(v.sslConnection, 1u);
    EXPECT_EQ(v.useCachedStore, true);
    EXPECT_EQ(v.cacheLevel, 0u);
    EXPECT_EQ(v.cacheSyncInterval, 5u);
    EXPECT_EQ(v.systrayMessageFilter, 11u);
    EXPECT_EQ(v.autoConfigOption, 1u);
}

TEST(AutodiscoveryApplyTest, SlashAndAtInNamesStayOutOfThePath) {
    AutodiscoveryResult result;
    result.host = "h";
    result.port = 143;
    const ServiceSettings v = ApplyDiscovery(result, u"h", u"a/b@c.d", u"pw", u"", kFolders, ServiceSettings{});
    // The slash becomes an underscore, so it adds no folder, and the empty profile leaves no
    // trailing hyphen.
    EXPECT_EQ(v.pstFilePath, u"/home/u/.local/share/Microsoft/Outlook/Tarnid-a_b_c_d.pst");
    // tls keeps its default of false, which must be stored as 0 and not left unset.
    EXPECT_EQ(v.sslConnection, 0u);
}

}  // namespace
}  // namespace sorvan
