// The main job's command line, `sorvan`:
//
//     sorvan [--home DIR] [--profile NAME] [--json] [--verbose] VERB ... [--help]
//
// The verbs and their options are in verb_table.h. Exit status: 0 done; 1 failed, with the result
// named ("80040111 (MAPI_E_LOGON_FAILED)") or the reason; 2 usage; 3 (send) the outcome is unknown:
// the connection was lost where the server may have taken the message, which stays in the Outbox.
// With --json every outcome is one JSON object on standard output, failures and usage errors too
// ({"ok":false,"error":...,"exit":N}). Nothing is ever asked of the user but a password missing
// from the profile verbs: message boxes are printed and answered with their default button.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tools/sorvan/draft_message.h"

namespace sorvan::cli {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnknown = 3;

// Runs one command line; the exit status.
int RunCommandLine(int argc, char** argv);

// The command line as the verbs read it, nothing run (the argument reader's entry point for its
// fuzz target): the words, the options and, when --subject and --body are given, the message
// they describe; or the usage problem.
struct CommandLineReading {
    bool usage = false;  // refused; `problem` says why
    std::string problem;
    std::string home;
    std::string profile;
    bool json = false;
    bool yes = false;
    bool keepUnread = false;
    bool withMessages = false;
    bool permanent = false;
    bool help = false;  // -h or --help
    std::string verb;   // "list", "profile create"; empty before a verb
    std::vector<std::string> words;
    std::map<std::string, std::string> flags;
    std::map<std::string, std::vector<std::string>> lists;
    bool message = false;  // --subject and --body given: `request` holds the message
    DraftRequest request;
};
CommandLineReading ReadCommandLine(int argc, char** argv);

}  // namespace sorvan::cli
