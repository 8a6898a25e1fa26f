// The runtime library's low-level descriptor calls.
#pragma once

// Closes a descriptor of the runtime library. 0, or -1 with errno set; a descriptor that is not
// open (EBADF) also leaves ERROR_INVALID_HANDLE as the last error, as the platform's runtime
// does when its handle refuses to close.
int _close(int descriptor);
