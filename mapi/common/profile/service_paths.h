// Names and paths the service's dialogs make: the sanitised profile name, the name parts of a
// default offline-store file name, the default offline-store path and where the autodiscovery
// library lies.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace sorvan {

// The profile name reduced to letters, digits, '-', '.' and '_' (letters and digits of any
// script; every other character, a lone surrogate included, is dropped).
std::u16string SanitiseProfileName(std::u16string_view name);

enum class NamePartKind {
    kManual,      // the configuration dialog's account and profile parts
    kDiscovered,  // the autodiscovery dialog's parts: '@' and '.' are replaced as well
};
// A name part of a file name: '<', '>', ':', '"', '/', '\', '|', '?', '*' and the control
// characters (U+0000 to U+001F, which no file name may hold) each replaced by '_'.
std::u16string SanitiseNamePart(std::u16string_view part, NamePartKind kind);

// folder/Microsoft/Outlook/<stem>[-<part>]....pst: each part that is not empty joins with '-';
// the parts are taken as given (sanitise them first). One separator between the folder and the
// rest, whether or not the folder ends with one.
std::u16string DefaultPstPath(std::u16string_view folder, std::u16string_view stem,
                              std::initializer_list<std::u16string_view> parts);
// The folder that DefaultPstPath puts the file in.
std::u16string DefaultPstFolder(std::u16string_view folder);

// The folders and file stem default offline-store paths are made of.
struct PstFolders {
    std::u16string documents;     // the user's Documents folder
    std::u16string localAppData;  // the user's local application data
    std::u16string stem;          // branding text 142
};
// This user's folders (each created when missing; "" when there is none) and `stem`.
PstFolders UserPstFolders(std::u16string stem);

// The autodiscovery library in the installation folder, joined with one separator (the folder
// as kept in the registry may or may not end with one); "" for an empty folder.
std::string AutodiscoveryLibraryPath(std::string_view installPath);

}  // namespace sorvan
