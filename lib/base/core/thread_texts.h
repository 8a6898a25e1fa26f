// The per-thread text buffers behind the error texts, the thread name and path joins.
//
// A thread's record carries them once the thread system knows the thread; every other thread
// (the main thread, or any thread before the thread system is up) uses a fallback that is
// still its own, so concurrent threads never write one buffer.
#pragma once

#include "lib/base/core/errors.h"

namespace sorvan {

inline constexpr int kThreadNameSize = 64;
inline constexpr int kPathBufferSize = 1025;

struct ThreadTexts {
    char errorText[kErrorTextSize] = {};
    ErrorTextCallback errorTextCallback = nullptr;
    char name[kThreadNameSize] = {};
    char pathBuffer[kPathBufferSize] = {};
};

// The calling thread's buffers.
ThreadTexts& CurrentThreadTexts();

namespace detail {
// The texts of the calling thread's record, or null when it has none (defined by the thread
// system).
ThreadTexts* RecordTexts();
}  // namespace detail

// Sets the calling thread's name (at most 62 characters; longer names are cut).
void SetCurrentThreadName(const char* name);

// The calling thread's name; empty until one is set.
const char* CurrentThreadName();

// True for null, for a path beginning with '/', and for a letter followed by ':'.
bool IsAbsolutePath(const char* path);

// The directory and the file name joined by the platform's separator, in the calling thread's
// path buffer (valid until its next join). A null file name gives the directory; a null or empty
// directory, or an absolute file name, gives the file name. No separator is removed or doubled.
// A joined path longer than 1023 characters gives null with ERROR_FILENAME_EXCED_RANGE: a cut
// path would name another file.
const char* JoinPath(const char* directory, const char* fileName);

}  // namespace sorvan
