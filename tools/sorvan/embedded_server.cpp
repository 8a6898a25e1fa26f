#include "tools/sorvan/embedded_server.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace sorvan::cli {
namespace {

// The server stops by itself after this long even if this process dies without stopping it.
constexpr int kMaxSeconds = 900;

std::string Python() {
    const char* named = std::getenv("SORVAN_PYTHON3");
    return named != nullptr && *named != '\0' ? named : "/usr/bin/python3";
}

// Single quotes for the shell; a quote inside becomes '\''.
std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Runs the command; its standard output in `output`; the exit status, or -1.
int Run(const std::string& command, std::string* output) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        if (output != nullptr && output->size() < (1 << 20)) {
            output->append(buffer, got);
        }
    }
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::uint16_t Port(const std::string& text) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    return end != text.c_str() && *end == '\0' && value > 0 && value < 65536 ? static_cast<std::uint16_t>(value) : 0;
}

}  // namespace

std::string EmbeddedServer::Script() {
    const char* named = std::getenv("SORVAN_SERVER_SCRIPT");
    if (named != nullptr && *named != '\0') {
        return named;
    }
    // The build puts the server (a link to tests/server) in sorvan's installation folder.
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (self.parent_path() / "server" / "mailbox_server.py").string();
}

bool EmbeddedServer::Start(const std::string& directory, std::string* error) {
    const std::string marker = directory + "/seeded";
    struct stat status;
    if (::stat(marker.c_str(), &status) != 0) {
        const std::string seed = Python() + " " + Quoted(Script()) + " seed " + Quoted(directory) + " 2>&1";
        std::string output;
        if (Run(seed, &output) != 0) {
            *error = "the embedded server's mailbox could not be seeded: " + output;
            return false;
        }
        std::ofstream(marker) << "seeded\n";
    }
    const std::string start = Python() + " " + Quoted(Script()) + " start --dir " + Quoted(directory) +
                              " --max-time " + std::to_string(kMaxSeconds) + " 2>&1";
    std::string output;
    const int exit = Run(start, &output);
    std::map<std::string, std::string> settings;
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos) {
            end = output.size();
        }
        const std::string line = output.substr(at, end - at);
        if (const size_t equals = line.find('='); equals != std::string::npos) {
            settings[line.substr(0, equals)] = line.substr(equals + 1);
        }
        at = end + 1;
    }
    directory_ = directory;
    running_ = exit == 0 && output.find("ready") != std::string::npos;
    imapPort_ = Port(settings["imap_port"]);
    imapsPort_ = Port(settings["imaps_port"]);
    certificate_ = settings["cert"];
    if (!running_ || imapsPort_ == 0 || certificate_.empty()) {
        Stop();
        *error = "the embedded server did not start: " + output;
        return false;
    }
    return true;
}

void EmbeddedServer::Stop() {
    if (!running_) {
        return;
    }
    running_ = false;
    Run(Python() + " " + Quoted(Script()) + " stop " + Quoted(directory_) + " >/dev/null 2>&1", nullptr);
}

}  // namespace sorvan::cli
