// The platform's code-page conversions, MultiByteToWideChar and WideCharToMultiByte, over ICU's
// converters. Served: UTF-8 (65001), US-ASCII (20127), the Windows code pages 874 and 1250-1258,
// the double-byte pages 932, 936, 949 and 950, GB 18030 (54936), the ISO 8859 pages
// (28591-28599, 28603, 28605), KOI8-R (20866), KOI8-U (21866), EUC-JP (51932), EUC-KR (51949),
// ISO-2022-JP (50220) and the DOS pages 437, 850, 852 and 866. CP_ACP is the process's ANSI code page (1252
// unless set); CP_THREAD_ACP, the calling thread's, is the same page here (threads have no locale
// of their own).
#pragma once

#include "platform/mapi/com.h"

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_OEMCP = 1;
inline constexpr UINT CP_THREAD_ACP = 3;
inline constexpr UINT CP_UTF8 = 65001;

inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;
inline constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x00000400;

inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;

// Converts `cbMultiByte` bytes (-1: up to and with the terminating NUL) into UTF-16. With
// `cchWideChar` 0 only the length needed is returned. Returns the number of UTF-16 units
// written, or 0 with the last error: ERROR_INVALID_PARAMETER (bad arguments, a length of 0, an
// unknown code page), ERROR_INSUFFICIENT_BUFFER, or ERROR_NO_UNICODE_TRANSLATION for bytes the
// code page does not define when MB_ERR_INVALID_CHARS is given (without it they become U+FFFD).
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int cbMultiByte, LPWSTR wideChar,
                        int cchWideChar);

// Converts `cchWideChar` UTF-16 units (-1: up to and with the terminating NUL) into the code
// page. Characters the code page lacks become `defaultChar` (its first byte; '?' when null) and
// set *usedDefaultChar. For UTF-8 both must be null; a lone surrogate becomes U+FFFD, or fails
// with ERROR_NO_UNICODE_TRANSLATION under WC_ERR_INVALID_CHARS. Returns the number of bytes
// written (or needed, with `cbMultiByte` 0), or 0 with the last error as above.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideChar, int cchWideChar, LPSTR multiByte,
                        int cbMultiByte, LPCSTR defaultChar, BOOL* usedDefaultChar);

// The process's ANSI code page.
UINT GetACP();
// Whether the conversions above serve the code page.
BOOL IsValidCodePage(UINT codePage);

namespace mapi {

// Sets the process's ANSI code page (the system's locale setting on the platform). Returns false
// and changes nothing for a code page that is not served.
bool SetAnsiCodePage(UINT codePage);

// The served code page of an Internet charset name or any alias ICU knows for it
// ("latin1", "iso-8859-1"), or 0.
UINT CodePageOfCharset(const char* charset);

}  // namespace mapi
