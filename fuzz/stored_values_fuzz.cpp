// Readers of stored values: a message's RTF turned into its body and its body into RTF
// (RTFSync over an in-memory message: the body read as a stream or a value, the document's code
// page), a property's stream read back as a value or folded into the property list before a
// save (PropStreamList::ReadValue, ReadWholeStream, FoldStreams), the log's date offset file
// (ReadDateOffset), the text of unparsed bytes (UnparsedDataText), code-page conversions of a
// part (ConvertStringToUnicode, and the stream form ConvertStringInIStream) and of string values
// (PropValueToString8, PropValueToUnicode).
//
// Input: the first byte picks the reader (modulo 7) and its variant (the byte divided by 7);
// the rest is its bytes.
//
// Checked beyond "no crash", against the matching writer or a model:
// - RTF: a document written through the compressing stream and synced gives the body its text
//   (RtfToText) in the document's code page (its header's \ansicpgN when served, else 1252);
//   a hostile block gives that of what the block decompresses to, or no body at all; a body
//   already there stays; a body made into RTF reads back, through its text, as that body;
// - a property's stream: ReadValue gives its bytes (with a terminator for strings, after the
//   whole units of UTF-16) or refuses one of the limit or more, ReadWholeStream likewise its bytes
//   from the start, both keeping the
//   stream's position; FoldStreams makes a written stream of 1 to 2047 bytes a value with its
//   bytes and drops its entry (or, when the list refuses the value, keeps the entry), and leaves
//   the others;
// - the date offset: nothing for a missing file, else the number the first 255 bytes give (0 for
//   none); the unparsed text: the size in eight hexadecimal digits and the bytes in upper case;
// - the conversions: the units MultiByteToWideChar gives for the same bytes (none for bytes that
//   only switch a stateful code page), also as little-endian bytes of the stream form; a string
//   value converted both ways keeps every element that the code page can carry, and a failure
//   leaves the output as it was.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "lib/base/codec/compressed_rtf.h"
#include "mapi/common/calendar/global_object_id.h"
#include "mapi/common/log/log_files.h"
#include "mapi/common/object/prop_streams.h"
#include "mapi/values/prop_value_list.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/runtime_utilities.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/com_streams.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mlang.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/rtf/compressed_rtf_stream.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/win32/error.h"

namespace {

using namespace sorvan;
using sorvan::fuzz::Check;

// UTF-16 of `bytes` in `codePage` as MultiByteToWideChar gives it; nothing when it fails.
std::optional<std::u16string> Wide(UINT codePage, std::string_view bytes) {
    if (bytes.empty()) {
        return std::u16string();
    }
    SetLastError(ERROR_SUCCESS);
    const int units =
        MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (units <= 0) {
        return GetLastError() == ERROR_SUCCESS ? std::optional<std::u16string>(std::u16string())
                                               : std::nullopt;
    }
    std::u16string text(static_cast<std::size_t>(units), u'\0');
    if (MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()),
                            reinterpret_cast<WCHAR*>(text.data()), units) != units) {
        return std::nullopt;
    }
    return text;
}

// ---- RTF.

IStream* MemoryStreamOf(std::string_view bytes) {
    IStream* stream = nullptr;
    Check(CreateStreamOnHGlobal(nullptr, TRUE, &stream) == S_OK);
    ULONG written = 0;
    Check(bytes.empty() || stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written) == S_OK);
    return stream;
}

