#include "mapi/filters/filter_list_model.h"

#include <gtest/gtest.h>

#include "lib/base/stream/string_stream.h"
#include "mapi/common/backend/fake_back_end.h"
#include "mapi/filters/filters_dlg.h"
#include "mapi/filters/link_editing.h"
#include "mapi/protocol/runtime/addin_services.h"
#include "mapi/protocol/session/imap_stub.h"
#include "platform/outlook/stand_in.h"

namespace sorvan {
namespace {

using namespace WMFilters;

// A filter with one subject test and a move into `folder`.
std::unique_ptr<Filter> MakeFilter(const char* name, std::int32_t id, bool enabled = true) {
    auto filter = std::make_unique<Filter>(id);
    filter->SetName(name);
    filter->SetEnabled(enabled);
    filter->SetMode(kModeAnyOf);
    EXPECT_EQ(
        filter->AddCondition(kFieldSubject, kDirectiveHeader, NotAndOperator(0, kOperatorContains), name), 0);
    EXPECT_EQ(filter->AddAction(kActionFileInto, "Inbox/Filed", false), 0);
    return filter;
}

// The server's script: an account line, the blacklist with the trash flag, a hidden anti-spam
// filter among the user's, and the vacation filter.
std::string ServerScript() {
    std::unique_ptr<FilterSet> set = FilterSet::Create("alice", "example.com");
    set->SetTrash(true);
    EXPECT_EQ(set->AddToBlacklist("spammer@example.net"), 0);
    for (auto [name, id, enabled] : {std::tuple{"Alpha", 4, true}, std::tuple{"WM_spam", 5, true},
                                     std::tuple{"Beta", 6, false}, std::tuple{"Gamma", 7, true}}) {
        std::unique_ptr<Filter> filter = MakeFilter(name, id, enabled);
        EXPECT_EQ(set->AddFilter(filter, false), 0);
    }
    auto vacation = std::make_unique<Filter>(8);
    vacation->SetName(kVacationName);
    EXPECT_EQ(vacation->AddVacationAction(7, "Away", "I am away."), 0);
    EXPECT_EQ(set->AddFilter(vacation, false), 0);
    StringStream text;
    EXPECT_EQ(set->Write(&text), 0);
    return std::string(text.Text());
}

HRESULT WriteScript(IStream* stream, const std::string& script) {
    ULONG written = 0;
    return stream->Write(script.data(), static_cast<ULONG>(script.size()), &written);
}

// A fake server holding one script: reads answer it, writes replace it.
struct FakeServer {
    FakeBackEnd* backEnd = FakeBackEnd::Create();
    std::string script = ServerScript();
    std::vector<std::string> saved;

    ~FakeServer() { backEnd->Release(); }

    void AnswerRead() {
        backEnd->ScriptGetRules([this](IStream* stream) { return WriteScript(stream, script); });
    }
    void AnswerWrite(HRESULT result = S_OK) {
        backEnd->ScriptSetRules([this, result](IStream* stream) {
            std::string text;
            char buffer[4096];
            ULONG read = 0;
            while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &read)) && read > 0) {
                text.append(buffer, read);
            }
            saved.push_back(text);
            if (SUCCEEDED(result)) {
                script = text;
            }
            return result;
        });
    }
    // Apply: the write, then the read of what was written.
    void AnswerApply() {
        AnswerWrite();
        backEnd->ScriptGetRules([this](IStream* stream) { return WriteScript(stream, script); });
    }
};

std::unique_ptr<FilterSet> Parse(const std::string& script) {
    StringStream text;
    EXPECT_EQ(text.Write(script.data(), static_cast<std::int32_t>(script.size())),
              static_cast<std::int32_t>(script.size()));
    EXPECT_EQ(text.Seek(0, 0), 0);
    return FilterSet::Load(&text);
}

