// A click on a link of a filter's description turned into an edit of the filter. The link ids
// the descriptions write: "1" the header name of a custom-header test, "2" and "3" a test's
// operator and value (the test shown on the row: row 0 is the heading), "4" and "5" followed by
// the action's whole number in decimal ("4" alone: action 0).
//
// Each target opens its editor (parameter_dialogs.h), or the host's folder picker for the folder
// of a move or copy, and writes what the editor answers with OK into the filter; Cancel changes
// nothing. UI thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/filters/filter.h"
#include "mapi/filters/UI/check_list_markup.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/outlook/outlook.h"

namespace sorvan {

struct DescriptionLinkTarget {
    enum class Kind { kNone, kTest, kAction };
    Kind kind = Kind::kNone;
    std::int32_t index = 0;  // the test's or the action's position
    char16_t link = 0;       // the id's first character
};

// What the link `id` on description row `row` edits; kNone for the heading row, an id of another
// kind, or an action number that is not all digits or does not fit. A test's index counts the
// rows: the filter's test lists skip the groups the description does not show.
DescriptionLinkTarget ReadDescriptionLink(int row, std::u16string_view id);

// What the editors need: the host (its folder picker) and the provider's store wrapper (the
// provider's own folder names, the address picker's contacts); either may be null.
struct LinkEditorContext {
    outlook::_Application* application = nullptr;
    CMsgStoreWrapper* store = nullptr;
};

// Edits the filter's test or action behind the link. True when the click was taken: any editor
// shown (closed with OK or Cancel), the folder picker shown for a move or copy (a cancelled
// picker changes nothing), or an action without parameters to edit; false when the link names
// nothing of the filter or a test whose field has no editor.
bool EditDescriptionLink(int row, const LinkBox& link, WMFilters::Filter* filter,
                         const LinkEditorContext& context);

}  // namespace sorvan