// The code page the document's 8-bit text is in: the last positive \ansicpgN among the control
// words of its header (after "{\rtf", before its first group, text or symbol; raw CR and LF are
// not there), when served, else 1252.
UINT DocumentCodePageModel(const std::string& rtf) {
    std::size_t k = 0;
    const auto skipLineEnds = [&] {
        while (k < rtf.size() && (rtf[k] == '\r' || rtf[k] == '\n')) {
            ++k;
        }
    };
    const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::int64_t codePage = 0;
    skipLineEnds();
    if (k >= rtf.size() || rtf[k] != '{') {
        return 1252;
    }
    ++k;
    for (bool first = true;; first = false) {
        skipLineEnds();
        if (k + 1 >= rtf.size() || rtf[k] != '\\' || !isLetter(rtf[k + 1])) {
            break;
        }
        const std::size_t start = ++k;
        while (k < rtf.size() && isLetter(rtf[k])) {
            ++k;
        }
        const std::string word = rtf.substr(start, k - start);
        const bool negative = k + 1 < rtf.size() && rtf[k] == '-' && isDigit(rtf[k + 1]);
        k += negative ? 1 : 0;
        bool digits = false;
        std::int64_t value = 0;
        while (k < rtf.size() && isDigit(rtf[k])) {
            digits = true;
            value = std::min<std::int64_t>(value * 10 + (rtf[k++] - '0'), std::int64_t{1} << 31);
        }
        k += k < rtf.size() && rtf[k] == ' ' ? 1 : 0;
        if (first ? word != "rtf" : word == "bin" && digits && !negative && value > 0) {
            break;
        }
        if (word == "ansicpg" && digits && !negative && value > 0) {
            codePage = std::min<std::int64_t>(value, 0x7FFFFFFF);
        }
    }
    return codePage > 0 && IsValidCodePage(static_cast<UINT>(codePage)) ? static_cast<UINT>(codePage) : 1252;
}

// The body RTFSync should make of a document: its text with the terminator, in its code page.
std::optional<std::u16string> BodyModel(const std::string& rtf) {
    std::string text(rtf.size() + 1, '\0');
    auto size = static_cast<std::int32_t>(text.size());
    if (RtfToText(text.data(), &size, rtf.data(), static_cast<std::uint32_t>(rtf.size())) != 0) {
        return std::nullopt;
    }
    std::optional<std::u16string> body =
        Wide(DocumentCodePageModel(rtf), std::string_view(text.data(), size));
    if (body.has_value()) {
        // The value ends at its first terminator.
        body->resize(std::min(body->size(), body->find(u'\0')));
    }
    return body;
}

std::string ReadAll(IStream* stream) {
    std::string text;
    char piece[4096];
    ULONG got = 0;
    while (SUCCEEDED(stream->Read(piece, sizeof piece, &got)) && got != 0) {
        text.append(piece, got);
    }
    return text;
}

void SetBinary(mapi::test::MemoryMessage* message, ULONG tag, const std::string& bytes) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.bin = {static_cast<ULONG>(bytes.size()),
                       reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
    Check(message->Props().Set(value) == S_OK);
}

std::optional<std::u16string> BodyOf(mapi::test::MemoryMessage* message) {
    const SPropValue* body = message->Props().Find(PR_BODY_W);
    if (body == nullptr) {
        return std::nullopt;
    }
    return std::u16string(reinterpret_cast<const char16_t*>(body->Value.lpszW));
}

// The compressed block the writer makes of `rtf`.
std::string Compressed(const std::string& rtf, bool stored) {
    IStream* target = nullptr;
    Check(CreateStreamOnHGlobal(nullptr, TRUE, &target) == S_OK);
    LPSTREAM wrapped = nullptr;
    Check(WrapCompressedRTFStream(target, MAPI_MODIFY | (stored ? STORE_UNCOMPRESSED_RTF : 0), &wrapped) ==
          S_OK);
    ULONG written = 0;
    Check(rtf.empty() || wrapped->Write(rtf.data(), static_cast<ULONG>(rtf.size()), &written) == S_OK);
    Check(wrapped->Commit(STGC_DEFAULT) == S_OK);
    wrapped->Release();
    LARGE_INTEGER start{};
    Check(target->Seek(start, STREAM_SEEK_SET, nullptr) == S_OK);
    const std::string block = ReadAll(target);
    target->Release();
    return block;
}

