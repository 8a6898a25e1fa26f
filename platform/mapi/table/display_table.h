// MAPI's display tables (BuildDisplayTable): the table a property sheet is drawn from, one row
// per control of its pages, which a provider describes with DTPAGE and DTCTL structures.
//
// What is built: a snapshot table data indexed by PR_ROWID (the controls numbered from 0 across
// the pages, in order) with the columns of kDisplayTableColumns. A row's PR_CONTROL_STRUCTURE is
// the control's structure as the provider gave it, followed by the texts it refers to, whose
// ulbLpsz... fields become offsets from the structure's start (0 for a text it does not carry):
// an edit's or combo box's allowed characters (the control's lpszFilter); the page's help
// component (the page's lpszComponent); the label of a label, check box, group box, button,
// radio button or page. PR_CONTROL_ID holds the control's notification bytes (lpbNotif).
//
// What is not modelled: dialog templates. The platform reads each page's dialog template to
// place the controls and to find their labels; our resource libraries hold string tables only.
// So PR_XPOS, PR_YPOS, PR_DELTAX and PR_DELTAY are 0, and a label is the string of the
// instance's string table with the control's item ID (a page's: the number of its resource name
// when that is an integer resource), or empty when there is none. IMalloc is not used.
#pragma once

#include "platform/mapi/provider_interfaces.h"
#include "platform/mapi/table/table_data.h"

// Display table columns.
inline constexpr ULONG PR_CONTROL_FLAGS = 0x3F000003;
inline constexpr ULONG PR_CONTROL_STRUCTURE = 0x3F010102;
inline constexpr ULONG PR_CONTROL_TYPE = 0x3F020003;
inline constexpr ULONG PR_DELTAX = 0x3F030003;
inline constexpr ULONG PR_DELTAY = 0x3F040003;
inline constexpr ULONG PR_XPOS = 0x3F050003;
inline constexpr ULONG PR_YPOS = 0x3F060003;
inline constexpr ULONG PR_CONTROL_ID = 0x3F070102;
inline constexpr ULONG PR_INITIAL_DETAILS_PANE = 0x3F080003;

inline constexpr ULONG kDisplayTableColumns[] = {PR_ROWID,      PR_XPOS,          PR_YPOS,
                                                 PR_DELTAX,     PR_DELTAY,        PR_CONTROL_TYPE,
                                                 PR_CONTROL_FLAGS, PR_CONTROL_STRUCTURE, PR_CONTROL_ID};

// Control types.
inline constexpr ULONG DTCT_LABEL = 0x00000000;
inline constexpr ULONG DTCT_EDIT = 0x00000001;
inline constexpr ULONG DTCT_LBX = 0x00000002;
inline constexpr ULONG DTCT_COMBOBOX = 0x00000003;
inline constexpr ULONG DTCT_DDLBX = 0x00000004;
inline constexpr ULONG DTCT_CHECKBOX = 0x00000005;
inline constexpr ULONG DTCT_GROUPBOX = 0x00000006;
inline constexpr ULONG DTCT_BUTTON = 0x00000007;
inline constexpr ULONG DTCT_PAGE = 0x00000008;
inline constexpr ULONG DTCT_RADIOBUTTON = 0x00000009;
inline constexpr ULONG DTCT_MVLISTBOX = 0x0000000B;
inline constexpr ULONG DTCT_MVDDLBX = 0x0000000C;

// Control flags.
inline constexpr ULONG DT_MULTILINE = 0x00000001;
inline constexpr ULONG DT_EDITABLE = 0x00000002;
inline constexpr ULONG DT_REQUIRED = 0x00000004;
inline constexpr ULONG DT_SET_IMMEDIATE = 0x00000008;
inline constexpr ULONG DT_PASSWORD_EDIT = 0x00000010;
inline constexpr ULONG DT_ACCEPT_DBCS = 0x00000020;
inline constexpr ULONG DT_SET_SELECTION = 0x00000040;

