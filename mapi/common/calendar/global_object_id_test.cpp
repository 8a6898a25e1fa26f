/*
 * Checks the conversions between identifiers, UIDs and stored bytes against each other. Fixed
 * examples pin the exact data of the letter forms, and a random run sends UIDs to an identifier,
 * to bytes and back, expecting the same text at both stages. The Hex helper formats bytes on its
 * own with snprintf, so hex expectations do not rest on the code under test. The random generators
 * have constant seeds, so a failing run can be repeated.
 */
#include "mapi/common/calendar/global_object_id.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace sorvan {
namespace {

// 1970-01-01 as a FILETIME: 11644473600 seconds after 1601, times 10000000 ticks a second. A plain
// UID gets this creation time; a server UID's seconds are added to it.
constexpr std::uint64_t kEpochTicks = 116444736000000000ULL;

// Built from the range, so NUL bytes stay in the string and count in comparisons.
std::string Data(const GlobalObjectId& value) {
    return std::string(value.data.begin(), value.data.end());
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string hex;
    for (const std::uint8_t byte : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", byte);
        hex += pair;
    }
    return hex;
}

// An identifier as Outlook makes one: its class, a date, a creation time and data of its own.
GlobalObjectId OutlookId(std::mt19937& random, std::size_t dataSize) {
    GlobalObjectId value;
    value.classId = kGlobalObjectIdClass;
    // The ranges include 0 and impossible dates such as day 31 of month 2; the conversions must
    // carry them as plain bytes.
    value.year = static_cast<std::uint16_t>(random() % 3000);
    value.month = static_cast<std::uint8_t>(random() % 13);
    value.day = static_cast<std::uint8_t>(random() % 32);
    value.creationTime = (static_cast<std::uint64_t>(random()) << 32) | random();
    for (auto& byte : value.reserved) {
        byte = static_cast<std::uint8_t>(random());
    }
    for (std::size_t i = 0; i < dataSize; ++i) {
        value.data.push_back(static_cast<std::uint8_t>(random()));
    }
    // A leading 'X' or 'G' would make GlobalObjectIdToUid choose a letter form instead of hex, so
    // such data gets another first byte.
    if (!value.data.empty() && (value.data[0] == 'X' || value.data[0] == 'G')) {
        value.data[0] = 'v';
    }
    return value;
}

TEST(GlobalObjectId, LetterForms) {
    std::unique_ptr<GlobalObjectId> plain = UidToGlobalObjectId("abc");
    ASSERT_NE(plain, nullptr);
    // The length 5 is given because a string made from the literal alone would stop at the NUL,
    // and the data must end with that NUL.
    EXPECT_EQ(Data(*plain), std::string("Gabc\0", 5));
    EXPECT_EQ(plain->classId, kGlobalObjectIdClass);
    EXPECT_EQ(plain->creationTime, kEpochTicks);
    EXPECT_EQ(plain->year, 0);
    EXPECT_EQ(GlobalObjectIdToUid(*plain), "abc");

    std::unique_ptr<GlobalObjectId> server = UidToGlobalObjectId("56594E554944-005F000000-t1");
    ASSERT_NE(server, nullptr);
    // The number leaves the text: only "t1" stays in the data, while 0x5F000000 (1593835520
    // seconds) moves to the creation time.
    EXPECT_EQ(Data(*server), std::string("Xt1\0", 4));
    EXPECT_EQ(server->creationTime, kEpochTicks + 0x5F000000ULL * 10000000ULL);
    EXPECT_EQ(GlobalObjectIdToUid(*server), "56594E554944-005F000000-t1");

    EXPECT_EQ(UidToGlobalObjectId(nullptr), nullptr);
}

// Texts that look like a server's UID or Outlook's hex but would not come back as they are take
// the "G" form (they came back changed once, and the meeting was then two).
TEST(GlobalObjectId, OtherSpellingsKeepTheirText) {
    GlobalObjectId outlook;
    outlook.classId = kGlobalObjectIdClass;
    outlook.data = {1, 2, 3};
    const std::string hex = Hex(*WriteGlobalObjectId(outlook));
    // The full hex is 86 digits for 43 bytes: 40 fixed and 3 of data. Cut by two digits, it still
    // announces 3 data bytes but holds 2, so it cannot give back the same text.
    const std::string cases[] = {
        "56594E554944-5F000000-t1",        // no leading zeros
        "56594E554944-005f000000-t1",      // lower case
        "56594E554944-0000005F000000-t1",  // more digits
        "56594E554944-FFFFFFFFFFFFFFFFF-t1",
        "56594E554944-12-",
        "56594E554944--x",
        "56594E554944-12",
        hex.substr(0, hex.size() - 2),       // cut inside the data
        hex.substr(0, 32) + "aabb",          // lower-case digits
        hex + "0",                           // odd length
        "040000008200E00074C5B7101A82E008",  // the class alone
        "040000008200E00074C5B7101A82E008" + std::string(3000, '0'),
    };
    for (const std::string& uid : cases) {
        std::unique_ptr<GlobalObjectId> value = UidToGlobalObjectId(uid.c_str());
        ASSERT_NE(value, nullptr) << uid;
        // 1021 characters with the letter and the NUL fill 1023 bytes, the longest data read as a
        // letter form. The last case has 3032 characters, so only its non-null result is checked.
        if (uid.size() <= 1021) {
            EXPECT_EQ(value->data.at(0), 'G') << uid;
            EXPECT_EQ(GlobalObjectIdToUid(*value), uid);
        }
    }
    // The hex of Outlook's own identifier is taken back as that identifier.
    std::unique_ptr<GlobalObjectId> back = UidToGlobalObjectId(hex.c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->data, outlook.data);
    EXPECT_EQ(GlobalObjectIdToUid(*back), hex);
}

TEST(GlobalObjectId, RandomUidsComeBackUnchanged) {
    std::mt19937 random(1021);
    int serverForms = 0;
    int hexForms = 0;
    for (int n = 0; n < 3000; ++n) {
        std::string uid;
        // Gives 0 to 1021, so the empty UID and the longest one that fits a letter form can both
        // occur.
        const std::size_t length = random() % 1022;
        // The four kinds take turns, 750 rounds each.
        switch (n % 4) {
            case 0:  // ASCII
                for (std::size_t i = 0; i < length; ++i) {
                    uid.push_back(static_cast<char>(0x20 + random() % 95));
                }
                break;
            case 1:  // UTF-8 (and any other byte but NUL)
                for (std::size_t i = 0; i < length; ++i) {
                    // 1 to 255: a NUL would end the UID early, as it is passed as a C string.
                    uid.push_back(static_cast<char>(1 + random() % 255));
                }
                break;
            case 2: {  // server UIDs: as the server writes them, or in other spellings of the number
                char number[40];
                // The shift by 0 to 63 bits spreads the numbers over all magnitudes, from one
                // digit to sixteen.
                const std::uint64_t seconds =
                    (static_cast<std::uint64_t>(random()) << 32 | random()) >> (random() % 64);
                if (random() % 2 != 0) {
                    // 0x5F000000 gives "00" and "5F000000", the spelling used in LetterForms. Bits
                    // above the fortieth are masked off.
                    std::snprintf(number, sizeof number, "%02X%04X",
                                  static_cast<unsigned>((seconds >> 32) & 0xFF),
                                  static_cast<unsigned>(seconds & 0xFFFFFFFF));
                } else {
                    // A minimum width of 0 to 13 and either letter case: 0x5F000000 at width 12
                    // becomes "00005F000000" or its lower-case twin.
                    std::snprintf(number, sizeof number, random() % 2 ? "%0*llX" : "%0*llx",
                                  static_cast<int>(random() % 14), static_cast<unsigned long long>(seconds));
                }
                uid = std::string("56594E554944-") + number + "-";
                // When the length is already reached, the text after the last dash stays empty,
                // and that UID must come back too.
                while (uid.size() < length) {
                    uid.push_back(static_cast<char>(0x21 + random() % 94));
                }
                break;
            }
            default: {  // Outlook's hex forms
                // At most 469 data bytes: 509 bytes in all, or 1018 digits, so the limit of 1021
                // below does not cut a hex UID.
                const GlobalObjectId outlook = OutlookId(random, random() % 470);
                uid = Hex(*WriteGlobalObjectId(outlook));
                break;
            }
        }
        if (uid.size() > 1021) {
            uid.resize(1021);
        }
        std::unique_ptr<GlobalObjectId> value = UidToGlobalObjectId(uid.c_str());
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(GlobalObjectIdToUid(*value), uid) << n;
        serverForms += !value->data.empty() && value->data[0] == 'X' ? 1 : 0;
        // Empty data counts as a hex form, since both letter forms hold at least their letter.
        hexForms += value->data.empty() || (value->data[0] != 'X' && value->data[0] != 'G') ? 1 : 0;
        // Written and read back, the identifier keeps the UID too.
        const std::optional<std::vector<std::uint8_t>> bytes = WriteGlobalObjectId(*value);
        ASSERT_TRUE(bytes.has_value());
        std::unique_ptr<GlobalObjectId> read = ParseGlobalObjectId(bytes->data(), bytes->size());
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(GlobalObjectIdToUid(*read), uid) << n;
    }
    // Both kept forms occurred, not only the "G" fallback.
    EXPECT_GT(serverForms, 100);
    EXPECT_GT(hexForms, 500);
}

TEST(GlobalObjectId, LongLetterDataTakesTheHexForm) {
    GlobalObjectId value;
    value.classId = kGlobalObjectIdClass;
    value.data.assign(1024, 'a');
    value.data[0] = 'X';
    EXPECT_EQ(GlobalObjectIdToUid(value), Hex(*WriteGlobalObjectId(value)));
    // One byte fewer brings the data to the limit of 1023, and the same leading 'X' now selects
    // the server form.
    value.data.resize(1023);
    EXPECT_EQ(GlobalObjectIdToUid(value).substr(0, 13), "56594E554944-");
}

TEST(GlobalObjectId, ParseWriteAndCuts) {
    std::mt19937 random(7);
    GlobalObjectId outlook = OutlookId(random, 20);
    outlook.trailing = {9, 8, 7};
    const std::vector<std::uint8_t> bytes = *WriteGlobalObjectId(outlook);
    // 16 bytes of class, 2 of year, 1 each of month and day, 8 of creation time, 8 reserved and 4
    // of data size make the 40.
    ASSERT_EQ(bytes.size(), 40u + 20u + 3u);
    EXPECT_EQ(bytes[16], outlook.year >> 8);
    EXPECT_EQ(bytes[17], outlook.year & 0xFF);
    std::unique_ptr<GlobalObjectId> read = ParseGlobalObjectId(bytes.data(), bytes.size());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(*WriteGlobalObjectId(*read), bytes);
    EXPECT_EQ(read->trailing, outlook.trailing);
    // Cut anywhere: what fits is read, the rest stays 0, the data only whole.
    for (std::size_t cut = 0; cut < 60; ++cut) {
        std::unique_ptr<GlobalObjectId> part = ParseGlobalObjectId(bytes.data(), cut);
        ASSERT_NE(part, nullptr);
        EXPECT_EQ(part->classId == outlook.classId, cut >= 16) << cut;
        // The creation time ends at 16 + 2 + 1 + 1 + 8 = 28 bytes.
        EXPECT_EQ(part->creationTime == outlook.creationTime, cut >= 28) << cut;
        EXPECT_TRUE(part->data.empty()) << cut;
    }
    EXPECT_EQ(ParseGlobalObjectId(nullptr, 10), nullptr);
}

TEST(GlobalObjectId, UidIntoABuffer) {
    std::unique_ptr<GlobalObjectId> value = UidToGlobalObjectId("meeting-1");
    char buffer[6];
    // Six bytes hold five characters and the terminator; the returned 9 is how a caller learns
    // that the text was cut.
    EXPECT_EQ(GlobalObjectIdToUid(*value, buffer, sizeof buffer), 9u);
    EXPECT_STREQ(buffer, "meeti");
    char whole[64];
    EXPECT_EQ(GlobalObjectIdToUid(*value, whole, sizeof whole), 9u);
    EXPECT_STREQ(whole, "meeting-1");
}

TEST(GlobalObjectId, DiagnosticTexts) {
    const std::uint8_t bytes[] = {0x00, 0xAB, 0x7F};
    EXPECT_EQ(BytesToHexW(bytes, 3), u"00AB7F");
    EXPECT_EQ(BytesToHexW(nullptr, 0), u"");
    EXPECT_EQ(BinaryToText(3, bytes, true), u"cb: 3 lpb: 00AB7F");
    EXPECT_EQ(BinaryToText(3, bytes, false), u"00AB7F");
    EXPECT_EQ(BinaryToText(0, nullptr, true), u"cb: 0 lpb: NULL");
    EXPECT_EQ(BinaryToText(0, nullptr, false), u"");
    EXPECT_EQ(UnparsedDataText(3, bytes), u"\r\nUnparsed data size = 0x00000003\r\ncb: 3 lpb: 00AB7F");
    // The size decides, not the pointer: a valid pointer with size 0 still gives no text.
    EXPECT_EQ(UnparsedDataText(0, bytes), u"");
}

}  // namespace
}  // namespace sorvan
