// The mailbox server the command line runs against when a profile names no server: the stateful
// mailbox server of tests/server, serving from a directory of the home that it keeps between
// runs (seeded once with a mailbox of sample messages). Its implicit-TLS port is used, trusting
// the certificate it made at its start.
//
// One server serves a home, however many commands run there at once: the first command starts it
// (under "start.lock" in the directory, so that two never start two) and later ones attach to it
// through the settings it wrote ("instance"). Each command holds a shared lock on "users.lock"
// while it uses the server; the server stops once nobody has held that lock for its linger
// ($SORVAN_SERVER_LINGER seconds, default 30), so a command killed with SIGKILL leaves no server
// behind for longer than that.
#pragma once

#include <cstdint>
#include <string>

namespace sorvan::cli {

class EmbeddedServer {
public:
    EmbeddedServer() = default;
    EmbeddedServer(const EmbeddedServer&) = delete;
    EmbeddedServer& operator=(const EmbeddedServer&) = delete;
    ~EmbeddedServer() { Stop(); }

    // Attaches to the home's server in `directory`, or seeds the directory on first use and starts
    // one there; false with the reason.
    bool Start(const std::string& directory, std::string* error);
    // Lets go of the server (it stops by itself once no command uses it).
    void Stop();

    std::uint16_t ImapsPort() const { return imapsPort_; }
    std::uint16_t ImapPort() const { return imapPort_; }
    std::uint16_t ControlPort() const { return controlPort_; }
    const std::string& Certificate() const { return certificate_; }
    bool Running() const { return usersLock_ >= 0; }

    // Stops the server serving `directory` now, users or not (the demo's home goes at its end);
    // nothing when none runs.
    static void StopServer(const std::string& directory);

    // The server script: $SORVAN_SERVER_SCRIPT, or server/mailbox_server.py in the folder of the
    // running program (the build links it to tests/server of the tree this was built from).
    static std::string Script();

private:
    // Reads the settings of a running server from "instance"; false when there is none or its
    // supervisor is gone.
    bool Attach(const std::string& directory);
    bool Launch(const std::string& directory, std::string* error);

    int usersLock_ = -1;  // the shared lock on users.lock, held while this command uses the server
    std::uint16_t imapPort_ = 0;
    std::uint16_t imapsPort_ = 0;
    std::uint16_t controlPort_ = 0;
    std::string certificate_;
};

}  // namespace sorvan::cli
