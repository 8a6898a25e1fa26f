// The add-in's ribbon (host levels 2 and up): the custom-UI document the host asks for, whose
// labels are placeholders replaced by the language library's texts; the visibility answers read
// from the store wrapper's state at each call; the pictures of the buttons.
//
// The document is resource 206 of type "XML" of the add-in's own library, registered when the
// library loads. Each label is escaped for an attribute value as it is put in, so that a
// translation holding "&", "<" or a quote leaves the document well-formed; a label that holds a
// later placeholder's name is still replaced by that later rule.
//
// Threading: the host's UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/oleauto.h"
#include "platform/win32/resource.h"

namespace sorvan {

class CMsgStoreWrapper;

inline constexpr UINT kRibbonResource = 206;
inline constexpr char16_t kRibbonResourceType[] = u"XML";

// The ribbon's callbacks by DISPID.
enum RibbonDispid : DISPID {
    kRibbonOpenOtherUsers = 1,
    kRibbonCloseUsers = 2,
    kRibbonManageGlobalPerm = 3,
    kRibbonServerSideRules = 4,
    kRibbonEditAccountInformation = 5,
    kRibbonChangePassword = 6,
    kRibbonAbout = 7,
    kRibbonGetImage = 8,
    kRibbonFolderProperties = 9,
    kRibbonFolderOpenUsers = 10,
    kRibbonFolderCloseUsers = 11,
    kRibbonGetIsConnected = 12,
    kRibbonGetIsMACLEnabled = 13,
    kRibbonGetIsAllowedToChangePassword = 14,
    kRibbonGetIsFolderPropertiesEnabled = 15,
    kRibbonLoaded = 16,
    kRibbonNewMailFilter = 17,
};

// The add-in library's module handle (the one its resource 206 is registered under).
HMODULE AddinModule();

// A numbered text of the language library ("" when absent).
using RibbonTextSource = std::function<std::u16string(std::uint32_t id)>;

// The placeholders in the order they are replaced, each with its label: the product title
// (upper-cased at levels 3 and 4), the language texts, 32834 in place of 32790 with
// `noEditAccountInfo`, and 15011 formatted with the product name.
std::vector<std::pair<std::u16string, std::u16string>> RibbonPlaceholders(int level, bool noEditAccountInfo,
                                                                          const RibbonTextSource& text);
// `text` with every occurrence of each placeholder, in order, replaced by its label escaped for
// an attribute value (the five markup characters as entities; control characters XML does not
// allow as a space).
std::u16string ReplaceRibbonPlaceholders(
    std::u16string text, const std::vector<std::pair<std::u16string, std::u16string>>& labels);
// The document of `module`'s resource 206 with its labels; false when the module has none.
bool LoadRibbonXml(HMODULE module, int level, bool noEditAccountInfo, const RibbonTextSource& text,
                   std::u16string* xml);
// The kept language text (each id looked up once per process).
std::u16string RibbonText(std::uint32_t id);

// The answer of visibility callback `dispid` (12-15) for the wrapper (null: hidden).
bool RibbonVisible(DISPID dispid, CMsgStoreWrapper* store);

// The picture of an image name of the document (exact, case-sensitive): S_OK and an
// IPictureDisp over the branding library's icon; E_INVALIDARG and null for another name (the
// document never asks for one), E_FAIL when the icon cannot be loaded.
HRESULT RibbonImage(const std::u16string& name, IDispatch** picture);
// The icon id of an image name, 0 for a name outside the table.
UINT RibbonImageIcon(const std::u16string& name);

}  // namespace sorvan
