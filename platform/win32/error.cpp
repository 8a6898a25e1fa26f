/*
 * Keeps a last error for each thread and turns system and socket codes into English text. Code is
 * recorded with SetLastError and read back on the same thread with GetLastError; nothing here
 * clears it on success. FormatMessageA looks a code up in a fixed table and copies the text with a
 * line end into the caller's buffer. Its own failures are recorded through SetLastError too, so
 * they replace the code that was there before.
 */
#include "platform/win32/error.h"

#include <cstring>

#include "platform/win32/winsock.h"

namespace {

// Every thread starts with 0, which is ERROR_SUCCESS, and does not see or overwrite the value of
// another, so no lock is needed.
thread_local DWORD t_lastError = 0;

// One row of the table. The text points to a string literal, which lives as long as the program,
// so FindSystemMessage can hand the pointer out without copying.
struct SystemMessage {
    DWORD code;
    const char* text;
};

// Our own wording of the system codes the program raises or meets.
constexpr SystemMessage kSystemMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file: too many files are open."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory is available to process this command."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory is available to complete this operation."},
    {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION, "The process cannot access the file because another process is using it."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_HANDLE_DISK_FULL, "The disk is full."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_NEGATIVE_SEEK, "An attempt was made to move the file pointer before the beginning of the file."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_BROKEN_PIPE, "The pipe was closed by its other end."},
    {ERROR_BAD_ARGUMENTS, "One or more arguments are not correct."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_BAD_EXE_FORMAT, "The file is not a valid application or library for this system."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_FILE_TOO_LARGE, "The file size exceeds the limit allowed."},
    {ERROR_PIPE_BUSY, "Every instance of the pipe is busy."},
    {ERROR_NO_DATA, "The pipe is closing."},
    {ERROR_PIPE_NOT_CONNECTED, "No process is connected to the pipe."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller."},
    {ERROR_MR_MID_NOT_FOUND, "The system cannot find message text for the message number."},
    {ERROR_ARITHMETIC_OVERFLOW, "Arithmetic result exceeded 32 bits."},
    {ERROR_PIPE_CONNECTED, "A process is already connected to the pipe."},
    {ERROR_OPERATION_ABORTED, "The operation was stopped on request."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system."},
    // The socket and resolver codes a connection to a server meets.
    {WSAENETDOWN, "The network is down."},
    {WSAENETUNREACH, "The network cannot be reached from this computer."},
    {WSAECONNABORTED, "The connection was aborted by this computer."},
    {WSAECONNRESET, "The connection was reset by the remote host."},
    {WSAENOTCONN, "The socket is not connected."},
    {WSAETIMEDOUT, "The connection attempt timed out: the remote host did not answer."},
    {WSAECONNREFUSED, "The connection was refused: nothing listens on that port of the remote host."},
    {WSAEHOSTUNREACH, "The remote host cannot be reached."},
    {WSAHOST_NOT_FOUND, "The host name is unknown."},
    {WSATRY_AGAIN, "The host name cannot be resolved now: the name server did not answer."},
    {WSANO_RECOVERY, "The host name cannot be resolved: the name server failed."},
    {WSANO_DATA, "The host name is known but has no address."},
};

const char* FindSystemMessage(DWORD code) {
    // A linear search in which the first matching row wins, so a second row with the same code
    // would never be reached. Null tells FormatMessageA that the code has no text.
    for (const SystemMessage& message : kSystemMessages) {
        if (message.code == code) {
            return message.text;
        }
    }
    return nullptr;
}

}  // namespace

void SetLastError(DWORD code) {
    t_lastError = code;
}

DWORD GetLastError() {
    return t_lastError;
}

DWORD FormatMessageA(DWORD flags, LPCVOID /*source*/, DWORD messageId, DWORD /*languageId*/, LPSTR buffer,
                     DWORD size, va_list* /*arguments*/) {
    // The table is the one source of texts, so the flag is required and the source, language and
    // arguments are ignored. The buffer must come from the caller; nothing is allocated.
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* text = FindSystemMessage(messageId);
    if (text == nullptr) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    // For ERROR_ACCESS_DENIED the text has 17 characters, so length is 19 and the buffer needs 20
    // bytes with the terminator. A size of 19 fails, and nothing is written.
    const std::size_t length = std::strlen(text) + 2;  // with CR LF
    if (length + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, text, length - 2);
    // Copies three bytes: CR, LF and the literal's own terminator. The returned length leaves the
    // terminator out.
    std::memcpy(buffer + length - 2, "\r\n", 3);
    return static_cast<DWORD>(length);
}
