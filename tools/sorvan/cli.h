// The main job's command line, `sorvan`:
//
//     sorvan [--home DIR] [--profile NAME] [--json] VERB ...
//
// Verbs: help; profile create NAME [--server HOST:PORT] --user U --password P [--ca-file F |
// --pin P]; profile list|show|delete [NAME]; logon; folders; list FOLDER; show FOLDER N; draft;
// send; log; demo. Every verb takes --profile NAME (default demo). --home DIR (default
// $XDG_STATE_HOME/sorvan) holds the registry file and the embedded server's directory.
//
// Exit status: 0 done; 1 failed, with the result named ("80040111 (MAPI_E_LOGON_FAILED)") or
// the reason; 2 usage; 3 (send) the outcome is unknown: the connection was lost where the server
// may have taken the message, which stays in the Outbox. Nothing is ever asked of the user: message boxes are printed and answered
// with their default button.
#pragma once

namespace sorvan::cli {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnknown = 3;

// Runs one command line; the exit status.
int RunCommandLine(int argc, char** argv);

}  // namespace sorvan::cli
