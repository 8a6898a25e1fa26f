// MAPI's compressed RTF functions over our codec (lib/base/codec/compressed_rtf.h):
// WrapCompressedRTFStream, the RTF of a PR_RTF_COMPRESSED stream as a plain stream, and RTFSync,
// which brings a message's plain-text body and its RTF back in step after one of them changed.
#pragma once

#include "platform/mapi/mapi_interfaces.h"

// WrapCompressedRTFStream flags (MAPI_MODIFY is mapi_types.h's).
inline constexpr ULONG STORE_UNCOMPRESSED_RTF = 0x00008000;
// RTFSync flags: which of the two changed.
inline constexpr ULONG RTF_SYNC_RTF_CHANGED = 0x00000001;
inline constexpr ULONG RTF_SYNC_BODY_CHANGED = 0x00000002;

// Without MAPI_MODIFY: reads the whole compressed stream from its start and answers a new memory
// stream, at position 0, holding the RTF ("LZFu" or "MELA" blocks); writes to it change only
// that copy. A stream that holds no valid block (empty, another type, sizes the block cannot
// hold, content that ends early) is MAPI_E_CORRUPT_DATA; more than 2 GiB is MAPI_E_TOO_BIG.
// With MAPI_MODIFY: answers an empty stream that the caller writes the RTF into; its Commit (and
// its last Release, when something was written since the last Commit) compresses what it holds
// ("MELA", stored, with STORE_UNCOMPRESSED_RTF) and replaces the compressed stream's content with
// the block, then commits that stream. The wrapper keeps a reference on the compressed stream.
// MAPI_E_INVALID_PARAMETER for a null stream or out pointer, MAPI_E_UNKNOWN_FLAGS for other flags.
[[nodiscard]] HRESULT WrapCompressedRTFStream(LPSTREAM lpCompressedRTFStream, ULONG ulFlags,
                                              LPSTREAM* lpUncompressedRTFStream);

// RTF_SYNC_RTF_CHANGED (it wins when both are given): when the message holds no PR_BODY_W, the
// text of PR_RTF_COMPRESSED (opened as a stream), as RtfToText gives it and read in the
// document's code page (its \ansicpgN when served, else 1252), becomes PR_BODY_W; a body already
// held is left as it is (S_OK, *lpfMessageUpdated FALSE). RTF_SYNC_BODY_CHANGED: PR_BODY_W (a
// stream, or the value when the message serves no stream) becomes a new RTF document (the UTF-16
// TextToRtf, so no character is lost), written compressed to PR_RTF_COMPRESSED (opened with
// MAPI_CREATE | MAPI_MODIFY). Nothing more: PR_RTF_IN_SYNC, the PR_RTF_SYNC_* counts and CRCs
// are the caller's, and nothing is saved (the caller's SaveChanges does). *lpfMessageUpdated is
// TRUE when a property was written. No flag: S_OK, nothing changed. Failures of the message's
// calls are returned as they are, *lpfMessageUpdated FALSE; \uN escapes of an RTF are read as
// their fallback characters, as RtfToText reads them.
[[nodiscard]] HRESULT RTFSync(LPMESSAGE lpMessage, ULONG ulFlags, BOOL* lpfMessageUpdated);
