// The base64 codec of the SASL exchanges (RFC 4648's standard alphabet), also used by the back
// end's stream and binary-value writers. The encoder pads with "=" and cuts its text into lines
// of 76 characters joined by CR LF unless told otherwise; the decoder is lenient: it skips every
// character outside the alphabet ("=", line ends, anything else) wherever it stands.
//
// The foundation has a strict codec of its own (lib/base/codec/base64.h) with other names for
// its options and results; this one lives in namespace sasl so that a call cannot fall on the
// wrong one. Both read the one alphabet and decoding table (lib/base/codec/base64_tables.h).
// A false result leaves its cause in the thread's last error.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32/types.h"

namespace sorvan::sasl {

// Flags of the encoder.
inline constexpr DWORD kBase64NoPad = 1;   // no "=": the last group has only the characters it needs
inline constexpr DWORD kBase64NoCrLf = 2;  // one line, however long
// Characters in a line, and the largest count the encoder sizes.
inline constexpr int kBase64LineLength = 76;
inline constexpr int kBase64MaxCount = 0x1FFFFFFF;

// Room for the text of `count` bytes with `flags`: b = count * 4 / 3, plus count % 3 unless
// kBase64NoPad; c = b rounded up to a multiple of 4; c with kBase64NoCrLf, else c + 2 * (b / 76) + 2.
// A bound, not the length: the encoder reports the length. A count above kBase64MaxCount, or
// below 0, throws CAtlException(E_FAIL).
int Base64EncodedSize(int count, DWORD flags);

// Encodes `count` bytes into `text` of *size characters and sets *size to the text's length (no
// terminator is written). False, with nothing written, when a pointer is null
// (ERROR_INVALID_PARAMETER) or *size is below Base64EncodedSize (ERROR_INSUFFICIENT_BUFFER);
// throws as Base64EncodedSize.
bool Base64Encode(const BYTE* data, int count, char* text, int* size, DWORD flags);

// The text of `data` with `flags`, for callers that hold bytes in a string.
std::string Base64EncodeText(std::string_view data, DWORD flags);

// Decodes the text up to `length` characters or a NUL, skipping characters outside the alphabet:
// every four characters of the alphabet give three bytes, a last group of two or three gives one
// or two (a lone last character gives none). Writes into `data` of *size bytes when it is given
// and the result fits; *size receives the decoded length in every case. False when `data` is
// null or `size` is null or `length` negative (ERROR_INVALID_PARAMETER), or the result does not
// fit (ERROR_INSUFFICIENT_BUFFER).
bool Base64Decode(const char* text, int length, BYTE* data, int* size);

// The bytes of a text, for callers that hold bytes in a string; the decoder never fails for want
// of room here.
std::string Base64DecodeText(std::string_view text);

}  // namespace sorvan::sasl
