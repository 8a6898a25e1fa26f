// Named pipes between the processes of one user, for messages of one direction: a server reads
// messages that writers in this or other processes send it, one message per read, message bounds
// kept.
//
// A name "\\.\pipe\<anything>" is served by an AF_UNIX SOCK_SEQPACKET socket in a folder of the
// user: "$XDG_RUNTIME_DIR/sorvan", else "/tmp/sorvan-<uid>", made 0700 and refused
// (ERROR_ACCESS_DENIED) when it is a symbolic link, not a directory or not the user's. The socket
// file is named by a hash of the whole name (socket paths hold 108 bytes, pipe names do not).
//
// What is served:
// - CreateNamedPipeA: inbound (PIPE_ACCESS_INBOUND), message type, one instance. A name that a
//   live server holds fails with ERROR_PIPE_BUSY; a socket left by a dead server is replaced. Up
//   to kPipeBacklog writers wait for the server's next ConnectNamedPipe.
// - ConnectNamedPipe waits for a writer, or for the pipe's stop event (SetNamedPipeStopEvent):
//   FALSE with ERROR_OPERATION_ABORTED once that event is set. A writer of another user is
//   refused (its connection closed) and the wait goes on. ERROR_PIPE_CONNECTED while a writer
//   is connected.
// - ReadFile on the server reads one message: TRUE with 0 bytes for an empty message or a writer
//   that left without writing; a message longer than the buffer is dropped whole (FALSE,
//   ERROR_MORE_DATA, nothing read). The read waits at most kPipeReadMilliseconds for the writer
//   (ERROR_TIMEOUT) and ends at the stop event (ERROR_OPERATION_ABORTED): a writer holding the
//   connection can neither keep other writers out for long nor hold up a stop.
// - DisconnectNamedPipe drops the connected writer; CloseHandle also removes the socket file.
// - CreateFileA of a pipe name (OPEN_EXISTING, GENERIC_WRITE only) connects a writer, waiting
//   at most kPipeConnectMilliseconds while the server's backlog is full (then ERROR_PIPE_BUSY);
//   without a server: ERROR_FILE_NOT_FOUND. A server of another user is refused
//   (ERROR_ACCESS_DENIED). WriteFile sends the whole buffer as one message.
//
// Threads: one thread at a time per handle; the stop event may be set from any thread and must
// outlive the waits on the pipe.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32/types.h"

inline constexpr DWORD PIPE_ACCESS_INBOUND = 0x00000001;
inline constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x00000002;
inline constexpr DWORD PIPE_ACCESS_DUPLEX = 0x00000003;
inline constexpr DWORD PIPE_WAIT = 0x00000000;
inline constexpr DWORD PIPE_READMODE_MESSAGE = 0x00000002;
inline constexpr DWORD PIPE_TYPE_MESSAGE = 0x00000004;
inline constexpr DWORD PIPE_REJECT_REMOTE_CLIENTS = 0x00000008;
inline constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0;

// `securityAttributes` must be null; `maxInstances` must be 1. The buffer sizes are advisory.
HANDLE CreateNamedPipeA(LPCSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outBufferSize,
                        DWORD inBufferSize, DWORD defaultTimeOut, void* securityAttributes);
// `overlapped` must be null.
BOOL ConnectNamedPipe(HANDLE pipe, void* overlapped);
BOOL DisconnectNamedPipe(HANDLE pipe);

namespace win32 {

inline constexpr int kPipeBacklog = 16;
inline constexpr DWORD kPipeConnectMilliseconds = 100;
inline constexpr DWORD kPipeReadMilliseconds = 2000;

// The event (CreateEventA, best manual-reset) whose setting ends the server's waits; null takes
// it away. Not part of the platform's interface: its pipes are woken by a message or by closing.
BOOL SetNamedPipeStopEvent(HANDLE pipe, HANDLE event);

// Whether `name` is a pipe name ("\\.\pipe\" and at least one character).
bool IsPipeName(std::string_view name);
// The socket path that serves a pipe name, the user's folder made when missing; "" with the last
// error set (ERROR_INVALID_NAME, ERROR_ACCESS_DENIED, ERROR_FILENAME_EXCED_RANGE).
std::string PipeSocketPath(std::string_view name);

}  // namespace win32
