/*
 * Supplies the host's custom ribbon and answers its callbacks for visibility and pictures. A
 * static object registers the XML text as a module resource; LoadRibbonXml later finds it through
 * the module handle, converts it to UTF-16 and replaces the placeholders with escaped labels. The
 * address of the XML text ties this together, being both the registration key and the address from
 * which AddinModule finds its library. Visibility is worked out anew from the store wrapper at
 * each call, while icons are kept in a process-wide map under a lock.
 */
#include "mapi/addin/ribbon.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "lib/base/core/log_hook.h"
#include "mapi/accountinfo/editor_texts.h"
#include "mapi/addin/addin_resources.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/runtime/branding.h"
#include "mapi/runtime/process_values.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// The custom-UI document: labels are placeholders, replaced before the host sees it.
constexpr char kRibbonXml[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<customUI xmlns="http://schemas.microsoft.com/office/2009/07/customui" loadImage="GetImage" onLoad="RibbonLoaded">
  <ribbon>
    <tabs>
      <tab id="SorvanMailServer" label="RIBBN_NAME">
        <group id="SorvanGroup" label="MESSAGES_TAB" getVisible="GetIsConnected">
          <button id="ServerSideRules" label="SERVER_SIDE_RULES_BTN" size="large" image="ServerSideRules.ico" onAction="OnServerSideRulesRbn"/>
        </group>
        <group id="SorvanGroup1" label="OTHER_USERS_TAB" getVisible="GetIsMACLEnabled">
          <button id="OpenOtherUsersFolder" label="OPEN_OTHER_USERS_BTN" size="large" image="OpenOtherUsersFolder.ico" onAction="OnOpenOtherUsersRbn"/>
          <button id="CloseOtherUsersFolders" label="CLOSE_OTHER_USERS_BTN" size="large" image="CloseOtherUsersFolders.ico" onAction="OnCloseUsersRbn"/>
        </group>
        <group id="SorvanGroup2" label="SETTINGS_TAB" getVisible="GetIsConnected">
          <button id="ManageGlobalPermissions" label="MANAGE_PERM_BTN" size="large" image="ManageGlobalPermissions.ico" onAction="OnManageGlobalPermRbn" getVisible="GetIsMACLEnabled"/>
          <button id="EditAccountInformation" label="EDIT_ACCOUNT_BTN" size="large" image="EditAccountInformation.ico" onAction="OnEditAccountInformationRbn"/>
          <button id="ChangePassword" label="CHANGE_PASSWORD_BTN" size="large" image="ChangePassword.ico" onAction="OnChangePasswordRbn" getVisible="GetIsAllowedToChangePassword"/>
        </group>
        <group id="SorvanGroup3" label="INFO_TAB">
          <button id="AboutSorvan" label="ABOUT_BTN" size="large" image="AboutSorvan.ico" onAction="OnAboutSorvanRbn"/>
        </group>
      </tab>
    </tabs>
  </ribbon>
  <contextMenus>
    <contextMenu idMso="ContextMenuFolder">
      <button id="SorvanContextMenuOpenUsers" label="OTHER_USERS_FLD_BTN" insertBeforeMso="NewFolder" image="OpenOtherUsersFolder.ico" onAction="OnFolderOpenUsersFld" getVisible="GetIsMACLEnabled"/>
      <button id="SorvanContextMenuCloseUsers" label="CLOSE_USERS_FLD_BTN" insertBeforeMso="NewFolder" image="CloseOtherUsersFolders.ico" onAction="OnFoldeCloseUsersFld" getVisible="GetIsMACLEnabled"/>
      <button id="SorvanContextMenuProperties" label="FOLDER_PROPERTIES_FLD_BTN" insertBeforeMso="FolderPropertiesContext" onAction="OnFolderPropertiesFld" getVisible="GetIsFolderPropertiesEnabled"/>
      <menuSeparator id="VynSeparator1" insertBeforeMso="FolderPropertiesContext"/>
    </contextMenu>
    <contextMenu idMso="ContextMenuMailItem">
      <gallery idMso="AlwaysMoveToFolder" enabled="false" visible="false"/>
      <menuSeparator id="VynSeparator2" insertBeforeMso="Forward"/>
      <button id="SorvanMContextMenuNewFilter" label="VYN_NEW_FILTER_MAIL_BTN" insertBeforeMso="Forward" image="ServerSideRules.ico" onAction="OnNewMailFilter" getVisible="GetIsFolderPropertiesEnabled"/>
      <menuSeparator id="VynSeparator3" insertBeforeMso="Forward"/>
    </contextMenu>
    <contextMenu idMso="ContextMenuMultipleItems">
      <gallery idMso="AlwaysMoveToFolder" enabled="false" visible="false"/>
    </contextMenu>
    <contextMenu idMso="ContextMenuGroupHeader">
      <gallery idMso="AlwaysMoveToFolder" enabled="false" visible="false"/>
    </contextMenu>
    <contextMenu idMso="ContextMenuFlaggedMailItem">
      <gallery idMso="AlwaysMoveToFolder" enabled="false" visible="false"/>
    </contextMenu>
    <contextMenu idMso="ContextMenuContactItem">
      <gallery idMso="AlwaysMoveToFolder" enabled="false" visible="false"/>
    </contextMenu>
  </contextMenus>
</customUI>
)";

