// The ribbon's document as libxml2 reads it (labels holding markup, the placeholders' order, the
// title by level, the account label), GetCustomUI through the host stand-in, the visibility
// answers by connection and flags, GetImage's table; the new-filter command's preconditions over
// the host's selection; the command bars of the hosts without a ribbon (the popup's buttons by the
// connection, the folder menu's items and its protection, the clicks); the tray's resynchronise,
// about and left-click commands over a profile context with a recording synchroniser.
#include "mapi/addin/ribbon.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/jobs/cron.h"
#include "lib/filters/expression.h"
#include "lib/filters/filter.h"
#include "lib/filters/filter_names.h"
#include "mapi/addin/addin_connect.h"
#include "mapi/addin/addin_resources.h"
#include "mapi/addin/addin_test_support.h"
#include "mapi/addin/outlook_hook.h"
#include "mapi/addin/sorvan_tray_icon.h"
#include "mapi/filters/filters_dlg.h"
#include "mapi/managepermissions/manage_user_permissions.h"
#include "mapi/managepermissions/subscribe_dlg.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/testing/recording_sync.h"
#include "mapi/runtime/about_dialog.h"
#include "mapi/runtime/branding.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/outlook/stand_in.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/message_box.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/registry.h"
#include "platform/win32/resource.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/testing/temp_directory.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using mapi::host::CSupport;
using mapi::host::MapiHost;
using mapi::host::SupportKind;

// Each element's id (or idMso) with its attributes, in document order; empty when libxml2 refuses
// the text.
struct Control {
    std::string element;
    std::string id;
    std::map<std::string, std::string> attributes;
};
// Walks the tree with an explicit stack instead of recursion and lists the elements parent first,
// in document order. The flag is separate from the list so that a refused text can be told apart
// by the caller without looking at the controls.
std::vector<Control> ParseControls(const std::u16string& xml, bool* wellFormed) {
    const std::string bytes = win32::Utf16ToUtf8(xml);
    std::vector<Control> controls;
    xmlDocPtr document = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "ribbon.xml", nullptr,
                                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    *wellFormed = document != nullptr;
    // Without a document there is nothing to walk or to free.
    if (document == nullptr) {
        return controls;
    }
    std::vector<xmlNodePtr> pending{xmlDocGetRootElement(document)};
    while (!pending.empty()) {
        xmlNodePtr node = pending.back();
        pending.pop_back();
        // The line breaks and indentation between the elements arrive as text nodes; they carry no
        // attributes and are passed over.
        if (node->type != XML_ELEMENT_NODE) {
            continue;
        }
        Control control;
        control.element = reinterpret_cast<const char*>(node->name);
        for (xmlAttrPtr attribute = node->properties; attribute != nullptr; attribute = attribute->next) {
            // libxml2 returns a newly allocated string with the entities already decoded, so the
            // tests can compare labels with plain text. It is copied into the map and then has to
            // be freed with xmlFree.
            xmlChar* value = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(attribute));
            control.attributes[reinterpret_cast<const char*>(attribute->name)] =
                value != nullptr ? reinterpret_cast<const char*>(value) : "";
            xmlFree(value);
        }
        // The host's own menus and galleries carry idMso instead of id. An element with neither,
        // such as the one around the tabs, ends up with an empty id.
        control.id =
            control.attributes.count("id") != 0 ? control.attributes["id"] : control.attributes["idMso"];
        controls.push_back(std::move(control));
        std::vector<xmlNodePtr> children;
        for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
            children.push_back(child);
        }
        // Pushed in reverse because the stack is read from its end: for children A and B, B goes
        // in first, A is taken next, and the children of A come before B.
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    // The controls hold copies by now, so none of them points into the freed tree.
    xmlFreeDoc(document);
    return controls;
}

// Leaves out elements without a label. The tests read the result with operator[], so an id that is
// absent from the document shows up as an empty label and fails the comparison. Where two controls
// shared an id, the later one would win.
std::map<std::string, std::string> LabelsById(const std::vector<Control>& controls) {
    std::map<std::string, std::string> labels;
    for (const Control& control : controls) {
        if (const auto label = control.attributes.find("label"); label != control.attributes.end()) {
            labels[control.id] = label->second;
        }
    }
    return labels;
}

