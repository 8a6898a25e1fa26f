// MD5 digests of whole inputs in one call: a text, a buffer, a descriptor of the runtime library, a
// stream and a file named by its path, and printing a digest. They run the context operations of
// md5.h.
//
// The digest functions return 0 and write the 16-byte digest, or return -1 and leave the output as
// it was: a half-read input never yields a digest that looks valid.
#pragma once

#include <cstdint>

#include "lib/base/stream/stream.h"

namespace sorvan {

// How many reads in a row a signal may interrupt before Md5OfDescriptor gives up: a descriptor
// whose reads keep being interrupted must not hold its caller forever.
inline constexpr int kMd5InterruptedReadLimit = 100;

// The MD5 of the text's bytes without the terminator; Md5Final's result. A null text or output
// fails with ERROR_BAD_ARGUMENTS.
int Md5OfText(const char* text, unsigned char* digest);

// The MD5 of `length` bytes; Md5Final's result. Null data with a non-zero length, or a null
// output, fails with ERROR_BAD_ARGUMENTS.
int Md5OfBuffer(const void* data, std::uint32_t length, unsigned char* digest);

// The MD5 of what `descriptor` reads from where it stands up to its end, read in pieces of 4096
// bytes. A negative descriptor or null output fails with ERROR_BAD_ARGUMENTS. A failed read fails
// with errno as the runtime left it (EBADF also sets ERROR_INVALID_HANDLE); a read interrupted by
// a signal is retried, up to kMd5InterruptedReadLimit times in a row.
int Md5OfDescriptor(int descriptor, unsigned char* digest);

// The MD5 of what `stream` reads from where it stands up to its end, through a buffered reader of
// 4096 bytes. A null stream or output fails with ERROR_BAD_ARGUMENTS; a failing read fails with
// the stream's last error. A stream that stops delivering without reporting its end fails with
// ERROR_TIMEOUT: what came so far is not the whole input.
int Md5OfStream(Stream* stream, unsigned char* digest);

// The MD5 of the file at `path`, opened read-only and read as raw bytes. A null path or output
// fails with ERROR_BAD_ARGUMENTS; a file that cannot be opened fails with the matching system
// code (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED,
// ERROR_TOO_MANY_OPEN_FILES, else ERROR_INVALID_PARAMETER) and errno as the runtime left it.
int Md5OfPath(const char* path, unsigned char* digest);

// Writes the 16 bytes to the standard output as 32 lower-case hexadecimal digits, without a line
// end. A null digest writes nothing.
void PrintDigest(const unsigned char* digest);

}  // namespace sorvan