struct DTBLLABEL {
    ULONG ulbLpszLabelName;
    ULONG ulFlags;
};
struct DTBLEDIT {
    ULONG ulbLpszCharsAllowed;
    ULONG ulFlags;
    ULONG ulNumCharsAllowed;
    ULONG ulPropTag;
};
struct DTBLLBX {
    ULONG ulFlags;
    ULONG ulPRSetProperty;
    ULONG ulPRTableName;
};
struct DTBLCOMBOBOX {
    ULONG ulbLpszCharsAllowed;
    ULONG ulFlags;
    ULONG ulNumCharsAllowed;
    ULONG ulPRPropertyName;
    ULONG ulPRTableName;
};
struct DTBLDDLBX {
    ULONG ulFlags;
    ULONG ulPRDisplayProperty;
    ULONG ulPRSetProperty;
    ULONG ulPRTableName;
};
struct DTBLCHECKBOX {
    ULONG ulbLpszLabel;
    ULONG ulFlags;
    ULONG ulPRPropertyName;
};
struct DTBLGROUPBOX {
    ULONG ulbLpszLabel;
    ULONG ulFlags;
};
struct DTBLBUTTON {
    ULONG ulbLpszLabel;
    ULONG ulFlags;
    ULONG ulPRControl;
};
struct DTBLPAGE {
    ULONG ulbLpszLabel;
    ULONG ulFlags;
    ULONG ulbLpszComponent;
    ULONG ulContext;
};
struct DTBLRADIOBUTTON {
    ULONG ulbLpszLabel;
    ULONG ulFlags;
    ULONG ulcButtons;
    ULONG ulPropTag;
    LONG lReturnValue;
};
struct DTBLMVLISTBOX {
    ULONG ulFlags;
    ULONG ulMVPropTag;
};
struct DTBLMVDDLBX {
    ULONG ulFlags;
    ULONG ulMVPropTag;
};

struct DTCTL {
    ULONG ulCtlType;
    ULONG ulCtlFlags;
    LPBYTE lpbNotif;
    ULONG cbNotif;
    LPTSTR lpszFilter;
    ULONG ulItemID;
    union {
        LPVOID lpv;
        DTBLLABEL* lplabel;
        DTBLEDIT* lpedit;
        DTBLLBX* lplbx;
        DTBLCOMBOBOX* lpcombobox;
        DTBLDDLBX* lpddlbx;
        DTBLCHECKBOX* lpcheckbox;
        DTBLGROUPBOX* lpgroupbox;
        DTBLBUTTON* lpbutton;
        DTBLRADIOBUTTON* lpradiobutton;
        DTBLMVLISTBOX* lpmvlbx;
        DTBLMVDDLBX* lpmvddlbx;
        DTBLPAGE* lppage;
    } ctl;
};
using LPDTCTL = DTCTL*;

struct DTPAGE {
    ULONG cctl;
    LPTSTR lpszResourceName;  // an integer resource (MAKEINTRESOURCE) or a name
    union {
        LPTSTR lpszComponent;
        ULONG ulItemID;
    };
    LPDTCTL lpctl;
};
using LPDTPAGE = DTPAGE*;

// Builds the table of `cPages` pages and answers a view in *lppTable and, when lppTblData is not
// null, the table data (one reference each). With MAPI_UNICODE the texts the provider gives and
// those appended to the structures are UTF-16, else 8-bit. MAPI_E_INVALID_PARAMETER for missing
// allocators or out table, pages without their array, controls without their array or structure,
// or a control type MAPI does not know; MAPI_E_UNKNOWN_FLAGS for flags other than MAPI_UNICODE.
// Nothing is answered on failure.
[[nodiscard]] HRESULT BuildDisplayTable(LPALLOCATEBUFFER lpAllocateBuffer, LPALLOCATEMORE lpAllocateMore,
                                        LPFREEBUFFER lpFreeBuffer, LPMALLOC lpMalloc, HINSTANCE hInstance,
                                        UINT cPages, LPDTPAGE lpPage, ULONG ulFlags, LPMAPITABLE* lppTable,
                                        LPTABLEDATA* lppTblData);