// "name:enabled" of every filter of the set, in the set's order.
std::vector<std::string> Names(const FilterSet& set) {
    std::vector<std::string> names;
    for (std::int32_t i = 0; i < set.FilterCount(); ++i) {
        names.push_back(std::string(set.FilterAt(i)->GetName()) +
                        (set.FilterAt(i)->IsEnabled() ? ":1" : ":0"));
    }
    return names;
}

std::vector<std::string> RowNames(const FilterListModel& model) {
    std::vector<std::string> names;
    for (const FilterListModel::Row& row : model.Rows()) {
        names.push_back(row.name + (row.enabled ? ":1" : ":0"));
    }
    return names;
}

TEST(FilterListModel, LoadListsWhatTheDialogShows) {
    FakeServer server;
    server.AnswerRead();
    FilterListModel model;
    ASSERT_EQ(model.Load(server.backEnd), 0);
    EXPECT_EQ(RowNames(model),
              (std::vector<std::string>{"Vacation reply:1", "Alpha:1", "Beta:0", "Gamma:1"}));
    EXPECT_EQ(model.HiddenCount(), 1);
    EXPECT_TRUE(model.HasVacationFilter());
    EXPECT_FALSE(model.Modified());
}

// Each edit, then Apply: the script the server receives.
TEST(FilterListModel, EditsThenApply) {
    struct Case {
        const char* name;
        std::function<void(FilterListModel&)> edit;
        std::vector<std::string> saved;  // the filters of the saved script, in its order
    };
    const Case cases[] = {
        {"nothing",
         [](FilterListModel&) {},
         {"ASYNC_WM_VACATION:1", "WM_spam:1", "Alpha:1", "Beta:0", "Gamma:1"}},
        {"toggle",
         [](FilterListModel& m) {
             ASSERT_TRUE(m.SetEnabled(2, true));
             ASSERT_TRUE(m.SetEnabled(1, false));
         },
         {"ASYNC_WM_VACATION:1", "WM_spam:1", "Alpha:0", "Beta:1", "Gamma:1"}},
        {"move down",
         [](FilterListModel& m) { ASSERT_TRUE(m.Move(1, +1)); },
         {"ASYNC_WM_VACATION:1", "WM_spam:1", "Beta:0", "Alpha:1", "Gamma:1"}},
        {"move up",
         [](FilterListModel& m) { ASSERT_TRUE(m.Move(3, -1)); },
         {"ASYNC_WM_VACATION:1", "WM_spam:1", "Alpha:1", "Gamma:1", "Beta:0"}},
        {"delete",
         [](FilterListModel& m) { ASSERT_TRUE(m.Delete(2)); },
         {"ASYNC_WM_VACATION:1", "WM_spam:1", "Alpha:1", "Gamma:1"}},
        {"delete then toggle the next",
         [](FilterListModel& m) {
             ASSERT_TRUE(m.Delete(1));
             ASSERT_TRUE(m.SetEnabled(1, true));
         },
         {"ASYNC_WM_VACATION:1", "WM_spam:1", "Beta:1", "Gamma:1"}},
        {"impossible moves",
         [](FilterListModel& m) {
             EXPECT_FALSE(m.Move(0, -1));
             EXPECT_FALSE(m.Move(3, +1));
             EXPECT_FALSE(m.Move(7, -1));
         },
         {"ASYNC_WM_VACATION:1", "WM_spam:1", "Alpha:1", "Beta:0", "Gamma:1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        server.AnswerRead();
        FilterListModel model;
        ASSERT_EQ(model.Load(server.backEnd), 0);
        c.edit(model);
        server.AnswerApply();
        ASSERT_EQ(model.Apply(server.backEnd), 0u);
        EXPECT_FALSE(model.Modified());
        ASSERT_EQ(server.saved.size(), 1u);
        const std::unique_ptr<FilterSet> saved = Parse(server.saved[0]);
        ASSERT_NE(saved, nullptr);
        // The writer puts the special filters where their ranks say; the others in row order.
        std::vector<std::string> names = Names(*saved);
        EXPECT_EQ(names, c.saved);
        // What the dialog has no control for survives the save.
        EXPECT_TRUE(saved->GetTrash());
        ASSERT_EQ(saved->BlacklistCount(), 1);
        EXPECT_STREQ(saved->BlacklistAddress(0), "spammer@example.net");
        EXPECT_NE(server.saved[0].find("##SORVAN WMFILTERS FILE FOR: alice@example.com\r\n"),
                  std::string::npos);
        // The list read back after the save shows the same rows.
        EXPECT_EQ(model.Rows().size(), c.saved.size() - 1);
    }
}

// An edit that renames a filter to a hidden name takes its row away, and every later row still
// reaches its own filter.
TEST(FilterListModel, HiddenRenameShiftsNothing) {
    FakeServer server;
    server.AnswerRead();
    FilterListModel model;
    ASSERT_EQ(model.Load(server.backEnd), 0);
    std::unique_ptr<Filter> renamed = MakeFilter("WM_x", model.CopyAt(1)->GetId());
    ASSERT_TRUE(model.Replace(1, std::move(renamed)));
    EXPECT_EQ(RowNames(model), (std::vector<std::string>{"Vacation reply:1", "Beta:0", "Gamma:1"}));
    EXPECT_STREQ(model.CopyAt(1)->GetName(), "Beta");
    ASSERT_TRUE(model.SetEnabled(1, true));  // Beta, not the renamed filter
    ASSERT_TRUE(model.Delete(2));            // Gamma
    server.AnswerApply();
    ASSERT_EQ(model.Apply(server.backEnd), 0u);
    const std::unique_ptr<FilterSet> saved = Parse(server.saved.at(0));
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(Names(*saved),
              (std::vector<std::string>{"ASYNC_WM_VACATION:1", "WM_spam:1", "WM_x:1", "Beta:1"}));
}

// Filters the reader kept as text go back before the filter that followed them, across saves and
// moves: one refused for an earlier filter's id never comes to stand before that filter (it
// would take its place at the next reading).
TEST(FilterListModel, KeptAsTextStayBeforeTheirFollower) {
    FakeServer server;
    // Alpha, then a copy of Alpha's id (kept as text), then Beta and Gamma; WM_spam hidden.
    const std::string script = server.script;
    const std::size_t beta = script.find("##Filter id=6");
    ASSERT_NE(beta, std::string::npos);
    const std::string kept = "##Filter id=4 name=\"Twin\" enabled=1\r\ndiscard;\r\n";
    server.script = script.substr(0, beta) + kept + script.substr(beta);
    server.AnswerRead();
    FilterListModel model;
    ASSERT_EQ(model.Load(server.backEnd), 0);
    ASSERT_EQ(model.KeptAsTextNames(), std::vector<std::string>{"Twin"});
    for (const int move : {3, 2}) {
        SCOPED_TRACE(move);
        ASSERT_TRUE(model.Move(move, -1));  // Gamma over Beta, then over Alpha
        server.saved.clear();
        server.AnswerApply();
        ASSERT_EQ(model.Apply(server.backEnd), 0u);
        ASSERT_EQ(server.saved.size(), 1u);
        const std::string& text = server.saved[0];
        const std::size_t at = text.find(kept);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_LT(text.find("name=\"Alpha\""), at) << text;
        EXPECT_EQ(text.find("##Filter", at + 1), text.find("##Filter id=6 name=\"Beta\"")) << text;
        EXPECT_EQ(model.KeptAsTextNames(), std::vector<std::string>{"Twin"});
        EXPECT_NE(model.FindRow("Alpha"), -1);
    }
}

TEST(FilterListModel, KeptFilterNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"##Filter id=7 name=\"A \\\"b\\\"\" enabled=1\r\ndiscard;\r\n", "A \"b\""},
        {"##Filter id=7 name=\"\" enabled=1\r\n", ""},
        {"##Filter id=7 enabled=1\r\nname=\"later\"\r\n", "##Filter id=7 enabled=1"},
        {"##Filter id=7 name=\"never closed\r\n\"", "##Filter id=7 name=\"never closed"},
        {"##Filter id=7 name=\"x\\", "##Filter id=7 name=\"x\\"},
        {"", ""},
    };
    for (const auto& [text, name] : cases) {
        EXPECT_EQ(KeptFilterName(text), name) << text;
    }
}

