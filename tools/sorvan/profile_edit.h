// The service fields one sets on the command line without a dialog (`profile create` and `profile
// edit`): the flags applied to the stored values as the configuration dialog's controls would
// change them, then checked by the dialog's OK.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "mapi/common/profile/config_dialog_model.h"

namespace sorvan::cli {

// The edit flags given (each unset when absent).
struct ProfileEdits {
    std::optional<std::string> host;  // from --server
    std::optional<std::string> port;  // --port, else the port of --server HOST:PORT
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<bool> tls;
    std::optional<bool> remember;
    std::optional<std::string> auth;  // login, digest-md5 or gssapi
    std::optional<bool> cached;
    std::optional<std::string> pst;
    std::optional<std::string> interval;

    // Whether a field beyond the server, the account and the password is given.
    bool HasServiceFields() const {
        return port.has_value() || tls.has_value() || remember.has_value() || auth.has_value() ||
               cached.has_value() || pst.has_value() || interval.has_value();
    }
};

// The switches that take no value and the field each sets.
struct EditSwitch {
    const char* name;
    std::optional<bool> ProfileEdits::*field;
    bool value;
};
inline constexpr EditSwitch kEditSwitches[] = {
    {"--tls", &ProfileEdits::tls, true},
    {"--no-tls", &ProfileEdits::tls, false},
    {"--remember-password", &ProfileEdits::remember, true},
    {"--no-remember-password", &ProfileEdits::remember, false},
    {"--cached", &ProfileEdits::cached, true},
    {"--no-cached", &ProfileEdits::cached, false},
};

// Reads the edit flags out of the valued flags and switches given. False with the problem for
// --server that is not HOST[:PORT] or a switch given both ways.
bool ReadProfileEdits(const std::map<std::string, std::string>& flags, ProfileEdits* edits, std::string* problem);

// "HOST[:PORT]" or "[IPv6][:PORT]": the host and, when given, the port text. False for an empty
// host or an empty port after the colon.
bool SplitServerText(const std::string& server, std::string* host, std::optional<std::string>* port);

struct EditOutcome {
    std::string refusedFlag;  // the flag whose value the dialog's OK refuses; empty: accepted
    ServiceSettings values;
};
// The stored values with the edits applied: TLS moves an unchanged standard port (143 and 993),
// cached mode without a stored or given path takes the default one in local application data
// (`profile` is the sanitised profile name), then the dialog's OK checks them.
EditOutcome ApplyProfileEdits(const ServiceSettings& stored, const ProfileEdits& edits, std::u16string_view profile,
                              const PstFolders& folders);

}  // namespace sorvan::cli
