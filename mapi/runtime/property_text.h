// The texts the mailbox drive, the dumps and the wrappers' logs make of MAPI property values and
// restrictions: the file name of a property, a value rendered into a stream (raw bytes, or lines
// ended by CR LF), and a restriction tree as indented lines.
//
// Values and trees come from any caller (a store's answers, Outlook's restrictions): every size
// is checked before it is read, and a tree is written no deeper than kRestrictionTextDepthLimit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/mapi/mapi_types.h"

namespace sorvan {

class Stream;
struct SpecialFolderIds;

// What a rendering learns of the profile; a null context opens nothing and knows no special
// folder.
class PropertyTextContext {
public:
    virtual ~PropertyTextContext() = default;
    // The numbers of the profile's special folders (for the object numbers of identifiers).
    virtual const SpecialFolderIds& SpecialIds() = 0;
    // Writes lines about the object `id` opens (a 36-byte identifier in the server store, any
    // other in the local store); false when nothing was opened.
    virtual bool DescribeEntryId(Stream& out, ULONG size, const BYTE* id) = 0;
    // The lines of a server object's identifier kept by the local store (PR_REMOTE_OBJECT_ENTRYID
    // and PR_REMOTE_PARENT_ENTRYID): its type and name under the two labels.
    virtual void DescribeRemoteEntryId(Stream& out, ULONG size, const BYTE* id, const char* typeLabel,
                                       const char* nameLabel) = 0;
};

// "NAME.TAG.type" of a property (PR_SUBJECT.0037001F.unicode); a multi-valued tag names its
// directory with a negative index ("...mv_binary") and element `index` otherwise
// ("...001.binary"). The name is the known-property table's, else "NAMED" (identifiers from
// 0x8000) or "UNKNOWN".
std::string PropertyFileName(ULONG tag, std::int32_t index, bool binaryAsText);

// The content of a property file: element `index` of a multi-valued value (an index outside the
// value gives an "INVALID INDEX" line), or the value. String and binary values are raw bytes,
// copied (the stream outlives the value); with `binaryAsText` a binary is shown as its hex and
// ASCII views and what its bytes identify; with `asciiStrings` a Unicode text is converted to
// US-ASCII with its terminating zero. One reference for the caller, positioned at 0.
Stream* RenderPropertyValue(const SPropValue& value, std::int32_t index, bool binaryAsText,
                            PropertyTextContext* context, bool asciiStrings);

// The lines of a single value's rendering (RenderPropertyValue with the element index -1), each
// without its CR LF and cut at a zero byte (an ASCII text's terminator); none for an empty one.
std::vector<std::string> RenderPropertyLines(const SPropValue& value, bool binaryAsText,
                                             PropertyTextContext* context, bool asciiStrings);

// A restriction tree as indented lines, depth 0 indented by two spaces and each level by four
// more. Below kRestrictionTextDepthLimit levels the tree is cut: that node's place holds a line
// saying so.
inline constexpr int kRestrictionTextDepthLimit = 256;
void WriteRestrictionText(Stream& out, const SRestriction* restriction, PropertyTextContext* context);

// The names of a property tag ("PR_SUBJECT [0037001F]", "NAMED [80010003]", "UNKNOWN [...]"), a
// relational operator ("EQ[4]") and a content restriction's fuzzy level
// ("SUBSTRING IGNORECASE[00010001]"), as the restriction text writes them; none ends a line.
void WritePropTagText(Stream& out, ULONG tag);
// The "LastSyncDate" line of a count of seconds since 1970, in local time with the zone's offset.
void WriteLastSyncDate(Stream& out, std::int64_t seconds);
void WriteRelOpText(Stream& out, ULONG relop);
void WriteFuzzyLevelText(Stream& out, ULONG level);

}  // namespace sorvan