TEST(FilterListModel, Failures) {
    {
        SCOPED_TRACE("the script cannot be read");
        FakeServer server;
        server.backEnd->ScriptResult(BackEndOp::kGetRules, E_FAIL);
        FilterListModel model;
        EXPECT_EQ(model.Load(server.backEnd), kTextFiltersReadFailed);
        EXPECT_TRUE(model.Rows().empty());
        EXPECT_EQ(model.Apply(server.backEnd), kTextFiltersSaveFailed);  // no set to save
    }
    {
        SCOPED_TRACE("the script does not parse");
        FakeServer server;
        server.script = "this is not a filter script {";
        server.AnswerRead();
        FilterListModel model;
        EXPECT_EQ(model.Load(server.backEnd), kTextFiltersReadFailed);
    }
    {
        SCOPED_TRACE("no server");
        FilterListModel model;
        EXPECT_EQ(model.Load(nullptr), -1);
        EXPECT_EQ(model.Apply(nullptr), kTextFiltersSaveFailed);
    }
    {
        SCOPED_TRACE("the server refuses the save: the edits stay");
        FakeServer server;
        server.AnswerRead();
        FilterListModel model;
        ASSERT_EQ(model.Load(server.backEnd), 0);
        ASSERT_TRUE(model.Delete(1));
        server.AnswerWrite(E_FAIL);
        EXPECT_EQ(model.Apply(server.backEnd), kTextFiltersSaveFailed);
        EXPECT_TRUE(model.Modified());
        EXPECT_EQ(RowNames(model), (std::vector<std::string>{"Vacation reply:1", "Beta:0", "Gamma:1"}));
        // A later save still leaves the deleted filter out.
        server.AnswerApply();
        ASSERT_EQ(model.Apply(server.backEnd), 0u);
        EXPECT_EQ(server.saved.back().find("Alpha"), std::string::npos);
    }
    {
        SCOPED_TRACE("two filters of one name");
        FakeServer server;
        server.AnswerRead();
        FilterListModel model;
        ASSERT_EQ(model.Load(server.backEnd), 0);
        ASSERT_TRUE(model.Replace(2, MakeFilter("Alpha", model.CopyAt(2)->GetId())));
        EXPECT_EQ(model.Apply(server.backEnd), kTextFiltersSaveFailed);
        EXPECT_TRUE(server.saved.empty());
    }
}

