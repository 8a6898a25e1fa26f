#include "tools/sorvan/embedded_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace sorvan::cli {
namespace {

// The server stops by itself after this long whatever its users do: a bound, not its lifetime
// (which the users' lock decides).
constexpr int kMaxSeconds = 7 * 24 * 3600;
// How long a command waits for another one of the home to start the server, or for a stopping
// server's supervisor to be gone.
constexpr auto kLockWait = std::chrono::seconds(120);

std::string Python() {
    const char* named = std::getenv("SORVAN_PYTHON3");
    return named != nullptr && *named != '\0' ? named : "/usr/bin/python3";
}

std::string Linger() {
    const char* named = std::getenv("SORVAN_SERVER_LINGER");
    if (named == nullptr || *named == '\0') {
        return "30";
    }
    char* end = nullptr;
    const double seconds = std::strtod(named, &end);
    return end != named && *end == '\0' && seconds >= 0 && seconds <= 86400 ? named : "30";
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
    std::FILE* pipe = ::popen(command.c_str(), "re");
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
    return end != text.c_str() && *end == '\0' && value > 0 && value < 65536
               ? static_cast<std::uint16_t>(value)
               : 0;
}

// "key=value" lines.
std::map<std::string, std::string> Settings(const std::string& text) {
    std::map<std::string, std::string> settings;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (const size_t equals = line.find('='); equals != std::string::npos) {
            settings[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return settings;
}

bool ProcessAlive(const std::string& pidText) {
    char* end = nullptr;
    const long pid = std::strtol(pidText.c_str(), &end, 10);
    if (end == pidText.c_str() || pid <= 0) {
        return false;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool Listening(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(s);
    return connected;
}

// flock with a bounded wait; the descriptor, or -1.
int LockFile(const std::string& path, int operation) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    while (::flock(fd, operation | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fd;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

bool EmbeddedServer::Attach(const std::string& directory) {
    std::map<std::string, std::string> settings = Settings(ReadFile(directory + "/instance"));
    const std::uint16_t imaps = Port(settings["imaps_port"]);
    if (imaps == 0 || settings["cert"].empty() || !ProcessAlive(settings["pid"]) || !Listening(imaps)) {
        return false;
    }
    imapPort_ = Port(settings["imap_port"]);
    imapsPort_ = imaps;
    controlPort_ = Port(settings["control_port"]);
    certificate_ = settings["cert"];
    return true;
}

bool EmbeddedServer::Launch(const std::string& directory, std::string* error) {
    // A server that stopped for want of users may still be ending: its supervisor removes its
    // pid file last, and a second one in the same directory must not start before.
    const std::string supervisor = directory + "/supervisor.pid";
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    while (std::filesystem::exists(supervisor) && ProcessAlive(ReadFile(supervisor)) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The mailbox is seeded once, with the extras (the folder tree, the typed folders, Contacts as
    // the address book folder) that later verbs rely on. A mailbox seeded before the extras were
    // (its marker says "seeded" alone) gets them added, its messages kept.
    const std::string marker = directory + "/seeded";
    const std::string seeded = ReadFile(marker);
    if (seeded.find("extras") == std::string::npos) {
        const std::string seed = Python() + " " + Quoted(Script()) + " seed " + Quoted(directory) +
                                 (seeded.empty() ? "" : " --messages 0") + " --extras 2>&1";
        std::string output;
        if (Run(seed, &output) != 0) {
            *error = "the embedded server's mailbox could not be seeded: " + output;
            return false;
        }
        std::ofstream(marker) << "seeded extras\n";
    }
    const std::string start = Python() + " " + Quoted(Script()) + " start --dir " + Quoted(directory) +
                              " --max-time " + std::to_string(kMaxSeconds) + " --users-lock " +
                              Quoted(directory + "/users.lock") + " --linger " + Linger() + " 2>&1";
    std::string output;
    const int exit = Run(start, &output);
    if (exit != 0 || output.find("ready") == std::string::npos || !Attach(directory)) {
        *error = "the embedded server did not start: " + output;
        return false;
    }
    return true;
}

bool EmbeddedServer::Start(const std::string& directory, std::string* error) {
    Stop();
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    // One command at a time decides whether a server runs; the others wait for it.
    const int starting = LockFile(directory + "/start.lock", LOCK_EX);
    if (starting < 0) {
        *error = "another sorvan of this home is starting the embedded server and has not finished";
        return false;
    }
    // A user from here on: a server found stopping holds this lock until its instance is gone.
    usersLock_ = LockFile(directory + "/users.lock", LOCK_SH);
    bool ready = usersLock_ >= 0;
    if (!ready) {
        *error = "the embedded server's users' lock cannot be taken in " + directory;
    } else if (!Attach(directory)) {
        ready = Launch(directory, error);
    }
    ::close(starting);
    if (!ready) {
        Stop();
    }
    return ready;
}

void EmbeddedServer::StopServer(const std::string& directory) {
    if (std::filesystem::exists(directory + "/supervisor.pid")) {
        Run(Python() + " " + Quoted(Script()) + " stop " + Quoted(directory) + " >/dev/null 2>&1", nullptr);
    }
}

void EmbeddedServer::Stop() {
    if (usersLock_ >= 0) {
        ::close(usersLock_);
        usersLock_ = -1;
    }
}

}  // namespace sorvan::cli
