// The command line's dialog runners: the configuration dialog keeps the values, the logon dialog
// asks for the password on the terminal, not echoed.
#pragma once

#include <string>

#include "mapi/common/profile/service_entry.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan::cli {

// The longest password line read; a longer one is refused (the dialog is cancelled).
inline constexpr std::size_t kMaxPasswordLine = 1024;

// Writes `prompt` to `output` and reads one line from the terminal `input` with echo off; the
// terminal's settings are restored on every path. True with the line (without its end) when one
// was typed; false on EOF before the line's end, on a read failure, on a line longer than
// kMaxPasswordLine, or when `input` is no terminal.
bool ReadHiddenLine(int input, int output, const std::string& prompt, std::string* line);

// The logon dialog over `input` and `output`: "Password for <user> on <server>: " from the
// nineteen values, the typed password put into the array (memory linked to it). S_OK; an empty
// line, EOF or no terminal: MAPI_E_USER_CANCEL.
HRESULT PromptLogonPassword(int input, int output, LPSPropValue values);

// The configuration dialog: the values as they are, and after a failed test (the dialog would
// come back) the user gives up. The logon dialog asks for the password (PromptLogonPassword) when
// standard input and standard error are a terminal; without one nobody is asked: cancelled.
class CommandLineDialogs : public ServiceDialogs {
public:
    HRESULT ShowServiceConfigDialog(ServiceUIContext& ui) override;
    HRESULT ShowServiceLogonDialog(ServiceUIContext& ui) override;

private:
    int configRuns_ = 0;
};

}  // namespace sorvan::cli