// Puts a store wrapper over an in-memory server store and a profile context that the tests change
// while the add-in is running. Message boxes, the registry and the job scheduler are all replaced
// by ones that belong to the test.
class RibbonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before anything else is built, so that later registry access goes to a file in the
        // temporary directory.
        win32::SetRegistryFile(directory_ / "registry.reg");
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        // Loaded as a data file: the texts and icons are read from it, and none of its code runs.
        branding_ = LoadLibraryExW(win32::Utf8ToUtf16(SORVAN_BRANDING_FILE).c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(branding_, nullptr);
        ASSERT_TRUE(LoadBrandingTexts(branding_));
        SetBrandingLibrary(branding_);
        support_ =
            host_->NewSupport(SupportKind::kStore, "demo", pbGlobalProfileSectionGuid, MAPI_STORE_PROVIDER);
        // The fixture keeps its own reference to this store until TearDown, so a test can detach
        // it and attach it again to drop and restore the connection.
        server_ = mapi::test::MemoryStore::Create();
        context_.AttachStore(ProfileContext::kStoreSideServerStore, server_);
        settings_.context = &context_;
        settings_.host = u"imap.example";
        settings_.user = u"ann";
        wrapper_ = CMsgStoreWrapper::Create(nullptr, support_, nullptr, settings_, false);
        ASSERT_NE(wrapper_, nullptr);
        // Records each box in place of showing it. The low four bits of the type select the
        // buttons: a box with OK and Cancel gets the answer in boxAnswer_, others get IDOK at
        // once.
        previousBoxes_ = ui::SetMessageBoxPolicy([this](const ui::MessageBoxRequest& box) {
            boxes_.push_back(box);
            return (box.type & 0xF) == MB_OKCANCEL ? boxAnswer_ : IDOK;
        });
        // The add-in's job goes to a cron of the test's, whose clock never reaches it.
        cron_.SetClock([] { return std::int64_t{1700000000000}; });
        cron_.Start(1);
        CConnect::SetCron(&cron_);
    }
    void TearDown() override {
        // Undoes SetUp from its end. The add-in must lose its pointer to the scheduler before the
        // scheduler stops.
        CConnect::SetCron(nullptr);
        cron_.Stop();
        ui::SetMessageBoxPolicy(previousBoxes_);
        // TearDown also runs after a fatal assertion in SetUp, when the wrapper may not have been
        // made yet.
        if (wrapper_ != nullptr) {
            wrapper_->Release();
        }
        // Both stores are detached before the fixture gives up its reference, so that the context
        // does not go on naming a released store.
        context_.AttachStore(ProfileContext::kStoreSideServerStore, nullptr);
        context_.AttachStore(ProfileContext::kOfflineStore, nullptr);
        if (server_ != nullptr) {
            server_->Release();
        }
        support_->Release();
        // The library stops being the current one, and its texts are freed, before it is unloaded.
        SetBrandingLibrary(nullptr);
        FreeBrandingTexts();
        if (branding_ != nullptr) {
            FreeLibrary(branding_);
        }
        win32::SetRegistryFile("");
    }

    CConnect* MakeAddin() { return test::MakeAddinObject(); }
    // The version decides which interface the add-in builds: the default one leads to a ribbon,
    // while the command bar test passes 12.0.6.
    outlook::StandInOptions Options(const char16_t* version = u"16.0.0.0") {
        outlook::StandInOptions options;
        options.version = version;
        options.store = wrapper_;
        return options;
    }

    win32::test::TemporaryDirectory directory_;
    HMODULE branding_ = nullptr;
    std::unique_ptr<MapiHost> host_ = std::make_unique<MapiHost>();
    CSupport* support_ = nullptr;
    IMsgStore* server_ = nullptr;
    ProfileContext context_;
    ConnectionSettings settings_;
    CMsgStoreWrapper* wrapper_ = nullptr;
    ui::MessageBoxPolicy previousBoxes_;
    std::vector<ui::MessageBoxRequest> boxes_;
    // Used for boxes that offer both OK and Cancel; a test changes it before the command whose
    // question it should answer.
    int boxAnswer_ = IDOK;
    // Declared last and therefore destroyed first, while the members above it still exist.
    Cron cron_{5};
};