TEST(FilterListModel, RunBalloons) {
    struct Case {
        const char* name;
        FilterProgress progress;
        std::string text;
        int icon;
    };
    const Case cases[] = {
        {"starting",
         {"starting", u"/Inbox", 0, 0, 0, 0},
         "The filter run is starting.",
         kBalloonIconInformation},
        {"finished",
         {"finished", u"/Inbox", 3, 10, 2, 1},
         "finished: 100% of 10 messages done (2 moved, 1 deleted) in /Inbox.",
         kBalloonIconInformation},
        {"running",
         {"running", u"/Inbox", 5, 10, 1, 0},
         "running: 50% of 10 messages done (1 moved, 0 deleted) in /Inbox.",
         kBalloonIconInformation},
        {"no total",
         {"running", u"/Inbox", 0, 0, 0, 0},
         "running: 0% of 0 messages done (0 moved, 0 deleted) in /Inbox.",
         kBalloonIconInformation},
        {"another folder",
         {"running", u"/Other", 1, 4, 0, 0},
         "25% of 4 messages done (0 moved, 0 deleted); the server reports the folder /Other.",
         kBalloonIconWarning},
        // count x 100 above 32 bits.
        {"many messages",
         {"running", u"/Inbox", 50000000, 100000000, 0, 0},
         "running: 50% of 100000000 messages done (0 moved, 0 deleted) in /Inbox.",
         kBalloonIconInformation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunBalloon balloon = RunFilterBalloon("Alpha", u"/Inbox", c.progress);
        EXPECT_EQ(balloon.title, "Filter \"Alpha\"");
        EXPECT_EQ(balloon.text, c.text);
        EXPECT_EQ(balloon.icon, c.icon);
    }
}

TEST(FilterListModel, RunNow) {
    FakeBackEnd* backEnd = FakeBackEnd::Create();
    std::u16string askedFolder;
    std::int32_t askedId = 0;
    backEnd->ScriptRunFilter([&](const char16_t* folder, std::int32_t id, FilterProgress* progress) {
        askedFolder = folder;
        askedId = id;
        *progress = {"finished", u"/Inbox", 1, 1, 1, 0};
        return S_OK;
    });
    RunOutcome outcome = RunFilterNow(backEnd, 4, "Alpha", u"/Inbox");
    ASSERT_TRUE(outcome.balloon.has_value());
    EXPECT_EQ(outcome.message, 0u);
    EXPECT_EQ(askedFolder, u"/Inbox");
    EXPECT_EQ(askedId, 4);
    // A reply the client cannot read: the refusal's message, no balloon of an empty record.
    backEnd->ScriptResult(BackEndOp::kRunFilter, S_FALSE);
    outcome = RunFilterNow(backEnd, 4, "Alpha", u"/Inbox");
    EXPECT_FALSE(outcome.balloon.has_value());
    EXPECT_EQ(outcome.message, kTextFiltersRunRefused);
    backEnd->ScriptResult(BackEndOp::kRunFilter, E_FAIL);
    EXPECT_EQ(RunFilterNow(backEnd, 4, "Alpha", u"/Inbox").message, kTextFiltersRunRefused);
    EXPECT_EQ(RunFilterNow(nullptr, 4, "Alpha", u"/Inbox").message, kTextFiltersNoConnection);
    backEnd->Release();
}

TEST(FilterListModel, DisplayNames) {
    EXPECT_EQ(FilterDisplayName("asynC_wm_Vacation"), "Vacation reply");
    EXPECT_EQ(FilterDisplayName("Work"), "Work");
    EXPECT_EQ(FilterDisplayName(""), std::nullopt);
    EXPECT_EQ(FilterDisplayName(nullptr), std::nullopt);
}

// The folder picked for Run now, as a path from the mailbox root: the host's store part dropped,
// backslashes made "/"; a cancelled or failing picker, or no host, gives nothing.
TEST(FiltersDialog, PickFolderPath) {
    outlook::StandIn host(outlook::StandInOptions{});
    struct Case {
        std::optional<std::u16string> picked;
        std::string failing;
        std::u16string path;
    };
    const Case cases[] = {
        {u"\\\\Sorvan\\Inbox", "", u"/Inbox"},
        {u"\\\\Sorvan\\Projects\\Alpha", "", u"/Projects/Alpha"},
        {u"\\\\Another store\\Team\\Notes", "", u"/Team/Notes"},
        {std::nullopt, "", u""},  // cancelled
        {u"\\\\Sorvan\\Inbox", "NameSpace.PickFolder", u""},
        {u"\\\\Sorvan\\Inbox", "Folder.FolderPath", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing + " " + std::to_string(c.path.size()));
        host.AnswerFolderPicker(c.picked ? std::optional(outlook::StandInPickedFolder{u"", *c.picked})
                                         : std::nullopt);
        if (!c.failing.empty()) {
            host.FailCall(c.failing, E_FAIL);
        }
        EXPECT_EQ(PickFolderPath(host.Application(), nullptr), c.path);
        if (!c.failing.empty()) {
            host.FailCall(c.failing, S_OK);
        }
    }
    EXPECT_EQ(PickFolderPath(nullptr, nullptr), u"");
}

// Which test or action a description link edits: the heading row none, a test by its row, an
// action by every digit of its id (action 10 is not action 1).
TEST(DescriptionLinks, Targets) {
    using Kind = DescriptionLinkTarget::Kind;
    struct Case {
        int row;
        std::u16string id;
        Kind kind;
        std::int32_t index;
    };
    const Case cases[] = {
        {0, u"2", Kind::kNone, 0},
        {1, u"2", Kind::kTest, 0},
        {3, u"3", Kind::kTest, 2},
        {2, u"1", Kind::kTest, 1},
        {5, u"4", Kind::kAction, 0},
        {5, u"41", Kind::kAction, 1},
        {5, u"410", Kind::kAction, 10},
        {5, u"5123", Kind::kAction, 123},
        {5, u"4x", Kind::kNone, 0},
        {5, u"41x", Kind::kNone, 0},
        {5, u"6", Kind::kNone, 0},
        {5, u"", Kind::kNone, 0},
        {5, u"4123456789", Kind::kAction, 123456789},
        {5, u"41234567890", Kind::kNone, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.row) + " " + std::string(c.id.begin(), c.id.end()));
        const DescriptionLinkTarget target = ReadDescriptionLink(c.row, c.id);
        EXPECT_EQ(target.kind, c.kind);
        if (c.kind != Kind::kNone) {
            EXPECT_EQ(target.index, c.index);
        }
    }
}

