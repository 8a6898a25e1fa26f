/*
 * Looks up charsets and converts text between code pages behind the IMultiLanguage2 interface,
 * using MultiByteToWideChar and WideCharToMultiByte. A charset name is resolved to an encoding,
 * from which the Windows family code page is derived; a fixed table gives the way back from number
 * to name. Conversions between two byte encodings pass through UTF-16. The mode arguments are not
 * used and the engine has no fields, so no shift state carries over from one call to the next and
 * each call must get complete text. Callers share one static engine whose reference count is
 * fixed.
 */
#include "platform/mapi/mlang.h"

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "platform/mapi/code_page.h"
#include "platform/win32/error.h"

namespace mapi {

namespace {

// MultiByteToWideChar, telling a valid empty result (bytes that only switch a stateful code page's
// mode, such as ISO-2022-JP's "ESC ( B") from a failure: both give 0 units, only a failure leaves
// a last error. -1 for a failure.
int ToWide(UINT encoding, const char* source, int length, WCHAR* destination, int capacity) {
    // A successful call need not reset the last error, so one left by earlier code would make a
    // valid empty result look like a failure.
    SetLastError(ERROR_SUCCESS);
    const int units = MultiByteToWideChar(encoding, 0, source, length, destination, capacity);
    if (units > 0) {
        return units;
    }
    return units == 0 && GetLastError() == ERROR_SUCCESS ? 0 : -1;
}

// The Windows code page of an encoding's family: the one a Windows reader would show it with.
UINT FamilyCodePage(UINT encoding) {
    // Several encodings can share a family: 28591 and 28605 both give 1252. A number not listed is
    // its own family, so 1252 stays 1252 and 28593 stays 28593.
    switch (encoding) {
        case 20127:
        case 28591:
        case 28605:
            return 1252;
        case 28592:
            return 1250;
        case 28595:
        case 20866:
        case 21866:
            return 1251;
        case 28597:
            return 1253;
        case 28599:
            return 1254;
        case 28598:
            return 1255;
        case 28596:
            return 1256;
        case 28594:
        case 28603:
            return 1257;
        case 50220:
        case 51932:
            return 932;
        case 51949:
            return 949;
        default:
            return encoding;
    }
}

// One row of the number-to-name table. The names are plain ASCII literals: CopyName widens them
// character by character, and CodePageCharsetName hands out the pointer itself.
struct CodePageName {
    UINT codePage;
    const char* name;
};

// Names that readers of every kind know for the bytes each code page writes.
constexpr CodePageName kCodePageNames[] = {
    {65001, "utf-8"},       {20127, "us-ascii"},     {874, "windows-874"},     {1250, "windows-1250"},
    {1251, "windows-1251"}, {1252, "windows-1252"},  {1253, "windows-1253"},   {1254, "windows-1254"},
    {1255, "windows-1255"}, {1256, "windows-1256"},  {1257, "windows-1257"},   {1258, "windows-1258"},
    {932, "shift_jis"},     {936, "gbk"},            {949, "ks_c_5601-1987"},  {950, "big5"},
    {54936, "gb18030"},     {28591, "iso-8859-1"},   {28592, "iso-8859-2"},    {28593, "iso-8859-3"},
    {28594, "iso-8859-4"},  {28595, "iso-8859-5"},   {28596, "iso-8859-6"},    {28597, "iso-8859-7"},
    {28598, "iso-8859-8"},  {28599, "iso-8859-9"},   {28603, "iso-8859-13"},   {28605, "iso-8859-15"},
    {20866, "koi8-r"},      {21866, "koi8-u"},       {51932, "euc-jp"},        {51949, "euc-kr"},
    {50220, "iso-2022-jp"}, {437, "ibm437"},         {850, "ibm850"},          {852, "ibm852"},
    {866, "cp866"},
};

void CopyName(const char* name, WCHAR* out, std::size_t capacity) {
    std::size_t k = 0;
    // Stops one short of the capacity to leave room for the NUL: with room for 4, "utf-8" becomes
    // "utf". The capacity must be at least 1, as the NUL is written in every case.
    for (; name[k] != 0 && k + 1 < capacity; ++k) {
        out[k] = static_cast<WCHAR>(name[k]);
    }
    out[k] = 0;
}

// Holds no data members, so calls share nothing through the object.
class IcuMultiLanguage final : public IMultiLanguage2 {
public:
    [[nodiscard]] HRESULT QueryInterface(REFIID, void** object) override {
        // Every interface request is refused; the pointer is nulled first so that the caller is
        // not left with an old value.
        if (object != nullptr) {
            *object = nullptr;
        }
        return E_NOINTERFACE;
    }
    // The object has static storage, so there is nothing to count and an extra Release cannot
    // destroy it.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }

