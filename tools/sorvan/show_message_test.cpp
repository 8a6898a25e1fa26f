// Attachment names from the server made safe as file names: no way out of the directory, no
// control characters, never empty, bounded without cutting a UTF-8 sequence.
#include "tools/sorvan/show_message.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvan::cli {
namespace {

TEST(SafeFileNameTest, NamesStayInsideTheDirectory) {
    struct Case {
        std::string name;
        std::string safe;
    };
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../etc/passwd", "_._.._etc_passwd"},
        {"..", "attachment"},
        {".", "attachment"},
        {"", "attachment"},
        {".hidden", "_hidden"},
        {"a\\b", "a_b"},
        {std::string("nul\0byte", 8), "nul_byte"},
        {"line\r\nbreak", "line__break"},
        {"photo\xE2\x80\xAEgpj.exe", "photo_gpj.exe"},  // a right-to-left override
        {"esc\x1B]0;t\x07\xC2\x9B.txt", "esc_]0;t__.txt"},
        {"Gr\xC3\xBC\xC3\x9F" "e.txt", "Gr\xC3\xBC\xC3\x9F" "e.txt"},
        {std::string(250, 'a'), std::string(200, 'a')},
        // A two-byte character straddling the limit goes whole.
        {std::string(199, 'a') + "\xC3\xBC" + "tail", std::string(199, 'a')},
        // Bytes that are no UTF-8 are replaced as control characters are, one '_' each, and the
        // name is bounded as any other.
        {std::string(250, '\x80'), std::string(200, '_')},
        {"\xE2" + std::string(249, '\xBF'), "\xE2\xBF\xBF" + std::string(197, '_')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SafeFileName(c.name), c.safe);
    }
}

// An attached message is written as a .eml file whatever its name, the extension kept whole.
TEST(SafeFileNameTest, AttachedMessagesEndInEml) {
    struct Case {
        std::string name;
        std::string safe;
    };
    const Case cases[] = {
        {"forwarded.eml", "forwarded.eml"},
        {"Forwarded.EML", "Forwarded.EML"},
        {"Re: the plan", "Re: the plan.eml"},
        {"", "attachment.eml"},
        {"a/b.msg", "a_b.msg.eml"},
        {std::string(250, 'a'), std::string(196, 'a') + ".eml"},
        {std::string(195, 'a') + "\xC3\xBC" + "tail", std::string(195, 'a') + ".eml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SafeFileName(c.name, ".eml"), c.safe);
    }
}

}  // namespace
}  // namespace sorvan::cli
