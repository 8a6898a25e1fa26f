// The message classes the offline side treats by rules of their own (exact, case-sensitive): the
// category list, kept equal on both sides as a special message, and sticky notes.
#pragma once

namespace sorvan {

// 30 characters.
inline constexpr char kCategoryListClass[] = "IPM.Configuration.CategoryList";
inline constexpr char kStickyNoteClass[] = "IPM.StickyNote";

}  // namespace sorvan
