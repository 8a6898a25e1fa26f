// The scripts Script writes, against the JSON of the scripted server's format
// (tests/server/README.md). That the server reads them as meant, bytes included, is checked
// against the server itself in peers_test.cpp.
#include "lib/base/testing/server_script.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

namespace sorvan::testing {
namespace {

using namespace std::string_literals;

TEST(ServerScriptTest, EachStepIsWrittenAsTheServerReadsIt) {
    const struct {
        const char* name;
        Script script;
        const char* json;
    } cases[] = {
        {"exchange",
         Script()
             .Line("* OK ready")
             .Cmd("CAPABILITY")
             .Line("* CAPABILITY IMAP4rev1")
             .Line("${tag} OK done")
             .ExpectClose(),
         R"js({"steps": [{"line": "* OK ready"}, {"cmd": "CAPABILITY"}, {"line": "* CAPABILITY IMAP4rev1"}, )js"
         R"js({"line": "${tag} OK done"}, {"expect_close": true}]})js"},
        {"client side",
         Script()
             .CmdRe("VYNSTART (?P<v>\\S+)")
             .WithTag("A000001")
             .Expect("")
             .ExpectRe("[A-Z]+")
             .ExpectBytes("hello"),
         R"js({"steps": [{"cmd_re": "VYNSTART (?P<v>\\S+)", "tag": "A000001"}, {"expect": ""}, )js"
         R"js({"expect_re": "[A-Z]+"}, {"expect_bytes": "hello"}]})js"},
        {"server side",
         Script()
             .Push("* 1 EXISTS")
             .Send("a\r\nb")
             .Drip(0.002)
             .Pause(12.5)
             .Pause(25)
             .Close()
             .Reset()
             .StartTls(),
         R"js({"steps": [{"push": "* 1 EXISTS"}, {"send": "a\r\nb", "drip": 0.002}, {"pause": 12.5}, )js"
         R"js({"pause": 25}, {"close": true}, {"reset": true}, {"starttls": true}]})js"},
        {"literal parts",
         Script().Line({"* 1 FETCH (BODY[] ", Literal("x {3}\r\n"), ")"}).Send({Literal("\xff\x00"s)}),
         R"js({"steps": [{"line": ["* 1 FETCH (BODY[] ", {"literal": "x {3}\r\n"}, ")"]}, )js"
         R"js({"send": [{"literal_b64": "/wA="}]}]})js"},
        // Bytes that are not UTF-8 go raw between the text parts, which alone have ${tag} replaced.
        {"raw bytes sent", Script().Send("${tag} \xff\xfe\x80ok\xc3"),
         R"js({"steps": [{"send": ["${tag} ", {"b64": "//6A"}, "ok", {"b64": "ww=="}]}]})js"},
        {"raw bytes expected", Script().Expect("p\xe4ss\x80").Cmd("LOGIN \xff"),
         R"js({"steps": [{"expect": "p\udce4ss\udc80"}, {"cmd": "LOGIN \udcff"}]})js"},
        {"escapes", Script().Send("\"\\\t\b\f\x01\x7f\0"s).Line("\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"),
         R"js({"steps": [{"send": "\"\\\t\b\f\u0001\u007f\u0000"}, {"line": "\u00e4\u20ac\ud83d\ude00"}]})js"},
        {"empty line", Script().Line(""), R"js({"steps": [{"line": ""}]})js"},
        {"connections",
         Script().ExpectClose().NextConnection().ConnectionTag("B\\d+").Cmd("NOOP").NextConnection(),
         R"js({"connections": [{"steps": [{"expect_close": true}]}, )js"
         R"js({"tag": "B\\d+", "steps": [{"cmd": "NOOP"}]}, {"steps": []}]})js"},
        {"script settings", Script().Tag("A\\d{6}").IdleTimeout(5).MaxTime(0.5).Cmd("NOOP"),
         R"js({"tag": "A\\d{6}", "idle_timeout": 5, "max_time": 0.5, "steps": [{"cmd": "NOOP"}]})js"},
        // Then joins the first connection of the other script to the current one.
        {"composed", Script().Cmd("A").Then(Script().Cmd("B").NextConnection().Cmd("C")).Cmd("D"),
         R"js({"connections": [{"steps": [{"cmd": "A"}, {"cmd": "B"}]}, {"steps": [{"cmd": "C"}, {"cmd": "D"}]}]})js"},
    };
    // In "composed", D lands beside C because Then leaves the last appended connection as the
    // current one. In "escapes", the four-byte character is U+1F600: less 0x10000 it is 0xF600,
    // whose top bits give D83D and low ten bits DE00. The s suffix on some inputs keeps their zero
    // byte, where a plain char pointer would end the text.
    for (const auto& c : cases) {
        EXPECT_EQ(c.script.ToJson(), c.json) << c.name;
    }
}

TEST(ServerScriptTest, MisplacedModifiersAndUnsendableBytesFailTheTest) {
    // The macro wants exactly one failure. Drip with a byte count other than 1 would call Modify
    // twice and report two.
    EXPECT_NONFATAL_FAILURE(Script().Cmd("NOOP").Drip(0.1), "drip follows a Line, Push or Send");
    EXPECT_NONFATAL_FAILURE(Script().Line("x").WithTag("A1"), "tag follows a command");
    // With no step added yet, the kind is empty and Modify returns before it touches steps.back(),
    // which must not be called on an empty vector.
    EXPECT_NONFATAL_FAILURE(Script().WithTag("A1"), "tag follows a command");
    EXPECT_NONFATAL_FAILURE(Script().ExpectBytes("\xff"), "only UTF-8");
}

// The lengths 0 to 6 reach each remainder modulo 3, hence no, two or one padding sign. For "fo",
// the bits 011001 100110 111100 are 25, 38 and 60, giving "Zm8" and one "=".
TEST(ServerScriptTest, Base64IsRfc4648) {
    // RFC 4648's test vectors.
    const char* vectors[][2] = {{"", ""},
                                {"f", "Zg=="},
                                {"fo", "Zm8="},
                                {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="},
                                {"fooba", "Zm9vYmE="},
                                {"foobar", "Zm9vYmFy"}};
    for (const auto& v : vectors) {
        EXPECT_EQ(ScriptBase64(v[0]), v[1]) << v[0];
    }
}

}  // namespace
}  // namespace sorvan::testing