// A move's folder link opens the host's folder picker: the picked path becomes the action's
// target; a cancelled picker changes nothing but the click is taken, as is one on an action
// without parameters; the heading and an action that is not there edit nothing.
TEST(DescriptionLinks, FolderPickedForAMove) {
    outlook::StandIn host(outlook::StandInOptions{});
    Filter filter(9);
    filter.SetName("Many");
    for (int i = 0; i < 11; ++i) {
        ASSERT_EQ(filter.AddAction(i == 3 ? kActionTrash : kActionFileInto, ("F" + std::to_string(i)).c_str(),
                                   false),
                  0);
    }
    const LinkEditorContext context{host.Application(), nullptr};
    const auto target = [&](int i) { return std::string(filter.ActionAt(i)->GetTarget()); };
    host.AnswerFolderPicker(outlook::StandInPickedFolder{u"", u"\\\\Sorvan\\Projects\\Alpha"});
    EXPECT_TRUE(EditDescriptionLink(12, LinkBox{{}, u"F10", u"410"}, &filter, context));
    EXPECT_EQ(target(10), "/Projects/Alpha");
    EXPECT_EQ(target(1), "F1");
    host.AnswerFolderPicker(std::nullopt);
    EXPECT_TRUE(EditDescriptionLink(3, LinkBox{{}, u"F1", u"41"}, &filter, context));
    EXPECT_EQ(target(1), "F1");
    host.AnswerFolderPicker(outlook::StandInPickedFolder{u"", u"\\\\Sorvan\\Elsewhere"});
    EXPECT_TRUE(
        EditDescriptionLink(3, LinkBox{{}, u"", u"43"}, &filter, context));  // the trash: nothing to edit
    EXPECT_FALSE(EditDescriptionLink(3, LinkBox{{}, u"", u"411"}, &filter, context));  // no action 11
    EXPECT_FALSE(EditDescriptionLink(0, LinkBox{{}, u"", u"41"}, &filter, context));   // the heading
    EXPECT_FALSE(EditDescriptionLink(3, LinkBox{{}, u"", u"41"}, nullptr, context));
    EXPECT_TRUE(EditDescriptionLink(3, LinkBox{{}, u"", u"5"}, &filter, context));
    EXPECT_EQ(target(0), "/Elsewhere");
}

}  // namespace
}  // namespace sorvan
