// The watch's lines for each notification it names, as text and as JSON: a server's message
// class made safe for a terminal (text) or escaped (JSON; a byte that is no UTF-8 as U+FFFD, so that
// the line stays JSON), wide and narrow classes alike, and nothing for an event it does not name.
#include "tools/sorvan/folder_watch.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvan::cli {
namespace {

// The class is taken as untyped memory so that one helper serves both widths: MAPI_UNICODE in
// `flags` marks it as wide, 0 as narrow. The notification points at the caller's text without
// copying it, so that text must live as long as the notification; the cases pass static arrays or
// null.
NOTIFICATION NewMail(const void* messageClass, ULONG flags, ULONG messageFlags) {
    NOTIFICATION n{};
    n.ulEventType = fnevNewMail;
    n.info.newmail.ulFlags = flags;
    n.info.newmail.lpszMessageClass = reinterpret_cast<LPTSTR>(const_cast<void*>(messageClass));
    n.info.newmail.ulMessageFlags = messageFlags;
    return n;
}

// Also builds the events whose expected lines name no object (search complete, extended, critical
// error); their type is given as 0.
NOTIFICATION Object(ULONG event, ULONG type) {
    NOTIFICATION n{};
    n.ulEventType = event;
    n.info.obj.ulObjType = type;
    return n;
}

NOTIFICATION Table(ULONG change) {
    NOTIFICATION n{};
    n.ulEventType = fnevTableModified;
    n.info.tab.ulTableEvent = change;
    return n;
}

TEST(FolderWatchTest, EachNotificationAsTextAndAsJson) {
    static const char kNote[] = "IPM.Note";
    // An escape byte, quotes and a line end: as text the escape and the line end become '?' and
    // the quotes stay, as JSON all of them are escaped.
    static const char kHostile[] = "IPM.\x1b[2J\"x\"\n";
    // 0xff occurs nowhere in UTF-8, and 0xe2 0x82 is a three-byte sequence cut after two. As text
    // each of the three bytes gives one '?', as JSON the cut pair gives a single U+FFFD.
    static const char kNotUtf8[] = "IPM.\xff.\xe2\x82";
    static const char16_t kWide[] = u"IPM.Schedule.Meeting.Request";
    struct Case {
        const char* name;
        NOTIFICATION notification;
        std::string text;
        std::string json;
    };
    // The text shows the message flags as eight hex digits and the JSON as a decimal number:
    // 0x10803 is 65536 + 2048 + 3 = 67587. The types 99 and 77 check the fallback words "object"
    // and "unknown", and an empty expected line means that the event is not named, in both forms.
    const Case cases[] = {
        {"new mail", NewMail(kNote, 0, 0x10803), "new mail: IPM.Note (flags 0x00010803)",
         R"({"event":"new_mail","class":"IPM.Note","flags":67587})"},
        {"wide class", NewMail(kWide, MAPI_UNICODE, 0), "new mail: IPM.Schedule.Meeting.Request (flags 0x00000000)",
         R"({"event":"new_mail","class":"IPM.Schedule.Meeting.Request","flags":0})"},
        {"hostile class", NewMail(kHostile, 0, 2), "new mail: IPM.?[2J\"x\"? (flags 0x00000002)",
         R"({"event":"new_mail","class":"IPM.\u001b[2J\"x\"\n","flags":2})"},
        {"class no UTF-8", NewMail(kNotUtf8, 0, 1), "new mail: IPM.?.?? (flags 0x00000001)",
         "{\"event\":\"new_mail\",\"class\":\"IPM.\xef\xbf\xbd.\xef\xbf\xbd\",\"flags\":1}"},
        {"no class", NewMail(nullptr, 0, 0), "new mail:  (flags 0x00000000)",
         R"({"event":"new_mail","class":"","flags":0})"},
        {"created message", Object(fnevObjectCreated, MAPI_MESSAGE), "created: message",
         R"({"event":"created","object":"message"})"},
        {"deleted folder", Object(fnevObjectDeleted, MAPI_FOLDER), "deleted: folder",
         R"({"event":"deleted","object":"folder"})"},
        {"modified folder", Object(fnevObjectModified, MAPI_FOLDER), "modified: folder",
         R"({"event":"modified","object":"folder"})"},
        {"moved message", Object(fnevObjectMoved, MAPI_MESSAGE), "moved: message",
         R"({"event":"moved","object":"message"})"},
        {"copied, odd type", Object(fnevObjectCopied, 99), "copied: object", R"({"event":"copied","object":"object"})"},
        {"row added", Table(TABLE_ROW_ADDED), "table: row_added", R"({"event":"table","change":"row_added"})"},
        {"row deleted", Table(TABLE_ROW_DELETED), "table: row_deleted", R"({"event":"table","change":"row_deleted"})"},
        {"row modified", Table(TABLE_ROW_MODIFIED), "table: row_modified",
         R"({"event":"table","change":"row_modified"})"},
        {"reload", Table(TABLE_RELOAD), "table: reload", R"({"event":"table","change":"reload"})"},
        {"unknown change", Table(77), "table: unknown", R"({"event":"table","change":"unknown"})"},
        {"search", Object(fnevSearchComplete, 0), "search complete", R"({"event":"search_complete"})"},
        {"extended", Object(fnevExtended, 0), "", ""},
        {"critical error", Object(fnevCriticalError, 0), "", ""},
    };
    for (const Case& c : cases) {
        // Names the case in a failure's output; EXPECT_EQ lets the remaining cases run after one
        // has failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DescribeNotification(c.notification, false), c.text);
        EXPECT_EQ(DescribeNotification(c.notification, true), c.json);
    }
}

}  // namespace
}  // namespace sorvan::cli