// The document is the library's resource from its load to its unload.
struct RibbonResource {
    // The same address must be passed here and in the destructor, since it is the key under which
    // the resource is registered and removed.
    RibbonResource() {
        (void)win32::RegisterModuleResource(&kRibbonXml, kRibbonResourceType, kRibbonResource, kRibbonXml);
    }
    ~RibbonResource() { win32::UnregisterModuleResources(&kRibbonXml); }
};
// Built during static initialisation; the document and its type name are compile-time constants,
// so they are ready before this constructor runs.
const RibbonResource g_ribbonResource;

struct RibbonImageEntry {
    const char16_t* name;
    UINT icon;
};
// The names must equal the image attributes in the document, letter for letter. A button given a
// new image needs a row here, or RibbonImage answers E_INVALIDARG for it. The numbers are icon ids
// in the branding library, not in the add-in's own.
constexpr RibbonImageEntry kRibbonImages[] = {
    {u"AboutSorvan.ico", 113},
    {u"CloseOtherUsersFolders.ico", 114},
    {u"OpenOtherUsersFolder.ico", 115},
    {u"EditAccountInformation.ico", 116},
    {u"ManageGlobalPermissions.ico", 117},
    {u"ServerSideRules.ico", 118},
    {u"ChangePassword.ico", 119},
};

// Works in one pass from source to result, so the ampersand of an entity just written is not
// escaped again: A & "B" becomes A &amp; &quot;B&quot;. Surrogate pairs pass through as two
// unchanged units.
std::u16string EscapeAttribute(const std::u16string& text) {
    std::u16string escaped;
    escaped.reserve(text.size());
    for (const char16_t c : text) {
        switch (c) {
            case u'&':
                escaped += u"&amp;";
                break;
            case u'<':
                escaped += u"&lt;";
                break;
            case u'>':
                escaped += u"&gt;";
                break;
            case u'"':
                escaped += u"&quot;";
                break;
            case u'\'':
                escaped += u"&apos;";
                break;
            default:
                // XML allows no other character below a space, and the two non-characters.
                escaped += (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || c == 0xFFFE || c == 0xFFFF
                               ? u' '
                               : c;
                break;
        }
    }
    return escaped;
}

}  // namespace

// Looks the module up by an address inside it, so the library's file name does not matter. The
// reference count is left alone, so callers must not free the handle. A failed lookup gives null,
// which LoadRibbonXml treats as a missing document.
HMODULE AddinModule() {
    HMODULE module = nullptr;
    (void)GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&kRibbonXml), &module);
    return module;
}

std::u16string RibbonText(std::uint32_t id) {
    const char16_t* text = EditorText(id);
    return text != nullptr ? std::u16string(text) : std::u16string();
}

std::vector<std::pair<std::u16string, std::u16string>> RibbonPlaceholders(int level, bool noEditAccountInfo,
                                                                          const RibbonTextSource& text) {
    std::u16string title = BrandingTextWide(BrandingText::kProductTitle);
    if (level == 3 || level == 4) {
        // Changes the letters a to z and leaves the others, accented ones included, as they are.
        for (char16_t& c : title) {
            if (c >= u'a' && c <= u'z') {
                c = static_cast<char16_t>(c - u'a' + u'A');
            }
        }
    }
    // The order is part of the result, because each rule also runs over the labels earlier rules
    // put in. No placeholder here is contained in another, which the plain substring search relies
    // on; a new one must keep that so.
    return {
        {u"RIBBN_NAME", title},
        {u"MESSAGES_TAB", text(32783)},
        {u"SERVER_SIDE_RULES_BTN", text(32784)},
        {u"OTHER_USERS_TAB", text(32785)},
        {u"OPEN_OTHER_USERS_BTN", text(32786)},
        {u"CLOSE_OTHER_USERS_BTN", text(32787)},
        {u"SETTINGS_TAB", text(32788)},
        {u"MANAGE_PERM_BTN", text(32789)},
        {u"EDIT_ACCOUNT_BTN", text(noEditAccountInfo ? 32834 : 32790)},
        {u"CHANGE_PASSWORD_BTN", text(32791)},
        {u"INFO_TAB", text(32792)},
        {u"ABOUT_BTN", text(32793)},
        {u"OTHER_USERS_FLD_BTN", text(15015)},
        {u"CLOSE_USERS_FLD_BTN", text(15016)},
        {u"VYN_NEW_FILTER_MAIL_BTN", text(32945)},
        {u"FOLDER_PROPERTIES_FLD_BTN", WithProductName(text(15011))},
    };
}