    [[nodiscard]] HRESULT GetCharsetInfo(const WCHAR* charset, MIMECSETINFO* info) override {
        if (charset == nullptr || info == nullptr) {
            return E_INVALIDARG;
        }
        std::string narrow;
        for (const WCHAR* p = charset; *p != 0; ++p) {
            // An unsuitable name is emptied rather than cut, so that its beginning is not looked
            // up as if it were the whole. The length is tested before the push: 101 characters
            // still pass, the 102nd clears the name.
            if (*p > 0x7E || narrow.size() > 100) {
                narrow.clear();
                break;
            }
            narrow.push_back(static_cast<char>(*p));
        }
        // Cleared before the lookup, so an unknown charset leaves zeros in the result, and a found
        // one gets its terminating NUL from here.
        std::memset(info, 0, sizeof *info);
        UINT codePage = 0;
        UINT encoding = 0;
        if (!CharsetCodePages(narrow.c_str(), &codePage, &encoding)) {
            return E_FAIL;
        }
        info->uiCodePage = codePage;
        info->uiInternetEncoding = encoding;
        // Returns the name the caller asked with, not the one from the table, cut to 49 characters
        // so that a NUL stays behind it.
        for (std::size_t i = 0; i < narrow.size() && i < 49; ++i) {
            info->wszCharset[i] = static_cast<WCHAR>(narrow[i]);
        }
        return S_OK;
    }

    [[nodiscard]] HRESULT ConvertStringToUnicode(DWORD* /*mode*/, DWORD encoding, const char* source,
                                                 UINT* sourceSize, WCHAR* destination,
                                                 UINT* destinationSize) override {
        if (source == nullptr || sourceSize == nullptr || destinationSize == nullptr) {
            return E_INVALIDARG;
        }
        // Answered here because MultiByteToWideChar treats a length of 0 as an error.
        if (*sourceSize == 0) {
            *destinationSize = 0;
            return S_OK;
        }
        // The size goes on as an int, where a larger value would turn negative; -1 would even mean
        // NUL-terminated text.
        if (*sourceSize > 0x7FFFFFFF || !IsValidCodePage(encoding)) {
            return E_FAIL;
        }
        const int length = static_cast<int>(*sourceSize);
        const int needed = ToWide(encoding, source, length, nullptr, 0);
        if (needed < 0) {
            return E_FAIL;
        }
        // Without a destination this is a size query. The count is in WCHARs and includes no NUL,
        // since the source length is passed explicitly.
        if (destination == nullptr || needed == 0) {
            *destinationSize = static_cast<UINT>(needed);
            return S_OK;
        }
        // Nothing has been written yet and *destinationSize still holds the caller's capacity, not
        // the size needed.
        if (static_cast<UINT>(needed) > *destinationSize) {
            return E_OUTOFMEMORY;
        }
        const int written = ToWide(encoding, source, length, destination, needed);
        if (written != needed) {
            return E_FAIL;
        }
        *destinationSize = static_cast<UINT>(written);
        return S_OK;
    }