TEST_F(RibbonTest, TheDocumentStaysWellFormedWithMarkupInItsLabelsAndPlaceholdersAreReplacedInOrder) {
    const std::map<std::uint32_t, std::u16string> texts = {
        {32783, u"Mail & <Rules> \"quoted\" 'single'"},
        {32784, u"CLOSE_USERS_FLD_BTN"},  // a later placeholder: replaced again by its own rule
        {32793, u"MESSAGES_TAB"},         // an earlier one: it stays as written
        {32790, u"Account"},
        {32834, u"Account (read only)"},
        {15016, u"Close & leave"},
        {32945,
         u"New\x01"
         u"filter"},
        {15011, u"%s & more"},
    };
    // An id without a text of its own answers with T and its number, so a label such as T32786
    // shows which id was asked for.
    const RibbonTextSource source = [&](std::uint32_t id) {
        const auto found = texts.find(id);
        return found != texts.end() ? found->second : u"T" + win32::Utf8ToUtf16(std::to_string(id));
    };
    struct Case {
        int level;
        bool noEdit;
        const char* title;
        const char* account;
    };
    // Levels 4 and 3 cover the upper-cased title and level 2 the one left as it is. The read-only
    // account label is tried once, at level 3.
    for (const Case& c : {Case{4, false, "SORVAN CONNECTOR", "Account"},
                          Case{3, true, "SORVAN CONNECTOR", "Account (read only)"},
                          Case{2, false, "Sorvan Connector", "Account"}}) {
        SCOPED_TRACE(c.level);
        std::u16string xml;
        ASSERT_TRUE(LoadRibbonXml(AddinModule(), c.level, c.noEdit, source, &xml));
        bool wellFormed = false;
        const std::vector<Control> controls = ParseControls(xml, &wellFormed);
        ASSERT_TRUE(wellFormed) << win32::Utf16ToUtf8(xml);
        std::map<std::string, std::string> labels = LabelsById(controls);
        EXPECT_EQ(labels["SorvanMailServer"], c.title);
        EXPECT_EQ(labels["SorvanGroup"], "Mail & <Rules> \"quoted\" 'single'");
        // Two rules act here: the button's own rule writes the name CLOSE_USERS_FLD_BTN, and the
        // later rule for that name turns it into the text of 15016.
        EXPECT_EQ(labels["ServerSideRules"], "Close & leave");
        // The rule for MESSAGES_TAB has run by the time the about label is put in, so the name
        // stays in the finished document.
        EXPECT_EQ(labels["AboutSorvan"], "MESSAGES_TAB");
        EXPECT_EQ(labels["EditAccountInformation"], c.account);
        EXPECT_EQ(labels["SorvanContextMenuCloseUsers"], "Close & leave");
        EXPECT_EQ(labels["SorvanMContextMenuNewFilter"], "New filter") << "a control character XML refuses";
        // The product name fills the %s and keeps its case at all three levels, unlike the tab's
        // title.
        EXPECT_EQ(labels["SorvanContextMenuProperties"], "Sorvan Connector & more");
        EXPECT_EQ(labels["OpenOtherUsersFolder"], "T32786");
        EXPECT_EQ(labels["SorvanGroup3"], "T32792");
        int hiddenGalleries = 0;
        for (const Control& control : controls) {
            hiddenGalleries += control.element == "gallery" && control.id == "AlwaysMoveToFolder" &&
                                       control.attributes.at("visible") == "false"
                                   ? 1
                                   : 0;
        }
        // One gallery in each of the five menus for mail items, multiple items, group headers,
        // flagged mail and contacts. The folder menu has none.
        EXPECT_EQ(hiddenGalleries, 5);
    }
    // The same labels put in as they stand (no escaping) break the document: what the host refused.
    bool rawWellFormed = true;
    (void)ParseControls(u"<a label=\"" + texts.at(32783) + u"\"/>", &rawWellFormed);
    // The bare ampersand and the < are both forbidden in an attribute value, and the first double
    // quote would end it early.
    EXPECT_FALSE(rawWellFormed);
}

TEST_F(RibbonTest, TheDocumentGoesToTheConnectedAddinsExplorerOnly) {
    outlook::StandIn host(Options());
    CConnect* addin = MakeAddin();
    ASSERT_NE(addin, nullptr);
    ASSERT_EQ(addin->OnConnection(host.Application(), 0, nullptr, nullptr), S_OK);
    BSTR xml = nullptr;
    ASSERT_EQ(addin->GetCustomUI(const_cast<BSTR>(u"Microsoft.Outlook.Explorer"), &xml), S_OK);
    ASSERT_NE(xml, nullptr);
    bool wellFormed = false;
    std::map<std::string, std::string> labels = LabelsById(ParseControls(xml, &wellFormed));
    // The caller owns the returned string. It can be freed here because the parsed labels are
    // copies.
    SysFreeString(xml);
    EXPECT_TRUE(wellFormed);
    EXPECT_EQ(labels["SorvanMailServer"], "SORVAN CONNECTOR");
    EXPECT_EQ(labels["EditAccountInformation"], "Account Information");
    EXPECT_EQ(labels["ChangePassword"], "Change Password");
    EXPECT_EQ(labels["SorvanContextMenuProperties"], "Sorvan Connector Properties");
    // Another window, the right name in the wrong case, and an empty name: each is answered with
    // S_OK but without a document.
    for (const char16_t* other : {u"Microsoft.Outlook.Mail.Read", u"microsoft.outlook.explorer", u""}) {
        // A marker that is compared and never followed. It would show a write of null as well as a
        // write of a string, which starting from null could not.
        BSTR untouched = reinterpret_cast<BSTR>(0x1);
        EXPECT_EQ(addin->GetCustomUI(const_cast<BSTR>(other), &untouched), S_OK);
        EXPECT_EQ(untouched, reinterpret_cast<BSTR>(0x1)) << "the out value is left alone";
    }
    EXPECT_EQ(addin->GetCustomUI(const_cast<BSTR>(u"Microsoft.Outlook.Explorer"), nullptr), E_POINTER);
    // Disconnecting ends the supply of documents, yet the object itself lives on until Release, so
    // it can still be called.
    ASSERT_EQ(addin->OnDisconnection(0, nullptr), S_OK);
    xml = nullptr;
    EXPECT_EQ(addin->GetCustomUI(const_cast<BSTR>(u"Microsoft.Outlook.Explorer"), &xml), S_OK);
    EXPECT_EQ(xml, nullptr) << "no document without a connection";
    addin->Release();
}

