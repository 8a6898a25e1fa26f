// The calendar options check against the mailbox test server: the server's options set through
// the protocol client, the host's in a registry of the test's own with a small zone list; both
// answers of the dialog (the host's options sent, or the server's written with the zone changed
// in-process and the restart asked for), the cases without a dialog, and a zone that is not
// listed disabling the answer that would need it. Taking the server's options clears the
// calendar's view messages on the server (read back by the server's census) and in a local store,
// the configuration messages kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/codec/base64.h"
#include "lib/base/testing/run_tool.h"
#include "mapi/addin/calendar_conflict_dialog.h"
#include "mapi/addin/calendar_options_check.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/session/mailbox_test_support.h"
#include "mapi/values/store_entry_id.h"
#include "mapi/values/time_conversions.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/registry.h"
#include "platform/win32/testing/registry_values.h"
#include "platform/win32/testing/temp_directory.h"
#include "platform/win32/time_zone.h"

namespace sorvan {
namespace {

SYSTEMTIME Switch(WORD month, WORD week, WORD hour) {
    SYSTEMTIME time{};
    time.wMonth = month;
    time.wDay = week;
    time.wHour = hour;
    return time;
}

TIME_ZONE_INFORMATION Zone(LONG bias, SYSTEMTIME standard, SYSTEMTIME daylight, const char16_t* name) {
    TIME_ZONE_INFORMATION zone{};
    zone.Bias = bias;
    zone.StandardDate = standard;
    zone.DaylightDate = daylight;
    zone.DaylightBias = daylight.wMonth != 0 ? -60 : 0;
    for (int i = 0; i < 31 && name[i] != 0; ++i) {
        zone.StandardName[i] = name[i];
    }
    return zone;
}

const TIME_ZONE_INFORMATION kParis = Zone(-60, Switch(10, 5, 3), Switch(3, 5, 2), u"Romance Standard Time");
const TIME_ZONE_INFORMATION kNewYork = Zone(300, Switch(11, 1, 2), Switch(3, 2, 2), u"Eastern Standard Time");
const TIME_ZONE_INFORMATION kNowhere = Zone(-345, {}, {}, u"Nowhere Time");

std::string ZoneText(const TIME_ZONE_INFORMATION& zone) {
    unsigned char record[kAnsiTimeZoneSize];
    EXPECT_EQ(TimeZoneToAnsi(&zone, record, sizeof record), 1);
    char text[512];
    std::int32_t length = sizeof text;
    EXPECT_EQ(Base64Encode(record, sizeof record, text, &length, false), 0);
    return std::string(text, static_cast<std::size_t>(length));
}

std::vector<BYTE> Dword(DWORD value) {
    std::vector<BYTE> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

std::vector<BYTE> Text(const std::string& text) {
    return std::vector<BYTE>(text.c_str(), text.c_str() + text.size() + 1);
}

std::vector<BYTE> Tzi(const TIME_ZONE_INFORMATION& zone) {
    std::vector<BYTE> tzi(44);
    std::memcpy(tzi.data(), &zone.Bias, 4);
    std::memcpy(tzi.data() + 4, &zone.StandardBias, 4);
    std::memcpy(tzi.data() + 8, &zone.DaylightBias, 4);
    std::memcpy(tzi.data() + 12, &zone.StandardDate, 16);
    std::memcpy(tzi.data() + 28, &zone.DaylightDate, 16);
    return tzi;
}

constexpr char kOptionsKey[] = "Software\\Microsoft\\Office\\16.0\\Outlook\\Options\\Calendar";
constexpr ULONG kAlice = 101;  // alice's account number on the test server

// The calendar's associated messages of the clearing test: those of a configuration class stay.
struct ViewMessage {
    const char* name;
    const char* messageClass;  // empty: no class at all
    bool kept;
};
constexpr ViewMessage kViewMessages[] = {
    {"categories", "IPM.Configuration.CategoryList", true},
    {"work-hours", "IPM.Configuration.WorkHours", true},
    {"lower-case", "ipm.configuration.lowercase", true},
    {"view", "IPM.ViewDescriptor", false},
    {"inner-word", "IPM.Note.IPM.Configuration.Copy", false},
    {"no-class", "", false},
};

class CalendarCheckTest : public testing::MailboxSuite<CalendarCheckTest> {
protected:
    void SetUp() override {
        MailboxSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        win32::SetRegistryFile(directory_.Path() + "/registry.reg");
        AddZone("Romance Standard Time", kParis, "(UTC+01:00) Paris");
        AddZone("Eastern Standard Time", kNewYork, "(UTC-05:00) Eastern Time");
        ASSERT_TRUE(win32::SetMachineTimeZone("Europe/Paris"));
    }
    void TearDown() override {
        (void)win32::SetMachineTimeZone("");
        win32::SetRegistryFile("");
    }

    static void AddZone(const std::string& name, const TIME_ZONE_INFORMATION& zone,
                        const std::string& display) {
        const std::string path = std::string(kTimeZonesKey) + "\\" + name;
        ASSERT_EQ(win32::test::SetRegistryValue(HKEY_LOCAL_MACHINE, path, "TZI", REG_BINARY, Tzi(zone)),
                  ERROR_SUCCESS);
        ASSERT_EQ(win32::test::SetRegistryValue(HKEY_LOCAL_MACHINE, path, "Std", REG_SZ, Text(name)),
                  ERROR_SUCCESS);
        ASSERT_EQ(win32::test::SetRegistryValue(HKEY_LOCAL_MACHINE, path, "Display", REG_SZ, Text(display)),
                  ERROR_SUCCESS);
    }
    static void SetHostOptions(DWORD first, DWORD registryDays, DWORD start, DWORD end) {
        for (const auto& [name, value] : {std::pair<const char*, DWORD>{"FirstDOW", first},
                                          {"WorkDay", registryDays},
                                          {"CalDefStart", start},
                                          {"CalDefEnd", end}}) {
            ASSERT_EQ(
                win32::test::SetRegistryValue(HKEY_CURRENT_USER, kOptionsKey, name, REG_DWORD, Dword(value)),
                ERROR_SUCCESS);
        }
    }
    // The server's options through the protocol client's own command.
    void SetServerOptions(int first, int days, int start, int end, const std::string& zone) {
        CImapStub stub(&context_, Settings());
        std::uint32_t a = 0, b = 0, c = 0;
        ASSERT_EQ(stub.Logon(u"alice", u"alicepw", &a, &b, &c), S_OK);
        CalendarOptions options;
        options.numbers[0] = first;
        options.numbers[1] = days;
        options.numbers[2] = start;
        options.numbers[3] = end;
        options.first = zone.empty() ? "\"\"" : zone;
        options.second = "set by the test";
        ASSERT_EQ(stub.SetCalendarOptions(options), S_OK);
        (void)stub.DoLogout();
    }
    std::string ServerOptionsText() {
        CImapStub stub(&context_, Settings());
        std::uint32_t a = 0, b = 0, c = 0;
        EXPECT_EQ(stub.Logon(u"alice", u"alicepw", &a, &b, &c), S_OK);
        CalendarOptions options;
        EXPECT_EQ(stub.GetCalendarOptions(&options), S_OK);
        (void)stub.DoLogout();
        return std::to_string(options.numbers[0]) + " " + std::to_string(options.numbers[1]) + " " +
               std::to_string(options.numbers[2]) + " " + std::to_string(options.numbers[3]);
    }
    // The server's two texts as it answers them: the reply line's list after its four numbers.
    std::string ServerTexts() {
        CImapStub stub(&context_, Settings());
        std::uint32_t a = 0, b = 0, c = 0;
        EXPECT_EQ(stub.Logon(u"alice", u"alicepw", &a, &b, &c), S_OK);
        EXPECT_EQ(stub.SendCommand(std::string(stub.NextTag(1)) + " VYNGETCALOPTIONS\r\n", false), S_OK);
        std::string reply;
        EXPECT_EQ(stub.ReceiveResponse(&reply, 4096), S_OK);
        (void)stub.DoLogout();
        const std::string line = reply.substr(0, reply.find("\r\n"));
        std::size_t at = line.find('(');
        for (int blank = 0; blank < 4 && at != std::string::npos; ++blank) {
            at = line.find(' ', at + 1);
        }
        const std::size_t close = line.rfind(')');
        return at == std::string::npos || close == std::string::npos || close <= at
                   ? std::string()
                   : line.substr(at + 1, close - at - 1);
    }
    ConnectionSettings Settings() { return TlsSettings(&context_, kAuthLogin); }

    // alice's Calendar (made when missing); its number.
    static ULONG CalendarFolderNumber() {
        const std::string answer = peer_->Control(
            R"({"op": "create_folder", "user": "alice", "path": "Calendar", "class": "EVENTS"})");
        EXPECT_NE(answer.find("\"ok\": true"), std::string::npos) << answer;
        const std::size_t at = answer.find("\"id\": ");
        return at == std::string::npos ? 0 : static_cast<ULONG>(std::stoul(answer.substr(at + 6)));
    }
    // Messages saved into the folder's associated contents as the client saves them.
    void SaveAssociated(ULONG folder, const std::vector<std::string>& mimes) {
        CImapStub stub(&context_, Settings());
        std::uint32_t a = 0, b = 0, c = 0;
        ASSERT_EQ(stub.Logon(u"alice", u"alicepw", &a, &b, &c), S_OK);
        StoreEntryId entry{};
        MakeFolderEntryId(kAlice, folder, reinterpret_cast<BYTE*>(&entry));
        entry.type |= kEntryIdAssociated;
        for (const std::string& mime : mimes) {
            ASSERT_EQ(stub.SaveMessage(entry, 0, static_cast<std::uint32_t>(mime.size()), 0, nullptr), S_OK);
            const std::string data = mime + "\r\n";
            ASSERT_EQ(stub.SendData(data.data(), static_cast<std::int32_t>(data.size())), S_OK);
            ASSERT_EQ(stub.ReceiveResponse(nullptr, 0), S_OK);
        }
        (void)stub.DoLogout();
    }
    static std::string ViewMessageId(const char* name) { return "<" + std::string(name) + "@calendar.test>"; }
    // The census of alice's Calendar, read from the server's database by its own script.
    static std::string CalendarCensus() {
        const auto census = testing::RunTool(
            SORVAN_PYTHON3, {SORVAN_CENSUS, peer_->Directory(), "--user", "alice", "--folder", "Calendar"});
        EXPECT_TRUE(census.Succeeded()) << census.err;
        return census.out;
    }

    int Check(int level, int answer, CalendarCheckReport* report, bool* keepEnabled = nullptr,
              bool* takeEnabled = nullptr) {
        restarts_ = 0;
        return RunCalendarOptionsCheck(
            Settings(), level, calendar_, [this] { ++restarts_; }, report,
            [&](OutlookCalendarOptions*, OutlookCalendarOptions*, bool outlookNotFound, bool serverNotFound) {
                const ConflictButtons buttons = ConflictButtonStates(outlookNotFound, serverNotFound);
                if (keepEnabled != nullptr) {
                    *keepEnabled = buttons.keepEnabled;
                }
                if (takeEnabled != nullptr) {
                    *takeEnabled = buttons.takeEnabled;
                }
                return answer;
            });
    }

    win32::test::TemporaryDirectory directory_;
    ProfileContext context_;
    CalendarFolder calendar_;
    int restarts_ = 0;
};

// A local store with a calendar folder holding the view messages, as cached mode keeps it.
class LocalCalendar {
public:
    explicit LocalCalendar(const std::string& path) {
        EXPECT_EQ(mapi::localstore::OpenLocalStore(path, {}, &store_), S_OK);
        if (store_ == nullptr) {
            return;
        }
        LPSPropValue subtree = nullptr;
        EXPECT_EQ(HrGetOneProp(store_, PR_IPM_SUBTREE_ENTRYID, &subtree), S_OK);
        ULONG type = 0;
        LPUNKNOWN top = nullptr;
        if (subtree != nullptr) {
            EXPECT_EQ(
                store_->OpenEntry(subtree->Value.bin.cb, reinterpret_cast<LPENTRYID>(subtree->Value.bin.lpb),
                                  &IID_IMAPIFolder, MAPI_MODIFY, &type, &top),
                S_OK);
        }
        MAPIFreeBuffer(subtree);
        if (top == nullptr) {
            return;
        }
        EXPECT_EQ(static_cast<LPMAPIFOLDER>(top)->CreateFolder(
                      FOLDER_GENERIC, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Calendar")), nullptr,
                      nullptr, MAPI_UNICODE, &folder_),
                  S_OK);
        top->Release();
    }
    ~LocalCalendar() {
        if (folder_ != nullptr) {
            folder_->Release();
        }
        if (store_ != nullptr) {
            store_->Release();
        }
    }
    LocalCalendar(const LocalCalendar&) = delete;
    LocalCalendar& operator=(const LocalCalendar&) = delete;

    IMAPIFolder* Folder() const { return folder_; }

    // A message of that class and subject (an associated one unless `normal`).
    void Save(const char* messageClass, const char* subject, bool normal = false) {
        LPMESSAGE message = nullptr;
        ASSERT_EQ(folder_->CreateMessage(nullptr, normal ? 0 : MAPI_ASSOCIATED, &message), S_OK);
        SPropValue values[2] = {};
        values[0].ulPropTag = PR_SUBJECT_A;
        values[0].Value.lpszA = const_cast<char*>(subject);
        values[1].ulPropTag = PR_MESSAGE_CLASS_A;
        values[1].Value.lpszA = const_cast<char*>(messageClass);
        const ULONG count = messageClass[0] != '\0' ? 2 : 1;
        EXPECT_EQ(message->SetProps(count, values, nullptr), S_OK);
        EXPECT_EQ(message->SaveChanges(0), S_OK);
        message->Release();
    }
    // The subjects of the contents (associated or not), sorted.
    std::vector<std::string> Subjects(bool associated) const {
        std::vector<std::string> subjects;
        LPMAPITABLE table = nullptr;
        EXPECT_EQ(folder_->GetContentsTable(associated ? MAPI_ASSOCIATED : 0, &table), S_OK);
        if (table == nullptr) {
            return subjects;
        }
        SizedSPropTagArray<1> columns = {1, {PR_SUBJECT_A}};
        LPSRowSet rows = nullptr;
        EXPECT_EQ(HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows), S_OK);
        for (ULONG i = 0; rows != nullptr && i < rows->cRows; ++i) {
            const SPropValue& value = rows->aRow[i].lpProps[0];
            subjects.push_back(value.ulPropTag == PR_SUBJECT_A ? value.Value.lpszA : "?");
        }
        FreeProws(rows);
        table->Release();
        std::sort(subjects.begin(), subjects.end());
        return subjects;
    }

private:
    LPMDB store_ = nullptr;
    LPMAPIFOLDER folder_ = nullptr;
};

TEST_F(CalendarCheckTest, EqualOptionsShowNoDialog) {
    SetHostOptions(1, 0x3E << 1, 480, 1020);
    SetServerOptions(1, 0x3E, 480, 1020, ZoneText(kParis));
    CalendarCheckReport report;
    EXPECT_EQ(Check(4, kChoiceNothing, &report), 0);
    EXPECT_FALSE(report.dialog);
    EXPECT_EQ(report.server.workDays, 0x3Eu);
}

TEST_F(CalendarCheckTest, KeepingTheHostsOptionsSendsThem) {
    SetHostOptions(0, 0x40 << 1, 540, 1080);  // the host: Sunday alone
    SetServerOptions(1, 0x3E, 480, 1020, ZoneText(kNewYork));
    CalendarCheckReport report;
    EXPECT_EQ(Check(4, kChoiceKeepOutlook, &report), 0);
    EXPECT_TRUE(report.dialog);
    EXPECT_TRUE(report.sent);
    // The server keeps its own order: the host's Sunday (0x40) is its 0x01.
    EXPECT_EQ(ServerOptionsText(), "0 1 540 1080");
    // Its texts: the host's zone as Base64 of the narrow record (Paris's rules), then the zone's
    // display name from the list, quoted.
    const std::string texts = ServerTexts();
    const std::size_t blank = texts.find(' ');
    TIME_ZONE_INFORMATION sent{};
    ASSERT_TRUE(DecodeTimeZoneText(texts.substr(0, blank), &sent)) << texts;
    EXPECT_TRUE(SameTimeZoneRules(sent, kParis));
    EXPECT_EQ(texts.substr(blank == std::string::npos ? texts.size() : blank + 1), "\"(UTC+01:00) Paris\"");
    CalendarCheckReport again;
    EXPECT_EQ(Check(4, kChoiceNothing, &again), 0);
    EXPECT_FALSE(again.dialog);
}

TEST_F(CalendarCheckTest, TakingTheServersOptionsWritesThemAndRestarts) {
    SetHostOptions(1, 0x3E << 1, 480, 1020);
    SetServerOptions(0, 0x01, 420, 960, ZoneText(kNewYork));  // the server: Monday alone in its order
    CalendarCheckReport report;
    EXPECT_EQ(Check(4, kChoiceTakeServer, &report), 0);
    EXPECT_EQ(report.written, 1);
    EXPECT_EQ(restarts_, 1);
    EXPECT_EQ(win32::test::RegistryValueText(HKEY_CURRENT_USER, kOptionsKey, "WorkDay"), "128");
    EXPECT_EQ(win32::test::RegistryValueText(HKEY_CURRENT_USER, kOptionsKey, "FirstDOW"), "0");
    EXPECT_EQ(win32::test::RegistryValueText(HKEY_CURRENT_USER, kOptionsKey, "CalDefStart"), "420");
    EXPECT_EQ(win32::test::RegistryValueText(HKEY_CURRENT_USER, kOptionsKey, "CalDefEnd"), "960");
    // The process's zone is the server's now, the machine's untouched.
    TIME_ZONE_INFORMATION now{};
    (void)GetTimeZoneInformation(&now);
    EXPECT_EQ(now.Bias + now.StandardBias, 300);
}

TEST_F(CalendarCheckTest, TakingTheServersOptionsClearsTheCalendarsViewsButTheConfiguration) {
    const ULONG folder = CalendarFolderNumber();
    ASSERT_NE(folder, 0u);
    std::vector<std::string> mimes;
    for (const ViewMessage& view : kViewMessages) {
        std::string mime = "Message-ID: " + ViewMessageId(view.name) + "\r\nSubject: " + view.name + "\r\n";
        if (view.messageClass[0] != '\0') {
            mime += "X-MAPI-Message-Class: " + std::string(view.messageClass) + "\r\n";
        }
        mimes.push_back(mime + "\r\n");
    }
    SaveAssociated(folder, mimes);
    ASSERT_NE(peer_
                  ->Control(R"({"op": "deliver", "user": "alice", "folder": "Calendar", "mime": )"
                            R"("Message-ID: <meeting@calendar.test>\r\nSubject: meeting\r\n\r\nx\r\n"})")
                  .find("\"ok\": true"),
              std::string::npos);
    win32::test::TemporaryDirectory local;
    LocalCalendar cached(local.Path() + "/local.db");
    ASSERT_NE(cached.Folder(), nullptr);
    for (const ViewMessage& view : kViewMessages) {
        cached.Save(view.messageClass, view.name);
    }
    cached.Save("IPM.Appointment", "meeting", true);

    SetHostOptions(1, 0x3E << 1, 480, 1020);
    SetServerOptions(1, 0x3E, 540, 1020, ZoneText(kParis));
    calendar_ = {kAlice, folder, cached.Folder()};
    CalendarCheckReport report;
    EXPECT_EQ(Check(4, kChoiceTakeServer, &report), 0);
    EXPECT_EQ(report.written, 1);
    EXPECT_EQ(report.serverViewsCleared, 3);
    EXPECT_EQ(report.localViewsCleared, 3);
    EXPECT_EQ(restarts_, 1);
    EXPECT_EQ(
        CalendarCheckOutcome(0, report),
        "took the server's options (written 1, views cleared 3 on the server, 3 locally, restart asked)");

    const std::string census = CalendarCensus();
    std::vector<std::string> keptLocally;
    for (const ViewMessage& view : kViewMessages) {
        SCOPED_TRACE(view.name);
        EXPECT_EQ(census.find(ViewMessageId(view.name)) != std::string::npos, view.kept) << census;
        if (view.kept) {
            keptLocally.push_back(view.name);
        }
    }
    EXPECT_NE(census.find("\"Calendar#associated\""), std::string::npos) << census;
    EXPECT_NE(census.find("<meeting@calendar.test>"), std::string::npos) << census;
    std::sort(keptLocally.begin(), keptLocally.end());
    EXPECT_EQ(cached.Subjects(true), keptLocally);
    EXPECT_EQ(cached.Subjects(false), std::vector<std::string>{"meeting"});

    // A second clearing finds nothing more to delete on either side.
    CImapStub stub(&context_, Settings());
    std::uint32_t a = 0, b = 0, c = 0;
    ASSERT_EQ(stub.Logon(u"alice", u"alicepw", &a, &b, &c), S_OK);
    EXPECT_EQ(ClearServerCalendarViews(&stub, kAlice, folder), 0);
    (void)stub.DoLogout();
    EXPECT_EQ(ClearLocalCalendarViews(cached.Folder()), 0);
}

TEST_F(CalendarCheckTest, UnlistedZonesDisableTheirAnswer) {
    SetHostOptions(1, 0x3E << 1, 480, 1020);
    const struct {
        const char* label;
        std::string serverZone;
        bool keepEnabled, takeEnabled;
    } cases[] = {
        {"the server's zone is not listed", ZoneText(kNowhere), true, false},
        {"the server has no zone", "", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SetServerOptions(1, 0x3E, 480, 1020, c.serverZone);
        CalendarCheckReport report;
        bool keep = false;
        bool take = true;
        EXPECT_EQ(Check(4, kChoiceNothing, &report, &keep, &take), 0);
        EXPECT_TRUE(report.dialog);
        EXPECT_TRUE(report.serverNotFound);
        EXPECT_EQ(keep, c.keepEnabled);
        EXPECT_EQ(take, c.takeEnabled);
        EXPECT_EQ(report.written, 0);
        EXPECT_FALSE(report.sent);
    }
}

TEST_F(CalendarCheckTest, WithoutTheHostsOptionsTheCheckDoesNotRun) {
    SetServerOptions(1, 0x3E, 480, 1020, ZoneText(kParis));
    for (const int level : {0, 5, 4}) {  // 4: the options' key is not there
        SCOPED_TRACE(level);
        CalendarCheckReport report;
        EXPECT_EQ(Check(level, kChoiceNothing, &report), -1);
        EXPECT_FALSE(report.dialog);
    }
}

}  // namespace
}  // namespace sorvan
