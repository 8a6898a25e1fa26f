/*
 * Tests the pipes through the public Win32 calls, with server and writers in one process. That
 * works on a single thread because a writer's connection and message wait in the server's backlog:
 * Send can finish and close before the server connects. Threads appear only where a call has to
 * block until the stop event. The fixture points the runtime folder at a temporary directory, so
 * tests can share one pipe name without meeting each other or the user's real pipes.
 */
#include "platform/win32/named_pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/error.h"
#include "platform/win32/file.h"
#include "platform/win32/sync.h"
#include "platform/win32/testing/scoped_environment.h"
#include "platform/win32/testing/temp_directory.h"

namespace {

constexpr char kName[] = "\\\\.\\pipe\\C:/mail/cache.pst";

// Each test gets a runtime folder of its own.
class NamedPipeTest : public ::testing::Test {
protected:
    void SetUp() override { environment_.Set("XDG_RUNTIME_DIR", directory_.Path()); }

    // The two 1028 sizes have no effect on the server; the limit the tests meet is the size given
    // to ReadFile.
    static HANDLE Serve(const char* name = kName) {
        return CreateNamedPipeA(
            name, PIPE_ACCESS_INBOUND,
            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 1028, 1028,
            NMPWAIT_USE_DEFAULT_WAIT, nullptr);
    }

    static HANDLE OpenWriter(const char* name = kName) {
        return CreateFileA(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }

    // Connects, writes one message and closes, as a forwarding process does.
    static bool Send(const std::vector<unsigned char>& message, const char* name = kName) {
        HANDLE writer = OpenWriter(name);
        if (writer == INVALID_HANDLE_VALUE) {
            return false;
        }
        DWORD written = 0;
        const BOOL ok =
            WriteFile(writer, message.data(), static_cast<DWORD>(message.size()), &written, nullptr);
        CloseHandle(writer);
        return ok && written == message.size();
    }

    // Members are destroyed in reverse order, so environment_ goes while the directory it points
    // to still exists.
    win32::test::TemporaryDirectory directory_;
    win32::test::ScopedEnvironment environment_;
};

std::vector<unsigned char> Pattern(std::size_t size, unsigned char seed) {
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // Steps of 7 modulo 256 repeat only after 256 bytes, so a shifted or cut message shows.
        // Pattern(8, 2) is 2, 9, 16 and so on up to 51.
        bytes[i] = static_cast<unsigned char>(seed + i * 7);
    }
    return bytes;
}

TEST_F(NamedPipeTest, EachMessageArrivesWholeWithItsBounds) {
    HANDLE pipe = Serve();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    // From the empty message to one that fills the 1028-byte buffer exactly.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{28},
                                   std::size_t{1027}, std::size_t{1028}}) {
        SCOPED_TRACE(size);
        const std::vector<unsigned char> sent = Pattern(size, static_cast<unsigned char>(size));
        ASSERT_TRUE(Send(sent)) << GetLastError();
        ASSERT_TRUE(ConnectNamedPipe(pipe, nullptr)) << GetLastError();
        // Odd starting values show that the call itself wrote the results: for the empty message
        // read has to go from 77 to 0.
        std::vector<unsigned char> got(1028, 0xEE);
        DWORD read = 77;
        ASSERT_TRUE(ReadFile(pipe, got.data(), 1028, &read, nullptr)) << GetLastError();
        got.resize(read);
        EXPECT_EQ(got, sent);
        EXPECT_TRUE(DisconnectNamedPipe(pipe));
    }
    CloseHandle(pipe);
}

