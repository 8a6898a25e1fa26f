#include "mapi/filters/link_editing.h"

#include "lib/filters/action.h"
#include "mapi/filters/filters_dlg.h"
#include "platform/win32/utf.h"

namespace sorvan {

DescriptionLinkTarget ReadDescriptionLink(int row, std::u16string_view id) {
    DescriptionLinkTarget target;
    if (row <= 0 || id.empty()) {
        return target;
    }
    const char16_t first = id.front();
    if (first == u'1' || first == u'2' || first == u'3') {
        target.kind = DescriptionLinkTarget::Kind::kTest;
        target.index = row - 1;
        target.link = first;
        return target;
    }
    if (first != u'4' && first != u'5') {
        return target;
    }
    // Every digit after the first character: an action numbered 10 or more is not action 1.
    std::int64_t number = 0;
    for (std::size_t at = 1; at < id.size(); ++at) {
        if (id[at] < u'0' || id[at] > u'9' || at > 9) {
            return target;
        }
        number = number * 10 + (id[at] - u'0');
    }
    target.kind = DescriptionLinkTarget::Kind::kAction;
    target.index = static_cast<std::int32_t>(number);
    target.link = first;
    return target;
}

bool EditDescriptionLink(int row, const LinkBox& link, WMFilters::Filter* filter,
                         const LinkEditorContext& context) {
    const DescriptionLinkTarget target = ReadDescriptionLink(row, link.id);
    if (filter == nullptr || target.kind != DescriptionLinkTarget::Kind::kAction || target.index < 0 ||
        target.index >= filter->ActionCount()) {
        return false;
    }
    WMFilters::Action* action = filter->ActionAt(target.index);
    if (action == nullptr) {
        return false;
    }
    const std::int32_t kind = action->GetKind();
    if (kind != WMFilters::kActionFileInto && kind != WMFilters::kActionFileIntoCopy) {
        return false;
    }
    const std::u16string path = PickFolderPath(context.application, context.store);
    if (!path.empty()) {
        action->SetTarget(win32::Utf16ToUtf8(path).c_str());
    }
    return true;
}

}  // namespace sorvan