void CheckRtfToBody(const std::string& block, const std::optional<std::string>& document, bool bodyFirst) {
    mapi::test::MemoryStore* store = mapi::test::MemoryStore::Create();
    mapi::test::MemoryMessage* message = store->AddMessage(store->IpmSubtree());
    SetBinary(message, PR_RTF_COMPRESSED, block);
    if (bodyFirst) {
        SPropValue body{};
        body.ulPropTag = PR_BODY_W;
        body.Value.lpszW = const_cast<LPWSTR>(u"kept");
        Check(message->Props().Set(body) == S_OK);
    }
    BOOL updated = FALSE;
    const HRESULT result = RTFSync(message, RTF_SYNC_RTF_CHANGED, &updated);
    if (bodyFirst) {
        Check(result == S_OK && !updated && BodyOf(message) == u"kept");
    } else {
        // What the block decompresses to, read as the reader reads it.
        std::optional<std::string> rtf = document;
        if (!rtf.has_value()) {
            IStream* source = MemoryStreamOf(block);
            LARGE_INTEGER start{};
            Check(source->Seek(start, STREAM_SEEK_SET, nullptr) == S_OK);
            LPSTREAM plain = nullptr;
            if (WrapCompressedRTFStream(source, 0, &plain) == S_OK) {
                rtf = ReadAll(plain);
                plain->Release();
            }
            source->Release();
        }
        const std::optional<std::u16string> expected = rtf.has_value() ? BodyModel(*rtf) : std::nullopt;
        if (result == S_OK) {
            Check(updated && expected.has_value() && BodyOf(message) == *expected);
        } else {
            Check(!updated && !BodyOf(message).has_value());
            Check(!expected.has_value() || result != MAPI_E_CALL_FAILED);
        }
        if (document.has_value()) {
            Check(result == S_OK || !expected.has_value());
        }
    }
    store->Release();
}

void CheckBodyToRtf(std::string_view bytes) {
    std::u16string body(bytes.size() / 2, u'\0');
    std::memcpy(body.data(), bytes.data(), body.size() * 2);
    body.resize(std::min(body.size(), body.find(u'\0')));
    mapi::test::MemoryStore* store = mapi::test::MemoryStore::Create();
    mapi::test::MemoryMessage* message = store->AddMessage(store->IpmSubtree());
    SPropValue value{};
    value.ulPropTag = PR_BODY_W;
    value.Value.lpszW = reinterpret_cast<LPWSTR>(body.data());
    Check(message->Props().Set(value) == S_OK);
    BOOL updated = FALSE;
    if (RTFSync(message, RTF_SYNC_BODY_CHANGED, &updated) == S_OK) {
        Check(updated);
        const SPropValue* compressed = message->Props().Find(PR_RTF_COMPRESSED);
        Check(compressed != nullptr);
        const std::string block(reinterpret_cast<const char*>(compressed->Value.bin.lpb),
                                compressed->Value.bin.cb);
        // Written back as a body into a message without one: the same text.
        mapi::test::MemoryMessage* again = store->AddMessage(store->IpmSubtree());
        SetBinary(again, PR_RTF_COMPRESSED, block);
        BOOL made = FALSE;
        Check(RTFSync(again, RTF_SYNC_RTF_CHANGED, &made) == S_OK && made);
        // Characters past Latin-1 and the C1 controls go as \uN? escapes, which the text reader
        // does not read: only the others come back.
        const bool latin = std::all_of(body.begin(), body.end(),
                                       [](char16_t c) { return c < 0x80 || (c >= 0xA0 && c <= 0xFF); });
        const std::optional<std::u16string> read = BodyOf(again);
        Check(read.has_value());
        if (latin) {
            Check(*read == body || (body.empty() && *read == u" "));
        }
    }
    store->Release();
}

// ---- Property streams.

std::uint64_t PositionOf(IStream* stream) {
    LARGE_INTEGER none{};
    ULARGE_INTEGER position{};
    Check(stream->Seek(none, STREAM_SEEK_CUR, &position) == S_OK);
    return position.QuadPart;
}