std::u16string ReplaceRibbonPlaceholders(
    std::u16string text, const std::vector<std::pair<std::u16string, std::u16string>>& labels) {
    for (const auto& [placeholder, label] : labels) {
        // An empty placeholder would match at every position without moving the search forward,
        // and the loop below would not end.
        if (placeholder.empty()) {
            continue;
        }
        const std::u16string escaped = EscapeAttribute(label);
        std::u16string replaced;
        std::size_t from = 0;
        // Searches the old text and builds the new one beside it, so a label holding its own
        // placeholder cannot loop. With placeholder A and label &, the text x=A y=A yields x=,
        // &amp;, then y= with its leading space, and &amp; again.
        for (std::size_t at = text.find(placeholder); at != std::u16string::npos;
             at = text.find(placeholder, from)) {
            replaced.append(text, from, at - from);
            replaced += escaped;
            from = at + placeholder.size();
        }
        // Adds what follows the last match, or the whole text when there was none.
        replaced.append(text, from, std::u16string::npos);
        text = std::move(replaced);
    }
    return text;
}

bool LoadRibbonXml(HMODULE module, int level, bool noEditAccountInfo, const RibbonTextSource& text,
                   std::u16string* xml) {
    // A null module is stopped here, since FindResourceW would take it to mean the executable of
    // the process.
    HRSRC resource = module != nullptr
                         ? FindResourceW(module, MAKEINTRESOURCEW(kRibbonResource), kRibbonResourceType)
                         : nullptr;
    const void* bytes = resource != nullptr ? LockResource(LoadResource(module, resource)) : nullptr;
    if (bytes == nullptr) {
        LogWarning("Add-in: the ribbon's document is missing");
        return false;
    }
    // The length comes from the resource's size, as resource data need not end in a zero.
    const std::string document(static_cast<const char*>(bytes), SizeofResource(module, resource));
    *xml = ReplaceRibbonPlaceholders(win32::Utf8ToUtf16(document),
                                     RibbonPlaceholders(level, noEditAccountInfo, text));
    return true;
}

bool RibbonVisible(DISPID dispid, CMsgStoreWrapper* store) {
    if (store == nullptr) {
        return false;
    }
    // Read once, so that one answer does not mix two states of the connection.
    const bool connected = store->HasServerConnection();
    switch (dispid) {
        case kRibbonGetIsConnected:
            return connected;
        case kRibbonGetIsMACLEnabled:
            return connected && store->GetMACLSupport();
        case kRibbonGetIsAllowedToChangePassword:
            return connected && store->GetAllowChangePasswd() != 0;
        case kRibbonGetIsFolderPropertiesEnabled:
            // An offline store is enough by itself here, even with the connection down; without
            // one, this is the same test as for the MACL callback.
            return store->OfflineStore() != nullptr || (connected && store->GetMACLSupport());
        default:
            return false;
    }
}

UINT RibbonImageIcon(const std::u16string& name) {
    for (const RibbonImageEntry& entry : kRibbonImages) {
        if (name == entry.name) {
            return entry.icon;
        }
    }
    return 0;
}

HRESULT RibbonImage(const std::u16string& name, IDispatch** picture) {
    if (picture == nullptr) {
        return E_POINTER;
    }
    *picture = nullptr;
    const UINT id = RibbonImageIcon(name);
    if (id == 0) {
        return E_INVALIDARG;
    }
    // Each icon is loaded once: the pictures do not own them, and the host asks again whenever it
    // rebuilds its controls.
    static std::mutex lock;
    // The map is allocated and not deleted, so no destructor frees it at exit while pictures may
    // still refer to its icons.
    static auto* icons = new std::map<std::pair<HMODULE, UINT>, HICON>();
    HICON icon = nullptr;
    {
        std::lock_guard guard(lock);
        const HMODULE library = BrandingLibrary();
        // The library is part of the key, so another branding library gets icons of its own. A
        // failed load leaves the entry null, and the next request tries again.
        HICON& kept = (*icons)[{library, id}];
        if (kept == nullptr) {
            // A width and height of 0 with LR_DEFAULTSIZE ask for the system's standard icon size.
            kept = static_cast<HICON>(
                LoadImageW(library, MAKEINTRESOURCEW(id), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
        }
        icon = kept;
    }
    if (icon == nullptr) {
        return E_FAIL;
    }
    PICTDESC description{};
    description.cbSizeofstruct = sizeof description;
    description.picType = PICTYPE_ICON;
    description.icon.hicon = icon;
    // FALSE keeps ownership of the icon out of the picture: releasing the picture must not destroy
    // a handle the map will hand out again.
    return OleCreatePictureIndirect(&description, IID_IPictureDisp, FALSE, reinterpret_cast<void**>(picture));
}

}  // namespace sorvan
