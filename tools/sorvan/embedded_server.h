// The mailbox server the command line runs against when a profile names no server: the stateful
// mailbox server of tests/server, serving from a directory of the home that it keeps between
// runs (seeded once with a mailbox of sample messages), started for one run and stopped at its
// end. Its implicit-TLS port is used, trusting the certificate it made at its start.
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

    // Seeds `directory` on first use, then starts the server there; false with the reason.
    bool Start(const std::string& directory, std::string* error);
    void Stop();

    std::uint16_t ImapsPort() const { return imapsPort_; }
    std::uint16_t ImapPort() const { return imapPort_; }
    const std::string& Certificate() const { return certificate_; }
    bool Running() const { return running_; }

    // The server script: $SORVAN_SERVER_SCRIPT, or server/mailbox_server.py in the folder of the
    // running program (the build links it to tests/server of the tree this was built from).
    static std::string Script();

private:
    std::string directory_;
    std::uint16_t imapPort_ = 0;
    std::uint16_t imapsPort_ = 0;
    std::string certificate_;
    bool running_ = false;
};

}  // namespace sorvan::cli