    [[nodiscard]] HRESULT ConvertStringInIStream(DWORD* /*mode*/, DWORD flags, const WCHAR* defaultChars,
                                                 DWORD from, DWORD to, IStream* in, IStream* out) override {
        // CP_UNICODE is accepted as a target without the validity check because its bytes are
        // built below without WideCharToMultiByte.
        if (in == nullptr || out == nullptr || !IsValidCodePage(from) ||
            (to != CP_UNICODE && !IsValidCodePage(to))) {
            return E_INVALIDARG;
        }
        std::vector<char> bytes;
        char chunk[4096];
        // Gathers the whole stream before converting, as a multi-byte character may straddle two
        // chunks. A short read does not end the loop; only a read of 0 bytes does.
        for (;;) {
            ULONG read = 0;
            const HRESULT hr = in->Read(chunk, sizeof chunk, &read);
            if (FAILED(hr)) {
                return hr;
            }
            if (read == 0) {
                break;
            }
            bytes.insert(bytes.end(), chunk, chunk + read);
        }
        if (bytes.empty()) {
            return S_OK;
        }
        // Keeps the sizes within an int, also after doubling for UTF-16 output: 0x3FFFFFFF units
        // make 0x7FFFFFFE bytes.
        if (bytes.size() > 0x3FFFFFFF) {
            return E_OUTOFMEMORY;
        }
        // Room for one unit per input byte lets the conversion run without a measuring call; text
        // that needed more would end in E_FAIL.
        std::u16string wide(bytes.size(), u'\0');
        const int units = ToWide(from, bytes.data(), static_cast<int>(bytes.size()),
                                 wide.data(), static_cast<int>(wide.size()));
        if (units < 0) {
            return E_FAIL;
        }
        if (units == 0) {
            return S_OK;  // empty text: nothing to write
        }
        wide.resize(static_cast<std::size_t>(units));
        std::string encoded;
        if (to == CP_UNICODE) {
            // Writes the low byte first whatever the machine's own order: U+20AC becomes AC 20.
            for (const char16_t unit : wide) {
                encoded.push_back(static_cast<char>(unit & 0xFF));
                encoded.push_back(static_cast<char>(unit >> 8));
            }
        } else {
            char fallback[2] = {'?', 0};
            // Only the first default character counts, and only if it is ASCII, so that it fits
            // the single byte of the fallback; otherwise '?' stays.
            if (defaultChars != nullptr && *defaultChars != 0 && *defaultChars < 0x80) {
                fallback[0] = static_cast<char>(*defaultChars);
            }
            BOOL used = FALSE;
            // WideCharToMultiByte takes neither a default character nor a used flag for UTF-8, so
            // both are left null for that target.
            const bool useDefault = (flags & MLCONVCHARF_USEDEFCHAR) != 0 && to != CP_UTF8;
            const int needed = WideCharToMultiByte(to, 0, wide.data(), units, nullptr, 0,
                                                   useDefault ? fallback : nullptr, nullptr);
            if (needed <= 0) {
                return E_FAIL;
            }
            encoded.resize(static_cast<std::size_t>(needed));
            WideCharToMultiByte(to, 0, wide.data(), units, encoded.data(), needed,
                                to == CP_UTF8 ? nullptr : fallback, to == CP_UTF8 ? nullptr : &used);
            // Without the flag, one character the target cannot hold fails the conversion. The
            // test comes before the write, so the output stream has received nothing.
            if (used && !useDefault) {
                return E_FAIL;
            }
        }
        ULONG written = 0;
        const HRESULT hr = out->Write(encoded.data(), static_cast<ULONG>(encoded.size()), &written);
        if (FAILED(hr)) {
            return hr;
        }
        // A stream may accept fewer bytes without an error code, so the count is compared as well.
        return written == encoded.size() ? S_OK : STG_E_MEDIUMFULL;
    }

    [[nodiscard]] HRESULT GetCodePageInfo(UINT codePage, LANGID /*language*/, MIMECPINFO* info) override {
        if (info == nullptr) {
            return E_INVALIDARG;
        }
        std::memset(info, 0, sizeof *info);
        const char* name = CodePageCharsetName(codePage);
        // Both conditions are needed: the table may name a code page that the platform cannot
        // convert, and a valid one may have no name here.
        if (name == nullptr || !IsValidCodePage(codePage)) {
            return E_FAIL;
        }
        info->uiCodePage = codePage;
        // For 28591 this gives family 1252, while all four text fields below read "iso-8859-1".
        info->uiFamilyCodePage = FamilyCodePage(codePage);
        CopyName(name, info->wszDescription, std::size(info->wszDescription));
        CopyName(name, info->wszWebCharset, std::size(info->wszWebCharset));
        CopyName(name, info->wszHeaderCharset, std::size(info->wszHeaderCharset));
        CopyName(name, info->wszBodyCharset, std::size(info->wszBodyCharset));
        return S_OK;
    }

