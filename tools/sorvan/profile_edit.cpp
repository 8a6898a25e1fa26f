/*
 * Turns the command line's profile flags into settings by way of the configuration dialog's own
 * state and rules. ReadProfileEdits collects the flags into ProfileEdits, where an unset field
 * means that the stored value stays. ApplyProfileEdits loads the stored settings into a
 * ConfigDialogState, lays the edits over it in an order that matters, and lets CollectConfigValues
 * check the whole. A refusal comes back as the name of a flag.
 */
#include "tools/sorvan/profile_edit.h"

#include "platform/win32/utf.h"

namespace sorvan::cli {

namespace {

// Nothing when the flag is absent; a flag given with an empty text is an edit to the empty text.
std::optional<std::string> Flag(const std::map<std::string, std::string>& flags, const char* name) {
    const auto found = flags.find(name);
    return found == flags.end() ? std::nullopt : std::optional<std::string>(found->second);
}

std::u16string Wide(const std::string& text) {
    return win32::Utf8ToUtf16(text);
}

// The flag that sets a control of the dialog.
const char* FlagOfControl(int control) {
    // A control without a case of its own is reported as "--server", so a new field needs its case
    // here.
    switch (control) {
    case kConfigServerField: return "--server";
    case kConfigPortField: return "--port";
    case kConfigAccountField: return "--user";
    case kConfigPasswordField: return "--password";
    case kConfigIntervalField: return "--sync-interval";
    case kConfigPstField: return "--pst";
    default: return "--server";
    }
}

}  // namespace

// Splits HOST[:PORT]: "mail:993" gives "mail" and "993", "[::1]:993" gives "::1" and "993", and
// "::1" is all host. The port's text is not checked for being a number. On false, *host may
// already be overwritten, so the results count only after true.
bool SplitServerText(const std::string& server, std::string* host, std::optional<std::string>* port) {
    std::string rest;
    if (!server.empty() && server[0] == '[') {
        const size_t close = server.find(']');
        if (close == std::string::npos) {
            return false;
        }
        *host = server.substr(1, close - 1);
        rest = server.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') {
            return false;
        }
    } else {
        const size_t colon = server.find(':');
        // More than one colon without brackets: a bare IPv6 address, no port.
        if (colon != std::string::npos && server.find(':', colon + 1) == std::string::npos) {
            *host = server.substr(0, colon);
            rest = server.substr(colon);
        } else {
            *host = server;
        }
    }
    if (host->empty()) {
        return false;
    }
    // `rest` is empty or starts with the colon. Empty means no port was named; a lone colon, as in
    // "mail:", is refused.
    if (rest.empty()) {
        port->reset();
        return true;
    }
    if (rest.size() == 1) {
        return false;
    }
    *port = rest.substr(1);
    return true;
}

bool ReadProfileEdits(const std::map<std::string, std::string>& flags, ProfileEdits* edits, std::string* problem) {
    // Filled apart from *edits, which stays untouched when a flag is refused.
    ProfileEdits read;
    if (const std::optional<std::string> server = Flag(flags, "--server"); server.has_value()) {
        std::string host;
        std::optional<std::string> port;
        if (!SplitServerText(*server, &host, &port)) {
            *problem = "--server is HOST[:PORT]";
            return false;
        }
        read.host = host;
        read.port = port;
    }
    // Comes after --server so that it wins: "--server mail:143 --port 993" ends with 993.
    if (std::optional<std::string> port = Flag(flags, "--port"); port.has_value()) {
        read.port = port;
    }
    read.user = Flag(flags, "--user");
    read.password = Flag(flags, "--password");
    read.auth = Flag(flags, "--auth");
    read.pst = Flag(flags, "--pst");
    read.interval = Flag(flags, "--sync-interval");
    for (const EditSwitch& each : kEditSwitches) {
        if (flags.count(each.name) == 0) {
            continue;
        }
        // Several switches may set one field, reached through a member pointer. Two that agree are
        // accepted; two that ask for opposite values are refused.
        std::optional<bool>& field = read.*each.field;
        if (field.has_value() && *field != each.value) {
            *problem = std::string(each.name) + " contradicts another flag";
            return false;
        }
        field = each.value;
    }
    *edits = std::move(read);
    return true;
}

EditOutcome ApplyProfileEdits(const ServiceSettings& stored, const ProfileEdits& edits, std::u16string_view profile,
                              const PstFolders& folders) {
    EditOutcome outcome;
    ConfigDialogState state = StateOfStoredValues(stored);
    if (edits.host.has_value()) {
        state.server = Wide(*edits.host);
    }
    if (edits.user.has_value()) {
        state.account = Wide(*edits.user);
    }
    if (edits.password.has_value()) {
        state.password = Wide(*edits.password);
    }
    if (edits.port.has_value()) {
        state.port = Wide(*edits.port);
    }
    // The click handler runs only for a real change and after the new state is set, as in the
    // dialog. With an explicit port it is skipped, so that port stands as given.
    if (edits.tls.has_value() && *edits.tls != state.tls) {
        state.tls = *edits.tls;
        if (!edits.port.has_value()) {
            OnTlsClicked(state);
        }
    }
    if (edits.remember.has_value()) {
        state.remember = *edits.remember;
    }
    if (edits.auth.has_value()) {
        if (*edits.auth == "login") {
            state.gssapi = false;
            state.secureAuth = false;
        } else if (*edits.auth == "digest-md5") {
            state.gssapi = false;
            state.secureAuth = true;
        } else if (*edits.auth == "gssapi") {
            // secureAuth keeps its stored value here, unlike in the other two methods, which set
            // both fields.
            state.gssapi = true;
        } else {
            outcome.refusedFlag = "--auth";
            return outcome;
        }
    }
    if (edits.cached.has_value()) {
        state.cached = *edits.cached;
    }
    if (edits.interval.has_value()) {
        state.interval = Wide(*edits.interval);
    }
    // An explicit path stands, even an empty one. Otherwise a cached profile without a path has
    // OnAccountChanged run, which must follow the account and cached edits above because it works
    // on the state they leave.
    if (edits.pst.has_value()) {
        state.pstPath = Wide(*edits.pst);
    } else if (state.cached && state.pstPath.empty()) {
        OnAccountChanged(state, profile, folders);
    }
    ConfigOutcome checked = CollectConfigValues(state, stored);
    // 0 means that no control failed. `values` is filled only then, so a caller looks at
    // refusedFlag first.
    if (checked.failingControl != 0) {
        outcome.refusedFlag = FlagOfControl(checked.failingControl);
        return outcome;
    }
    outcome.values = std::move(checked.values);
    return outcome;
}

}  // namespace sorvan::cli
