// What the command line keeps of a profile beside MAPI's profile: the server, the account and
// how TLS is trusted, under HKEY_CURRENT_USER\Software\Sorvan Raruderiz\Tarnid\Profiles\<profile>
// ("Server" as HOST:PORT, empty for the embedded server; "User"; "Password"; "CAFile"; "Pin";
// "Tls" "1" when TLS was asked for without a trust flag).
#pragma once

#include <string>
#include <vector>

namespace sorvan::cli {

struct ProfileSettings {
    std::string server;  // HOST:PORT; empty: the embedded server
    std::string user;
    std::string password;
    std::string caFile;
    std::string pin;
    bool tls = false;  // asked for with --tls

    bool Embedded() const { return server.empty(); }
    // TLS from the first byte: the embedded server, --tls, or a trust flag given.
    bool Tls() const { return Embedded() || tls || !caFile.empty() || !pin.empty(); }
};

// Creates the MAPI profile and writes the settings; false with the reason (a profile of that
// name exists, the registry cannot be written).
bool CreateProfileSettings(const std::string& profile, const ProfileSettings& settings, std::string* error);
// Rewrites the settings of an existing profile.
bool UpdateProfileSettings(const std::string& profile, const ProfileSettings& settings, std::string* error);
bool ReadProfileSettings(const std::string& profile, ProfileSettings* settings, std::string* error);
bool DeleteProfileSettings(const std::string& profile, std::string* error);
bool ListProfileNames(std::vector<std::string>* names, std::string* error);

// Writes HKEY_LOCAL_MACHINE\SOFTWARE\Sorvan Raruderiz\Tarnid "InstallPath" (the native view,
// which readers try first; ending with the path separator) when it is missing or names a folder
// that is gone.
void EnsureInstallPath(const std::string& path);
// That value ("" when it is missing).
std::string ReadInstallPath();

// "HOST:PORT" into its parts; false when it is not one (a port of 1 to 65535).
bool SplitServer(const std::string& server, std::string* host, unsigned* port);

}  // namespace sorvan::cli