    [[nodiscard]] HRESULT ConvertStringFromUnicode(DWORD* /*mode*/, DWORD encoding, const WCHAR* source,
                                                   UINT* sourceSize, char* destination,
                                                   UINT* destinationSize) override {
        if (source == nullptr || sourceSize == nullptr || destinationSize == nullptr) {
            return E_INVALIDARG;
        }
        if (*sourceSize == 0) {
            *destinationSize = 0;
            return S_OK;
        }
        if (*sourceSize > 0x3FFFFFFF || !IsValidCodePage(encoding)) {
            return E_FAIL;
        }
        const int length = static_cast<int>(*sourceSize);
        // For UTF-8 the used flag must be passed as null; it then stays FALSE and the result is
        // S_OK.
        const bool utf8 = encoding == CP_UTF8;
        BOOL used = FALSE;
        // The measuring call sets the flag too, so a caller that only asks for the size already
        // learns through S_FALSE that characters would be replaced.
        const int needed = WideCharToMultiByte(encoding, 0, source, length, nullptr, 0, nullptr,
                                               utf8 ? nullptr : &used);
        if (needed <= 0) {
            return E_FAIL;
        }
        if (destination != nullptr) {
            // On too little room the needed size is not reported; a caller gets it by passing a
            // null destination.
            if (static_cast<UINT>(needed) > *destinationSize) {
                return E_OUTOFMEMORY;
            }
            if (WideCharToMultiByte(encoding, 0, source, length, destination, needed, nullptr,
                                    utf8 ? nullptr : &used) != needed) {
                return E_FAIL;
            }
        }
        *destinationSize = static_cast<UINT>(needed);
        // S_FALSE is a success code: the text was written, but with a default character in place
        // of at least one that the code page lacks.
        return used ? S_FALSE : S_OK;
    }

    [[nodiscard]] HRESULT ConvertString(DWORD* mode, DWORD from, DWORD to, const BYTE* source, UINT* sourceSize,
                                        BYTE* destination, UINT* destinationSize) override {
        if (source == nullptr || sourceSize == nullptr || destinationSize == nullptr) {
            return E_INVALIDARG;
        }
        // First pass: without a destination the call only sets the number of units, which is then
        // the capacity for the second.
        UINT units = 0;
        HRESULT hr = ConvertStringToUnicode(mode, from, reinterpret_cast<const char*>(source), sourceSize,
                                            nullptr, &units);
        if (FAILED(hr)) {
            return hr;
        }
        // The extra element keeps data() non-null when there are no units, since
        // ConvertStringFromUnicode refuses a null source even for empty text.
        std::vector<WCHAR> wide(units + 1);
        hr = ConvertStringToUnicode(mode, from, reinterpret_cast<const char*>(source), sourceSize, wide.data(),
                                    &units);
        if (FAILED(hr)) {
            return hr;
        }
        if (to == CP_UNICODE) {
            // Sizes on this side count bytes, not units: three units need 6. No NUL is added.
            const UINT bytes = units * 2;
            if (destination != nullptr) {
                if (bytes > *destinationSize) {
                    return E_OUTOFMEMORY;
                }
                std::memcpy(destination, wide.data(), bytes);
            }
            *destinationSize = bytes;
            return S_OK;
        }
        // The unit count becomes the source size, and the S_FALSE for replaced characters passes
        // through to the caller.
        return ConvertStringFromUnicode(mode, to, wide.data(), &units, reinterpret_cast<char*>(destination),
                                        destinationSize);
    }
};

}  // namespace

// Returns a string literal, which stays valid and must not be freed, or null for a number the
// table does not list.
const char* CodePageCharsetName(UINT codePage) {
    for (const CodePageName& entry : kCodePageNames) {
        if (entry.codePage == codePage) {
            return entry.name;
        }
    }
    return nullptr;
}

IMultiLanguage2* MultiLanguage() {
    // Built on the first call, with the language making that initialisation thread-safe. The
    // caller gets a shared pointer that it does not own.
    static IcuMultiLanguage engine;
    return &engine;
}

bool CharsetCodePages(const char* charset, UINT* codePage, UINT* internetEncoding) {
    // 0 stands for an unknown charset. Both outputs are written in either case, so neither pointer
    // may be null. An encoding of 28592, for example, gives internet encoding 28592 and code page
    // 1250.
    const UINT encoding = CodePageOfCharset(charset);
    if (encoding == 0) {
        *codePage = 0;
        *internetEncoding = 0;
        return false;
    }
    *internetEncoding = encoding;
    *codePage = FamilyCodePage(encoding);
    return true;
}

}  // namespace mapi