TEST_F(RibbonTest, VisibilityFollowsTheConnectionAndTheProfilesFlagsAtEachCall) {
    outlook::StandIn host(Options());
    CConnect* addin = MakeAddin();
    ASSERT_NE(addin, nullptr);
    ASSERT_EQ(addin->OnConnection(host.Application(), 0, nullptr, nullptr), S_OK);
    // The object that receives the host's callbacks. The cast goes through one named interface to
    // reach an IUnknown.
    IUnknown* object = static_cast<outlook::_IDTExtensibility2*>(addin);
    struct Case {
        bool connected, macl, allowChange;
        bool
            expected[4];  // GetIsConnected, GetIsMACLEnabled, GetIsAllowedToChangePassword, folder properties
    };
    const Case cases[] = {
        {true, true, true, {true, true, true, true}},
        {true, false, true, {true, false, true, false}},    // online without MACLSupport
        {true, true, false, {true, true, false, true}},     // the account may not change its password
        {false, true, true, {false, false, false, false}},  // the connection dropped (no offline store)
    };
    const char16_t* names[] = {u"GetIsConnected", u"GetIsMACLEnabled", u"GetIsAllowedToChangePassword",
                               u"GetIsFolderPropertiesEnabled"};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.connected << c.macl << c.allowChange);
        // The context changes under an add-in that stays connected. An answer remembered from the
        // case before would fail here, since each row differs from its neighbours in at least one
        // result.
        context_.AttachStore(ProfileContext::kStoreSideServerStore, c.connected ? server_ : nullptr);
        context_.SetServerSupportsAcl(c.macl);
        context_.SetAllowChangePasswd(c.allowChange ? 1 : 0);
        for (int i = 0; i < 4; ++i) {
            // Starts as the opposite of the expected answer, so a callback that writes nothing
            // fails the check.
            bool visible = !c.expected[i];
            EXPECT_EQ(host.RibbonVisible(names[i], &visible, object), S_OK);
            EXPECT_EQ(visible, c.expected[i]) << win32::Utf16ToUtf8(names[i]);
        }
    }
    EXPECT_FALSE(RibbonVisible(kRibbonGetIsConnected, nullptr)) << "no wrapper: hidden";
    // The pictures: the table's names, exactly.
    const std::pair<const char16_t*, const char*> images[] = {{u"AboutSorvan.ico", "about"},
                                                              {u"CloseOtherUsersFolders.ico", "close-users"},
                                                              {u"OpenOtherUsersFolder.ico", "open-users"},
                                                              {u"EditAccountInformation.ico", "account"},
                                                              {u"ManageGlobalPermissions.ico", "permissions"},
                                                              {u"ServerSideRules.ico", "filters"},
                                                              {u"ChangePassword.ico", "password"}};
    // Asks RibbonImage directly and compares the icon's own name, which catches two rows of the
    // table with their numbers swapped. Each picture is released while its icon stays with the
    // process.
    for (const auto& [name, icon] : images) {
        IDispatch* picture = nullptr;
        ASSERT_EQ(RibbonImage(name, &picture), S_OK) << win32::Utf16ToUtf8(name);
        EXPECT_EQ(win32::ImageName(com::PictureIcon(picture)), icon);
        picture->Release();
    }
    bool picture = false;
    EXPECT_EQ(host.RibbonImage(u"ChangePassword.ico", &picture, object), S_OK);
    EXPECT_TRUE(picture);
    // Lower case, an unknown name, a trailing blank and an empty name: the lookup neither folds
    // case nor trims.
    for (const char16_t* other : {u"aboutsorvan.ico", u"Other.ico", u"AboutSorvan.ico ", u""}) {
        // Set to true first, so that the false below has to come from the refused call.
        picture = true;
        EXPECT_EQ(host.RibbonImage(other, &picture, object), E_INVALIDARG);
        EXPECT_FALSE(picture);
    }
    ASSERT_EQ(addin->OnDisconnection(0, nullptr), S_OK);
    addin->Release();
}

// What the conditions page was opened with.
struct OpenedPage {
    int opened = 0;
    std::string name;
    std::int32_t mode = 0;
    std::vector<std::string> conditions;  // "field directive negation operator value"
};