void CheckPropertyStreams(std::uint8_t variant, std::string_view input) {
    static const ULONG kTypes[] = {PT_STRING8, PT_UNICODE, PT_BINARY};
    const ULONG storedType = kTypes[variant % 3];
    const ULONG askedType = kTypes[variant / 3 % 3];
    const ULONG limit = input.empty() ? 1 : 1 + static_cast<ULONG>(static_cast<unsigned char>(input[0])) * 16;
    const std::string_view bytes = input.empty() ? input : input.substr(1);
    const ULONG tag = PROP_TAG(storedType, 0x1000);
    IStream* backing = MemoryStreamOf(bytes);
    auto* stream = new CPropStream(backing, true);
    backing->Release();
    PropStreamList streams;
    Check(streams.Add(stream, kStreamEntryStream, 1, tag) == S_OK);
    // Written through the object: a stream changed since the last save.
    LARGE_INTEGER start{};
    Check(stream->Seek(start, STREAM_SEEK_SET, nullptr) == S_OK);
    ULONG written = 0;
    Check(bytes.empty() || stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written) == S_OK);
    LARGE_INTEGER middle{};
    middle.QuadPart = static_cast<LONGLONG>(bytes.size() / 2);
    Check(stream->Seek(middle, STREAM_SEEK_SET, nullptr) == S_OK);
    stream->Release();  // the list's reference stays

    std::vector<BYTE> whole;
    const HRESULT read = ReadWholeStream(stream, limit, &whole);
    Check(PositionOf(stream) == bytes.size() / 2);
    if (bytes.size() < limit) {
        Check(read == S_OK && whole.size() == bytes.size() &&
              (bytes.empty() || std::memcmp(whole.data(), bytes.data(), bytes.size()) == 0));
    } else {
        Check(read == E_OUTOFMEMORY);
    }

    SPropValue value{};
    value.ulPropTag = PROP_TAG(askedType, 0x1000);
    void* parent = nullptr;
    Check(MAPIAllocateBuffer(8, &parent) == S_OK);
    const HRESULT result = streams.ReadValue(tag, &value, parent, limit);
    Check(PositionOf(stream) == bytes.size() / 2);
    const bool convert = storedType != askedType && storedType != PT_BINARY && askedType != PT_BINARY;
    if (bytes.size() >= limit) {
        Check(result == MAPI_E_NOT_ENOUGH_MEMORY);
    } else if (bytes.empty() && storedType == PT_BINARY) {
        Check(result == MAPI_E_NOT_FOUND);
    } else if (!convert) {
        Check(result == S_OK && value.ulPropTag == tag);
        if (storedType == PT_BINARY) {
            Check(value.Value.bin.cb == bytes.size() &&
                  std::memcmp(value.Value.bin.lpb, bytes.data(), bytes.size()) == 0);
        } else {
            // The text's whole units (a stray byte of UTF-16 is none), then a terminator.
            const std::size_t unit = storedType == PT_STRING8 ? 1 : 2;
            const std::size_t kept = bytes.size() / unit * unit;
            const auto* data = reinterpret_cast<const char*>(value.Value.lpszA);
            Check(std::memcmp(data, bytes.data(), kept) == 0 &&
                  std::all_of(data + kept, data + kept + unit, [](char c) { return c == 0; }));
        }
    } else if (result == S_OK) {
        Check(value.ulPropTag == PROP_TAG(askedType, 0x1000));
    }
    MAPIFreeBuffer(parent);

    // Before a save.
    PropValueList list;
    FoldStreams(&list, &streams);
    // A value the list cannot store leaves the entry as it was.
    const bool small = !bytes.empty() && bytes.size() <= kFoldStreamLimit;
    const SPropValue* folded = nullptr;
    const bool stored = list.Lookup(tag, &folded) == 0 && folded != nullptr;
    Check((streams.Find(tag) == nullptr) == stored && (small || !stored));
    if (stored) {
        if (storedType == PT_BINARY) {
            Check(folded->Value.bin.cb == bytes.size() &&
                  std::memcmp(folded->Value.bin.lpb, bytes.data(), bytes.size()) == 0);
        } else if (storedType == PT_STRING8) {
            // A string ends at its first terminator.
            Check(std::string_view(folded->Value.lpszA) == bytes.substr(0, bytes.find('\0')));
        } else {
            std::u16string units(bytes.size() / 2, u'\0');
            std::memcpy(units.data(), bytes.data(), units.size() * 2);
            Check(std::u16string_view(reinterpret_cast<const char16_t*>(folded->Value.lpszW)) ==
                  std::u16string_view(units).substr(0, units.find(u'\0')));
        }
    }
}

