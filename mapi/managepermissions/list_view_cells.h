// The permission pages' list views read and filled one text cell at a time, and their column
// widths measured from the header texts.
//
// Threading: the list's thread.
#pragma once

#include <string>

#include "platform/ui/window.h"

namespace sorvan {

// The width `text` takes in `window`'s font; seven units a character when it cannot be measured.
int ListTextWidth(HWND window, const std::u16string& text);
void InsertListColumn(HWND list, int column, std::u16string text, int width);
// Column 0 inserts the row `row`; another column sets that row's text.
void SetListCell(HWND list, int row, int column, std::u16string text);
// Row `row`'s first column, at most 255 characters.
std::u16string FirstCellText(HWND list, int row);

}  // namespace sorvan