TEST_F(RibbonTest, ANewFilterIsMadeFromOneSelectedMailOrMeetingOnly) {
    OpenedPage page;
    // Stands in for the conditions page. It writes down what the command prepared and answers
    // IDCANCEL, so the command ends as if the user had closed the page.
    SetFilterConditionsPage([&page](SSFiltersDlg* filters, WMFilters::Filter* filter) -> std::intptr_t {
        EXPECT_NE(filters, nullptr);
        ++page.opened;
        page.name = filter->GetName() != nullptr ? filter->GetName() : "";
        page.mode = filter->GetMode();
        page.conditions.clear();
        for (std::int32_t i = 0; i < filter->TestCount(); ++i) {
            // Each test of the filter has to be a single condition; anything else is reported as a
            // failure and skipped, since it has no field or value to write down.
            const auto* test = dynamic_cast<const WMFilters::Expression*>(filter->Test(i));
            if (test == nullptr) {
                ADD_FAILURE() << "a test that is no single condition";
                continue;
            }
            page.conditions.push_back(std::to_string(test->GetField()) + " " +
                                      std::to_string(test->GetDirective()) + " " +
                                      std::to_string(test->GetNegation()) + " " +
                                      std::to_string(test->GetOperator()) + " " + test->GetValue());
        }
        return IDCANCEL;
    });
    outlook::StandIn host(Options());
    CConnect* addin = MakeAddin();
    ASSERT_NE(addin, nullptr);
    ASSERT_EQ(addin->OnConnection(host.Application(), 0, nullptr, nullptr), S_OK);
    IUnknown* object = static_cast<outlook::_IDTExtensibility2*>(addin);
    using Kind = outlook::StandInItem::Kind;
    struct Case {
        const char* what;
        std::vector<outlook::StandInItem> selection;
        std::vector<std::string> conditions;  // empty: the page does not open
    };
    // The rows show what a condition is made from: the subject gives the one with field 1 and the
    // sender's address the one with field 6. An empty part gives no condition, and if neither
    // remains the page does not open. Tasks, several items and an empty selection open nothing
    // either.
    const Case cases[] = {
        {"a mail",
         {{Kind::kMail, u"Weekly r\u00e9sum\u00e9", u"bob@example.org"}},
         {"1 3 0 1 Weekly r\xC3\xA9sum\xC3\xA9", "6 2 0 1 bob@example.org"}},
        {"a meeting request",
         {{Kind::kMeeting, u"Planning", u"carol@example.org"}},
         {"1 3 0 1 Planning", "6 2 0 1 carol@example.org"}},
        {"a mail without subject",
         {{Kind::kMail, u"", u"dmitri@example.org"}},
         {"6 2 0 1 dmitri@example.org"}},
        {"a mail without either", {{Kind::kMail, u"", u""}}, {}},
        {"a task", {{Kind::kTask, u"Call back", u""}}, {}},
        {"two mails", {{Kind::kMail, u"a", u"x@example.org"}, {Kind::kMail, u"b", u"y@example.org"}}, {}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each row, so the count of opened pages belongs to this selection alone.
        page = {};
        host.SetSelection(c.selection);
        EXPECT_EQ(host.InvokeRibbon(u"OnNewMailFilter", u"", object), S_OK);
        EXPECT_EQ(page.opened, c.conditions.empty() ? 0 : 1);
        if (!c.conditions.empty()) {
            EXPECT_EQ(page.name, "New Filter");
            EXPECT_EQ(page.mode, WMFilters::kModeAllOf);
            EXPECT_EQ(page.conditions, c.conditions);
        }
    }
    // The count's error is raised: the callback's boundary answers it, nothing opens.
    page = {};
    host.SetSelection({{Kind::kMail, u"a", u"x@example.org"}});
    // From here the named host call fails with the given code; passing S_OK for the same name
    // lifts the failure again.
    host.FailCall("Selection.Count", E_ACCESSDENIED);
    EXPECT_EQ(host.InvokeRibbon(u"OnNewMailFilter", u"", object), E_ACCESSDENIED);
    host.FailCall("Selection.Count", S_OK);
    // Unlike the failing count, whose code reaches the host, a failing item makes the command end
    // quietly with S_OK.
    host.FailCall("Selection.Item", E_FAIL);
    EXPECT_EQ(host.InvokeRibbon(u"OnNewMailFilter", u"", object), S_OK) << "an item's error ends the command";
    host.FailCall("Selection.Item", S_OK);
    // The selection is still one good mail, so the missing connection is the one thing that can
    // keep the page shut.
    context_.AttachStore(ProfileContext::kStoreSideServerStore, nullptr);
    EXPECT_EQ(host.InvokeRibbon(u"OnNewMailFilter", u"", object), S_OK);
    // Covers all three calls since the reset above: the failing count, the failing item and the
    // lost connection.
    EXPECT_EQ(page.opened, 0) << "no connection: nothing";
    ASSERT_EQ(addin->OnDisconnection(0, nullptr), S_OK);
    addin->Release();
    SetFilterConditionsPage(nullptr);
}

// Without a stand-in the command opens the wizard's conditions page itself, on the new filter:
// the Subject and From rows ticked, their conditions described; Cancel ends the command.
TEST_F(RibbonTest, ANewFilterOpensTheConditionsPage) {
    outlook::StandIn host(Options());
    CConnect* addin = MakeAddin();
    ASSERT_NE(addin, nullptr);
    ASSERT_EQ(addin->OnConnection(host.Application(), 0, nullptr, nullptr), S_OK);
    IUnknown* object = static_cast<outlook::_IDTExtensibility2*>(addin);
    host.SetSelection({{outlook::StandInItem::Kind::kMail, u"Planning", u"carol@example.org"}});
    std::string boxes;
    int rows = 0;
    // The command does not return while its dialog is open, so a second thread has to find the
    // dialog, read it and close it.
    std::thread user([&] {
        const HWND page = ui::test::WaitForDialog(CFiltersConditionsDlg::IDD, std::chrono::seconds(10));
        ASSERT_NE(page, nullptr);
        const HWND kinds = GetDlgItem(page, FilterWizardPage::kKindList);
        for (int row = 0; row < static_cast<int>(SendMessageW(kinds, LVM_GETITEMCOUNT, 0, 0)); ++row) {
            // A list control keeps a row's check box as a state image: image 2 is the ticked one,
            // image 1 the empty one. Each row adds one digit to the string.
            const auto state = static_cast<UINT>(
                SendMessageW(kinds, LVM_GETITEMSTATE, static_cast<WPARAM>(row), LVIS_STATEIMAGEMASK));
            boxes += (state & LVIS_STATEIMAGEMASK) == INDEXTOSTATEIMAGEMASK(2) ? "1" : "0";
        }
        rows = static_cast<int>(
            SendMessageW(GetDlgItem(page, FilterWizardPage::kDescription), LVM_GETITEMCOUNT, 0, 0));
        EXPECT_TRUE(ui::test::PressButton(page, IDCANCEL));
    });
    EXPECT_EQ(host.InvokeRibbon(u"OnNewMailFilter", u"", object), S_OK);
    // The strings and counts are written by the other thread; joining it makes them complete
    // before they are compared.
    user.join();
    // Nine rows, of which the first two are ticked.
    EXPECT_EQ(boxes, "110000000");
    EXPECT_EQ(rows, 3);  // the heading and the two conditions
    ASSERT_EQ(addin->OnDisconnection(0, nullptr), S_OK);
    addin->Release();
}

TEST_F(RibbonTest, TheTraysResyncAboutAndLeftClickCommands) {
    auto sync = std::make_shared<testing::RecordingSync>();
    // The recorder claims to be running, so that the resynchronisation further down has something
    // to stop.
    sync->running = true;
    context_.SetSynchroniser(sync);
    CSorvanTrayIcon tray(CSorvanTrayIcon::Environment{});
    ASSERT_TRUE(tray.AddIcon(reinterpret_cast<HICON>(0x10), 1, u"Sorvan Connector"));
    ASSERT_TRUE(tray.ShowIcon(1));
    tray.SetStore(wrapper_);

    // Without an offline store: 32990, nothing asked, nothing shown on a left click.
    tray.OnResync();
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, AddinText(kTextResyncNoOfflineStore));
    EXPECT_EQ(boxes_[0].caption, u"Sorvan Connector");
    EXPECT_EQ(boxes_[0].type & MB_ICONMASK, MB_ICONERROR);
    // With no offline store there is no synchronisation to show, so the click must leave the
    // counter at 0.
    tray.OnLButtonUp(1, POINT{});
    EXPECT_EQ(sync->progressShows.load(), 0);

    // Cached mode: the progress window on a left click while connected, the question asked.
    IMsgStore* offline = mapi::test::MemoryStore::Create();
    context_.AttachStore(ProfileContext::kOfflineStore, offline);
    // The test drops its own reference at once; unlike the server store, this one is not attached
    // a second time.
    offline->Release();
    tray.OnLButtonUp(1, POINT{});
    // The checks from here on tell how the window was asked for: by the user and not
    // automatically, with no countdown, and with its progress object released afterwards.
    EXPECT_EQ(sync->progressShows.load(), 1);
    EXPECT_TRUE(sync->progressReleased.load());
    EXPECT_FALSE(sync->progressAutomatic.load());
    EXPECT_EQ(sync->progressCountdown.load(), 0);
    // The server store stays detached for the rest of this test, the two resynchronisations
    // included.
    context_.AttachStore(ProfileContext::kStoreSideServerStore, nullptr);
    tray.OnLButtonUp(1, POINT{});
    EXPECT_EQ(sync->progressShows.load(), 1) << "not while the connection is down";

    boxes_.clear();
    // The first attempt answers the question with Cancel: one box, and the synchroniser is not
    // touched.
    boxAnswer_ = IDCANCEL;
    tray.OnResync();
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, AddinText(kTextResyncQuestion));
    EXPECT_EQ(boxes_[0].type, MB_SYSTEMMODAL | MB_ICONQUESTION | MB_OKCANCEL);
    EXPECT_EQ(sync->stops.load(), 0) << "Cancel: nothing resynchronised";

    boxes_.clear();
    // The second attempt agrees, which brings two boxes: the question and then the outcome.
    boxAnswer_ = IDOK;
    tray.OnResync();
    ASSERT_EQ(boxes_.size(), 2u);
    EXPECT_GE(sync->stops.load(), 1) << "the resync stopped the synchroniser for its run";
    const std::u16string outcome = boxes_[1].text;
    // Either outcome is accepted. The test is about the order of question, stop and report, and
    // the connection is down at this point.
    EXPECT_TRUE(outcome == AddinText(kTextResyncDone) || outcome == AddinText(kTextResyncFailed))
        << win32::Utf16ToUtf8(outcome);
    EXPECT_EQ(boxes_[1].type & MB_SYSTEMMODAL, MB_SYSTEMMODAL);

    bool aboutShown = false;
    // The about box is modal as well, so it is awaited and closed from a second thread while
    // OnAbout blocks this one.
    std::thread user([&aboutShown] {
        if (HWND about =
                ui::test::WaitForDialog(static_cast<int>(CAboutDlg::IDD), std::chrono::seconds(10))) {
            aboutShown = true;
            (void)ui::test::PressButton(about, IDOK);
        }
    });
    tray.OnAbout();
    user.join();
    EXPECT_TRUE(aboutShown);
    // The tray lets go of the wrapper, and the context of the recorder, before the fixture
    // releases what they refer to.
    tray.ClearStore();
    context_.SetSynchroniser(nullptr);
}