TEST_F(NamedPipeTest, AnOverlongMessageIsDroppedAndTheNextServed) {
    HANDLE pipe = Serve();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Send(Pattern(1029, 1)));
    ASSERT_TRUE(Send(Pattern(8, 2)));
    ASSERT_TRUE(ConnectNamedPipe(pipe, nullptr));
    std::vector<unsigned char> got(1028);
    // Starts at 5 because PipeServer::Read leaves the count alone on failure; the 0 expected below
    // has to come from ReadFile itself.
    DWORD read = 5;
    EXPECT_FALSE(ReadFile(pipe, got.data(), 1028, &read, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(read, 0u) << "nothing of the dropped message is handed on";
    // Each Send used a connection of its own, so the next message is reached only by changing
    // clients.
    ASSERT_TRUE(DisconnectNamedPipe(pipe));
    ASSERT_TRUE(ConnectNamedPipe(pipe, nullptr));
    ASSERT_TRUE(ReadFile(pipe, got.data(), 1028, &read, nullptr));
    got.resize(read);
    EXPECT_EQ(got, Pattern(8, 2));
    CloseHandle(pipe);
}

TEST_F(NamedPipeTest, WritersWithoutAServerFailAtOnce) {
    SetLastError(0);
    EXPECT_EQ(OpenWriter(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE pipe = Serve();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    CloseHandle(pipe);
    EXPECT_EQ(OpenWriter(), INVALID_HANDLE_VALUE) << "the socket file goes with its server";
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(NamedPipeTest, TheBacklogHoldsSixteenWritersThenConnectsFailBusyWithinTheBound) {
    HANDLE pipe = Serve();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    int sent = 0;
    // 40 only bounds the loop; the sends should stop at 16 to 18. Each message is its own index,
    // which lets the reads below check the order.
    for (; sent < 40; ++sent) {
        if (!Send({static_cast<unsigned char>(sent)})) {
            break;
        }
    }
    // The failed Send returned straight from opening, so the last error is still that of the
    // connect.
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    // The kernel may let one more in than the backlog asks.
    EXPECT_GE(sent, win32::kPipeBacklog);
    EXPECT_LE(sent, win32::kPipeBacklog + 2);
    for (int i = 0; i < sent; ++i) {
        ASSERT_TRUE(ConnectNamedPipe(pipe, nullptr));
        unsigned char byte = 0xFF;
        DWORD read = 0;
        ASSERT_TRUE(ReadFile(pipe, &byte, 1, &read, nullptr));
        EXPECT_EQ(read, 1u);
        EXPECT_EQ(byte, i) << "writers are served in the order they came";
        ASSERT_TRUE(DisconnectNamedPipe(pipe));
    }
    EXPECT_TRUE(Send({9})) << "room again once the server accepted";
    CloseHandle(pipe);
}

TEST_F(NamedPipeTest, TheStopEventEndsTheWaitForAWriterAndForItsMessage) {
    HANDLE pipe = Serve();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    // Manual-reset and not yet set: once set it stays so, which the last wait of this test relies
    // on.
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(win32::SetNamedPipeStopEvent(pipe, stop));

    BOOL connected = TRUE;
    DWORD error = 0;
    std::thread waiter([&] {
        connected = ConnectNamedPipe(pipe, nullptr);
        // Read on the thread whose call failed, as the last error belongs to a thread.
        error = GetLastError();
    });
    // Gives the thread time to block. Should it be late, it finds the event set and ends the same
    // way.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(stop);
    waiter.join();
    EXPECT_FALSE(connected);
    EXPECT_EQ(error, ERROR_OPERATION_ABORTED);

    // A writer that connects and holds the pipe without writing: the stop ends the read too.
    ResetEvent(stop);
    // Kept open on purpose: closing it would end the read with success and 0 bytes.
    HANDLE holder = OpenWriter();
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(ConnectNamedPipe(pipe, nullptr));
    BOOL readOk = TRUE;
    std::thread reader([&] {
        unsigned char buffer[8];
        DWORD read = 0;
        readOk = ReadFile(pipe, buffer, sizeof buffer, &read, nullptr);
        error = GetLastError();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(stop);
    reader.join();
    EXPECT_FALSE(readOk);
    EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
    // Already set: no wait at all.
    EXPECT_TRUE(DisconnectNamedPipe(pipe));
    // Without the disconnect before it this would fail with ERROR_PIPE_CONNECTED and never look at
    // the event.
    EXPECT_FALSE(ConnectNamedPipe(pipe, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    CloseHandle(holder);
    CloseHandle(pipe);
    CloseHandle(stop);
}

TEST_F(NamedPipeTest, ALiveNameIsBusyAndADeadServersSocketIsReplaced) {
    HANDLE pipe = Serve();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    // The second server's probe connects to the first, which proves it alive.
    EXPECT_EQ(Serve(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    CloseHandle(pipe);

    // A socket file left by a server that died without removing it.
    const std::string path = win32::PipeSocketPath(kName);
    ASSERT_FALSE(path.empty());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // bind creates the file and close does not remove it, so a connect is refused as with a dead
    // server.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    pipe = Serve();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(Send({1, 2, 3}));
    CloseHandle(pipe);
}

TEST_F(NamedPipeTest, NamesMapToHashedSocketsInThePrivateFolder) {
    const std::string a = win32::PipeSocketPath(kName);
    const std::string b = win32::PipeSocketPath("\\\\.\\pipe\\C:/mail/other.pst");
    // 609 characters, far beyond what a socket path holds.
    const std::string longName = "\\\\.\\pipe\\" + std::string(600, 'x');
    const std::string c = win32::PipeSocketPath(longName);
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a, b);
    EXPECT_LT(c.size(), sizeof(sockaddr_un::sun_path)) << "any name fits a socket path";
    // rfind from position 0 matches only at the start, so this tests the prefix.
    EXPECT_EQ(a.rfind(directory_.Path() + "/sorvan/", 0), 0u) << a;
    struct stat status;
    ASSERT_EQ(::stat((directory_.Path() + "/sorvan").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // In turn: empty, no prefix, nothing after the prefix, a misspelled prefix.
    for (const char* bad : {"", "C:/mail/cache.pst", "\\\\.\\pipe\\", "\\\\.\\pip\\x"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(win32::PipeSocketPath(bad), "");
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    }
}

TEST_F(NamedPipeTest, AFolderThatIsALinkIsRefused) {
    const std::string elsewhere = directory_.Path() + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    // The target is a good folder of the same user, so the link itself is the only ground for
    // refusal.
    ASSERT_EQ(::symlink(elsewhere.c_str(), (directory_.Path() + "/sorvan").c_str()), 0);
    EXPECT_EQ(Serve(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenWriter(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(NamedPipeTest, ModesOutsideTheOneServedAreRefused) {
    EXPECT_EQ(CreateNamedPipeA(kName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, 0, 0, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(CreateNamedPipeA(kName, PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE, 2, 0, 0, 0, nullptr),
              INVALID_HANDLE_VALUE);
    // The refused calls never got to binding, so the name is still free.
    HANDLE pipe = Serve();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateFileA(kName, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(CreateFileA(kName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DWORD written = 0;
    EXPECT_FALSE(WriteFile(pipe, "x", 1, &written, nullptr)) << "the server's end only reads";
    // No writer is connected, since both refused opens above failed before connecting.
    EXPECT_FALSE(DisconnectNamedPipe(pipe));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);
    CloseHandle(pipe);
}

}  // namespace