// ---- The date offset and unparsed bytes.

void CheckDateOffset(std::string_view bytes) {
    static const std::string path = "/tmp/stored_values_fuzz." + std::to_string(::getpid());
    ::unlink(path.c_str());
    Check(!ReadDateOffset(path).has_value());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const std::optional<std::int64_t> offset = ReadDateOffset(path);
    ::unlink(path.c_str());
    Check(offset.has_value() && *offset == ParseDateOffset(bytes.substr(0, 255)).value_or(0));

    const std::u16string text =
        UnparsedDataText(bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
    if (bytes.empty()) {
        Check(text.empty());
        return;
    }
    char head[64];
    std::snprintf(head, sizeof head, "\r\nUnparsed data size = 0x%08zX\r\ncb: %zu lpb: ", bytes.size(),
                  bytes.size());
    std::string expected = head;
    for (const char c : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(c));
        expected += hex;
    }
    Check(text == std::u16string(expected.begin(), expected.end()));
}

// ---- Conversions.

constexpr UINT kCodePages[] = {50220, 1252, 65001, 932, 20127, 28591, 936, 1200};

// The stream form into UTF-16 over the same bytes: the units MultiByteToWideChar gives,
// little-endian, nothing written for an empty text or a failure.
void CheckConvertStringInIStream(UINT codePage, std::string_view bytes,
                                 const std::optional<std::u16string>& expected) {
    IStream* in = MemoryStreamOf(bytes);
    LARGE_INTEGER start{};
    Check(in->Seek(start, STREAM_SEEK_SET, nullptr) == S_OK);
    IStream* out = nullptr;
    Check(CreateStreamOnHGlobal(nullptr, TRUE, &out) == S_OK);
    DWORD mode = 0;
    const HRESULT result =
        mapi::MultiLanguage()->ConvertStringInIStream(&mode, 0, nullptr, codePage, CP_UNICODE, in, out);
    STATSTG stat{};
    Check(out->Stat(&stat, STATFLAG_NONAME) == S_OK);
    if (!IsValidCodePage(codePage)) {
        Check(result == E_INVALIDARG && stat.cbSize.QuadPart == 0);
    } else if (!expected.has_value()) {
        Check(FAILED(result) && stat.cbSize.QuadPart == 0);
    } else {
        Check(result == S_OK && stat.cbSize.QuadPart == expected->size() * 2);
        std::string written(expected->size() * 2, '\0');
        ULONG got = 0;
        Check(
            out->Seek(start, STREAM_SEEK_SET, nullptr) == S_OK &&
            (written.empty() || out->Read(written.data(), static_cast<ULONG>(written.size()), &got) == S_OK));
        Check(got == written.size());
        for (std::size_t k = 0; k < expected->size(); ++k) {
            Check(static_cast<unsigned char>(written[2 * k]) == ((*expected)[k] & 0xFF) &&
                  static_cast<unsigned char>(written[2 * k + 1]) == ((*expected)[k] >> 8));
        }
    }
    in->Release();
    out->Release();
}

void CheckConvertStringToUnicode(UINT codePage, std::string_view bytes) {
    DWORD mode = 0;
    UINT sourceSize = static_cast<UINT>(bytes.size());
    UINT needed = 0;
    const HRESULT sized = mapi::MultiLanguage()->ConvertStringToUnicode(&mode, codePage, bytes.data(),
                                                                        &sourceSize, nullptr, &needed);
    const std::optional<std::u16string> expected = Wide(codePage, bytes);
    CheckConvertStringInIStream(codePage, bytes, expected);
    if (!IsValidCodePage(codePage) && !bytes.empty()) {
        Check(FAILED(sized));
        return;
    }
    Check(SUCCEEDED(sized) == expected.has_value());
    if (FAILED(sized)) {
        return;
    }
    Check(needed == expected->size());
    std::vector<WCHAR> out(needed + 1, 0xBEEF);
    UINT outSize = needed;
    sourceSize = static_cast<UINT>(bytes.size());
    Check(mapi::MultiLanguage()->ConvertStringToUnicode(&mode, codePage, bytes.data(), &sourceSize,
                                                        out.data(), &outSize) == S_OK &&
          outSize == needed && out[needed] == 0xBEEF &&
          std::u16string_view(reinterpret_cast<const char16_t*>(out.data()), needed) == *expected);
}