// The dialog of `templateId` as a click opens it, closed by the scripted user; whether it showed.
bool ClickOpens(const std::function<HRESULT()>& click, int templateId) {
    // Written by the second thread and read after the join. It stays false if the dialog does not
    // appear within ten seconds.
    bool shown = false;
    std::thread user([&shown, templateId] {
        if (HWND dialog = ui::test::WaitForDialog(templateId, std::chrono::seconds(10))) {
            shown = true;
            // Cancel where the dialog has it, else OK (the about box).
            if (!ui::test::PressButton(dialog, IDCANCEL) ||
                !ui::test::WaitForWindowGone(dialog, std::chrono::milliseconds(500))) {
                (void)ui::test::PressButton(dialog, IDOK);
            }
        }
    });
    // The click runs on the test's own thread and returns once the dialog it opened has been
    // closed.
    EXPECT_EQ(click(), S_OK);
    user.join();
    return shown;
}

TEST_F(RibbonTest, CommandBarsFollowTheConnectionAndTheFolderMenuGetsItsProtectionBack) {
    context_.SetServerSupportsAcl(true);
    context_.SetAllowChangePasswd(1);
    // This host version gets menus and buttons in place of a ribbon.
    outlook::StandIn host(Options(u"12.0.6"));
    CConnect* addin = MakeAddin();
    ASSERT_NE(addin, nullptr);
    ASSERT_EQ(addin->OnConnection(host.Application(), 0, nullptr, nullptr), S_OK);
    EXPECT_EQ(host.CommandBarsSinks(), 1u);
    const std::vector<std::string> buttons = {"Server-Side Filters...",
                                              "Account Information...",
                                              "Change Password...",
                                              "Open Other Users' Folders...",
                                              "Close Other Users' Folders...",
                                              "Manage Global Permissions...",
                                              "About..."};
    // Builds the expected menu bar as lines of text, two blanks for each level. A hidden button is
    // written in parentheses, so its place in the menu is checked together with its visibility.
    const auto menu = [&](std::vector<bool> visible) {
        std::vector<std::string> lines = {
            "&File",  "&Edit",          "&View",           "&Go",
            "&Tools", "  Send/Receive", "  &Address Book", "  Sorvan Connector"};
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            lines.push_back("    " + (visible[i] ? buttons[i] : "(" + buttons[i] + ")"));
        }
        lines.insert(lines.end(), {"  Rules and Alerts", "  &Options...", "&Actions", "&Help"});
        return lines;
    };
    EXPECT_EQ(host.MenuBarControls(), menu({true, true, true, true, true, true, true}));
    // One sink for each button: none would make it deaf, and two would run its command twice for a
    // click.
    for (const std::string& caption : buttons) {
        EXPECT_EQ(host.ButtonSinks(win32::Utf8ToUtf16(caption)), 1u) << caption;
    }
    // The connection drops: the next update hides buttons 1-6; it comes back: they show again.
    context_.AttachStore(ProfileContext::kStoreSideServerStore, nullptr);
    // Buttons change when the host reports an update and not when the connection does, so each
    // change of the context is followed by this call.
    EXPECT_EQ(host.CommandBarsUpdate(), S_OK);
    // The about button needs no connection and stays visible.
    EXPECT_EQ(host.MenuBarControls(), menu({false, false, false, false, false, false, true}));
    context_.AttachStore(ProfileContext::kStoreSideServerStore, server_);
    context_.SetAllowChangePasswd(0);
    EXPECT_EQ(host.CommandBarsUpdate(), S_OK);
    // The connection is back, but the account may not change its password, so the third button
    // alone stays hidden.
    EXPECT_EQ(host.MenuBarControls(), menu({true, true, false, true, true, true, true}));

    // The folder menu: its two other-users items and the properties item, made anew (the earlier
    // ones disconnected first) at each display, its protection back afterwards.
    const std::vector<std::string> withItems = {"&Open",
                                                "Open in New &Window",
                                                "Close Other Users' Folders...",
                                                "Open Other Users' Folders...",
                                                "&Copy Folder",
                                                "&Delete Folder",
                                                "Sorvan Connector Properties"};
    // Shown twice to prove that the items are replaced and not added again: the second display
    // must give the same seven lines, with the protection in place.
    for (int display = 0; display < 2; ++display) {
        EXPECT_EQ(host.FolderContextMenuDisplay(u"00AA"), S_OK);
        EXPECT_EQ(host.ContextMenuControls(), withItems);
        EXPECT_EQ(host.ContextMenuProtection(), 1);
    }
    // Sixteen in total. After two displays the folder items still account for three, so the sinks
    // of the first display were disconnected.
    EXPECT_EQ(addin->Hook()->ConnectedSinks(), 6 + 7 + 3) << "1-4, 15, 16; the buttons; the folder items";
    // Makes adding a control fail while the menu is unprotected for the change; the protection
    // must come back on that path too.
    host.FailCall("CommandBarControls.Add", E_FAIL);
    EXPECT_EQ(host.FolderContextMenuDisplay(u"00AA"), S_OK);
    EXPECT_EQ(host.ContextMenuProtection(), 1) << "a failing item leaves the menu protected again";
    host.FailCall("CommandBarControls.Add", S_OK);
    context_.SetServerSupportsAcl(false);
    EXPECT_EQ(host.FolderContextMenuDisplay(u"00AA"), S_OK);
    // The four that remain are the host's own: the two open commands, copy and delete.
    EXPECT_EQ(host.ContextMenuControls().size(), 4u) << "online without MACLSupport: no item";

    // Each click reaches its command's dialog.
    context_.SetServerSupportsAcl(true);
    // One caption for each dialog, told apart by the template it opens.
    const std::pair<const char16_t*, int> clicks[] = {
        {u"Server-Side Filters...", static_cast<int>(SSFiltersDlg::IDD)},
        {u"Close Other Users' Folders...", static_cast<int>(CSubscribeDlg::IDD)},
        {u"Manage Global Permissions...", static_cast<int>(CManageUserPermissions::IDD)},
        {u"About...", static_cast<int>(CAboutDlg::IDD)},
    };
    for (const auto& [caption, templateId] : clicks) {
        // The caption is copied into a new name because a structured binding cannot be captured
        // directly before C++20.
        EXPECT_TRUE(
            ClickOpens([&host, caption = caption] { return host.ClickMenuButton(caption); }, templateId))
            << win32::Utf16ToUtf8(caption);
    }
    // The last display ran without MACLSupport and left no items, so the menu is shown again
    // before one of them is clicked.
    EXPECT_EQ(host.FolderContextMenuDisplay(u"00AA"), S_OK);
    EXPECT_TRUE(ClickOpens([&host] { return host.ClickContextMenuButton(u"Close Other Users' Folders..."); },
                           static_cast<int>(CSubscribeDlg::IDD)));

    ASSERT_EQ(addin->OnDisconnection(0, nullptr), S_OK);
    // Disconnecting has to remove each sink from the host; one left behind would call into an
    // add-in that is about to be released.
    EXPECT_EQ(host.CommandBarsSinks(), 0u);
    for (const std::string& caption : buttons) {
        EXPECT_EQ(host.ButtonSinks(win32::Utf8ToUtf16(caption)), 0u) << caption;
    }
    addin->Release();
}

}  // namespace
}  // namespace sorvan
