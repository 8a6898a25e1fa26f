// sorvan export: one message of a folder written to a file by the file's ending, as other
// programs take items: .eml (any item) through the provider library's MAPIToMIMEFile, found in
// the library as an outside program finds it; .ics (an appointment, a meeting item or a task)
// through the calendar mapper's export; .vcf (a contact or a distribution list) as a vCard. The
// file appears whole or not at all: the text goes to a temporary file beside it, renamed at the
// end.
#pragma once

#include <string>
#include <vector>

#include "tools/sorvan/mailbox_view.h"

namespace sorvan::cli {

struct ExportRequest {
    std::string file;         // the path to write; its ending chooses the format
    std::string library;      // the provider library's file (MAPIToMIMEFile for .eml)
    std::string displayName;  // the user who writes an item that names no sender (.eml)
    std::string address;
};

// What ExportMessage gives back: 0 written; 1 the item could not be read or the file written;
// 2 an ending this command does not write, or an item that cannot take the ending (the error
// names both).
int ExportMessage(IMsgStore* store, const EntryIdBytes& message, const ExportRequest& request,
                  std::string* error);

// The lower-case ending of `path` with its dot (".ics"), empty when it has none.
std::string FileEnding(const std::string& path);

}  // namespace sorvan::cli

namespace sorvan::cli {

// One item `ImportCalendarFile` made.
struct ImportedItem {
    std::string folder;   // the folder's path
    std::string kind;     // "appointment", "task" or "journal entry"
    std::string subject;  // UTF-8, as the file gave it
    int line = 0;         // the line of the file its master begins on
};

// sorvan import of a .ics file: the calendar is read through a LexerCallback, component by
// component, so a file of any number of components reads; each VEVENT, VTODO or VJOURNAL with the
// components sharing its UID (a master and its changed occurrences) becomes one new message of
// Calendar, Tasks or Journal (`folder`, when not empty, for every item), its properties and
// recipient rows made by the calendar mapper's import, then saved. Everything is read and mapped
// before the first message is made, and a failing save deletes those already saved: nothing
// half-made stays. 0 done; 1 the file does not read (the error names the file and line) or an
// item could not be stored.
int ImportCalendarFile(IMsgStore* store, const std::vector<FolderRow>& folders, const std::string& file,
                       const std::string& folder, std::vector<ImportedItem>* made, std::string* error);

}  // namespace sorvan::cli
