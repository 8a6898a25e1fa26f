/*
 * Digests complete inputs by running an MD5 context from start to finish in one call. Texts are
 * passed on to the buffer function and paths to the descriptor function, while the stream function
 * has a read loop of its own. All of them end in FinishInto, which is reached only once the whole
 * input has been taken in. Failures are reported through the last error, through errno, or both,
 * so the cleanup in Md5OfPath preserves the two.
 */
#include "lib/base/codec/md5_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/base/codec/md5.h"
#include "lib/base/core/errors.h"
#include "lib/base/file/guarded_close.h"
#include "lib/base/stream/buffered_reader_impl.h"
#include "lib/base/stream/stream_ptr.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

constexpr int kPieceSize = 4096;

// Finishes into a local digest first, so that a failure leaves the caller's output untouched.
int FinishInto(Md5Context* context, unsigned char* digest) {
    unsigned char result[kMd5DigestSize];
    if (Md5Final(context, result) != 0) {
        return -1;
    }
    std::memcpy(digest, result, sizeof result);
    return 0;
}

// Translates the errno of a failed open into a system code; every value not listed becomes
// ERROR_INVALID_PARAMETER.
DWORD ErrorOfOpen(int error) {
    switch (error) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        default:
            return ERROR_INVALID_PARAMETER;
    }
}

}  // namespace

// A null `digest` is not tested here because Md5OfBuffer rejects it with the same error.
int Md5OfText(const char* text, unsigned char* digest) {
    if (text == nullptr) {
        return Fail(ERROR_BAD_ARGUMENTS);
    }
    const std::size_t length = std::strlen(text);
    if (length > UINT32_MAX) {
        // Md5Update takes 32-bit lengths; such a text is far beyond any caller's.
        return Fail(ERROR_BAD_ARGUMENTS);
    }
    return Md5OfBuffer(text, static_cast<std::uint32_t>(length), digest);
}

int Md5OfBuffer(const void* data, std::uint32_t length, unsigned char* digest) {
    if (digest == nullptr || (data == nullptr && length > 0)) {
        return Fail(ERROR_BAD_ARGUMENTS);
    }
    Md5Context context;
    if (Md5Init(&context) == nullptr || Md5Update(&context, data, length) != 0) {
        return -1;
    }
    return FinishInto(&context, digest);
}

// The descriptor stays open and belongs to the caller; its read position has moved by whatever was
// read, even on failure.
int Md5OfDescriptor(int descriptor, unsigned char* digest) {
    if (descriptor < 0 || digest == nullptr) {
        return Fail(ERROR_BAD_ARGUMENTS);
    }
    Md5Context context;
    if (Md5Init(&context) == nullptr) {
        return -1;
    }
    char piece[kPieceSize];
    int interrupted = 0;
    for (;;) {
        const ssize_t got = ::read(descriptor, piece, sizeof piece);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            // Copied at once, because the calls below may change errno before it is handed back.
            const int error = errno;
            // The increment counts the current interruption: with a limit of 100, the first 99 in
            // a row are retried and the 100th fails with EINTR.
            if (error == EINTR && ++interrupted < kMd5InterruptedReadLimit) {
                continue;
            }
            if (error == EBADF) {
                SetLastError(ERROR_INVALID_HANDLE);
            }
            errno = error;
            return -1;
        }
        // Only interruptions in a row count, so a read that delivers data starts the count again.
        // A long input can survive more than 100 in total.
        interrupted = 0;
        if (Md5Update(&context, piece, static_cast<std::uint32_t>(got)) != 0) {
            return -1;
        }
    }
    return FinishInto(&context, digest);
}

int Md5OfStream(Stream* stream, unsigned char* digest) {
    if (stream == nullptr || digest == nullptr) {
        return Fail(ERROR_BAD_ARGUMENTS);
    }
    Md5Context context;
    if (Md5Init(&context) == nullptr) {
        return -1;
    }
    // The holder keeps the reader for the whole function, so the early return inside the loop
    // needs no release of its own.
    BasicStreamPtr<BufferedReader> reader(GetBufferedReader(stream, kPieceSize));
    for (;;) {
        // `count` carries the wanted size in and the delivered size out, so it must be set again
        // on each round.
        std::int32_t count = kPieceSize;
        const char* data = reader->Consume(&count);
        if (data == nullptr || count <= 0) {
            break;
        }
        if (Md5Update(&context, data, static_cast<std::uint32_t>(count)) != 0) {
            return -1;
        }
    }
    // The loop stops in the same way for an end, a failure and a stall; only the reader's state
    // tells them apart. A digest is finished for a reported end alone.
    switch (reader->ReadState()) {
        case kStreamEnd:
            return FinishInto(&context, digest);
        case kStreamOk:
            // Nothing came, yet the end was not reported: a digest now would cover part of it.
            return Fail(ERROR_TIMEOUT);
        // The last error is left as the failed read set it.
        default:
            return -1;
    }
}

int Md5OfPath(const char* path, unsigned char* digest) {
    if (path == nullptr || digest == nullptr) {
        return Fail(ERROR_BAD_ARGUMENTS);
    }
    // POSIX reads every file as raw bytes: there is no text mode to translate line ends or stop
    // at a control-Z, so the digest is that of the file's bytes.
    int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        // Kept aside because SetLastError and the calls around it may disturb errno, which the
        // caller is to see as open left it.
        const int error = errno;
        SetLastError(ErrorOfOpen(error));
        errno = error;
        return -1;
    }
    RegisterDescriptor(descriptor);
    const int result = Md5OfDescriptor(descriptor, digest);
    // The digest's outcome decides; a close failure cannot undo it.
    const DWORD lastError = GetLastError();
    // A failed read may be described by errno alone, so errno is carried across the close together
    // with the last error.
    const int error = errno;
    SafeCloseDescriptor(&descriptor);
    SetLastError(lastError);
    errno = error;
    return result;
}

void PrintDigest(const unsigned char* digest) {
    if (digest == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return;
    }
    char text[kMd5HexSize];
    HexEncode16(digest, text);
    // One byte less than the buffer, so the terminator is not written.
    std::fwrite(text, 1, kMd5HexSize - 1, stdout);
}

}  // namespace sorvan