void CheckStringValues(UINT codePage, std::string_view bytes) {
    // The bytes as narrow strings (NUL-separated) and as UTF-16 strings.
    std::vector<std::string> narrow;
    for (std::string_view rest = bytes; narrow.size() < 8;) {
        const std::size_t end = std::min(rest.find('\0'), rest.size());
        narrow.emplace_back(rest.substr(0, end));
        if (end == rest.size()) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    std::vector<LPSTR> pointers;
    for (std::string& text : narrow) {
        pointers.push_back(text.data());
    }
    SPropValue in{};
    in.ulPropTag = PROP_TAG(PT_MV_STRING8, 0x6001);
    in.Value.MVszA = {static_cast<ULONG>(pointers.size()), pointers.data()};
    SPropValue wide{};
    wide.ulPropTag = 0xDEAD0000;
    const HRESULT toWide = PropValueToUnicode(&wide, &in, nullptr, codePage);
    if (FAILED(toWide)) {
        Check(wide.ulPropTag == 0xDEAD0000);
        return;
    }
    Check(wide.ulPropTag == PROP_TAG(PT_MV_UNICODE, 0x6001) && wide.Value.MVszW.cValues == narrow.size());
    for (std::size_t k = 0; k < narrow.size(); ++k) {
        // A string value is its bytes converted, then a terminator, whatever state a stateful
        // code page is left in (a NUL read as a byte can be taken into a two-byte character).
        const std::optional<std::u16string> expected = Wide(codePage, narrow[k]);
        Check(expected.has_value() && std::u16string_view(reinterpret_cast<const char16_t*>(
                                          wide.Value.MVszW.lppszW[k])) == *expected);
    }
    SPropValue back{};
    back.ulPropTag = 0xDEAD0000;
    if (SUCCEEDED(PropValueToString8(&back, &wide, wide.Value.MVszW.lppszW, codePage))) {
        Check(back.ulPropTag == PROP_TAG(PT_MV_STRING8, 0x6001) && back.Value.MVszA.cValues == narrow.size());
        // ASCII text, in a code page that carries it unchanged, comes back as it went.
        const bool asciiPage =
            codePage == 1252 || codePage == 65001 || codePage == 20127 || codePage == 28591;
        for (std::size_t k = 0; k < narrow.size(); ++k) {
            const bool ascii = std::all_of(narrow[k].begin(), narrow[k].end(),
                                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
            if (asciiPage && ascii) {
                Check(std::string_view(back.Value.MVszA.lppszA[k]) == narrow[k]);
            }
        }
    } else {
        Check(back.ulPropTag == 0xDEAD0000);
    }
    MAPIFreeBuffer(wide.Value.MVszW.lppszW);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 65536) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::uint8_t variant = data[0] / 7;
    switch (data[0] % 7) {
        case 0: {
            const std::string document(rest);
            CheckRtfToBody(Compressed(document, variant % 2 == 1), document, false);
            break;
        }
        case 1:
            CheckRtfToBody(std::string(rest), std::nullopt, variant % 2 == 1);
            break;
        case 2:
            CheckBodyToRtf(rest);
            break;
        case 3:
            CheckPropertyStreams(variant, rest);
            break;
        case 4:
            CheckDateOffset(rest);
            break;
        case 5:
            CheckConvertStringToUnicode(kCodePages[variant % std::size(kCodePages)], rest);
            break;
        default:
            CheckStringValues(kCodePages[variant % std::size(kCodePages)], rest);
            break;
    }
    return 0;
}
