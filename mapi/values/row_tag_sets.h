// The fixed tag sets that decide which of an object's stored values may enter the rows of the
// hierarchy, contents and attachment tables the back end builds from the object's property list.
// Tags are compared whole: a set names a string property in each form it means.
#pragma once

#include "platform/mapi/mapi_types.h"

namespace sorvan {

// The columns the back end fills itself; never copied from an object.
bool IsBackEndColumn(ULONG tag);
// Folder values copied into hierarchy rows whatever their size.
bool IsHierarchyRowProperty(ULONG tag);
// Message values copied into contents rows whatever their size.
bool IsContentsRowProperty(ULONG tag);
// The only values copied into attachment rows.
bool IsAttachmentRowProperty(ULONG tag);

// Whether a stored value enters a row, before the back end's own tag filter: a hierarchy or
// contents value unless it is a back-end column, when its set names it or its out-of-line data
// is at most 1024 bytes; an attachment value when its set names it.
bool EntersHierarchyRow(const SPropValue& value);
bool EntersContentsRow(const SPropValue& value);
bool EntersAttachmentRow(const SPropValue& value);

}  // namespace sorvan
