/*
 * Turns error codes into message or symbol text. A code is tried first as a row of the built-in
 * table, then as a per-thread text code or alias, and otherwise goes to the system. Table texts
 * are constants, while stored and system texts share the thread's buffer, so such a result holds
 * only until the next text is written there. The setters store their text or callback before
 * marking it in the thread's last error.
 */
#include "lib/base/core/errors.h"

#include <cstring>

#include "lib/base/core/thread_texts.h"

namespace sorvan {

namespace {

struct ErrorRow {
    const char* name;
    const char* message;
};

// The row argument is dropped, so a row's index is its position in the include: the rows must
// stand in order without gaps.
constexpr ErrorRow kErrorTable[kErrorTableRows] = {
#define HE_ROW(row, name, message) {#name, message},
#include "lib/base/core/error_table.inc"
#undef HE_ROW
};

struct SystemAlias {
    std::uint32_t code;
    const char* symbol;
};

constexpr SystemAlias kSystemAliases[] = {
    {ERROR_INVALID_FUNCTION, "HE_INVALOP"},
    {ERROR_PATH_NOT_FOUND, "HE_NOENT"},
    {ERROR_TOO_MANY_OPEN_FILES, "HE_MFILE"},
    {ERROR_NOT_ENOUGH_MEMORY, "HE_FBIG"},
    {ERROR_OUTOFMEMORY, "HE_NOMEM"},
    {ERROR_DIR_NOT_EMPTY, "HE_DIR_NOT_EMPTY"},
    {ERROR_BAD_ARGUMENTS, "HE_INVAL"},
    {ERROR_ALREADY_EXISTS, "HE_EEXISTS"},
    {ERROR_FILENAME_EXCED_RANGE, "HE_NAMETOOLONG"},
    {ERROR_DIRECTORY, "HE_NOTDIR"},
    {ERROR_TIMEOUT, "HE_TIMEOUT"},
};

bool IsTableCode(std::uint32_t code) {
    return code >= OWN_ERROR_BASE && code < OWN_ERROR_BASE + kErrorTableRows;
}

// Needs a code that passed IsTableCode. The mask clears bit 29 alone, so 0x20000005 picks row 5.
const ErrorRow& RowOf(std::uint32_t code) {
    return kErrorTable[code & 0xDFFFFFFF];
}

void CopyText(char* buffer, const char* text) {
    // strncpy writes no terminator when the text fills the count, hence the explicit one; longer
    // text is cut.
    std::strncpy(buffer, text, kErrorTextSize - 1);
    buffer[kErrorTextSize - 1] = '\0';
}

// The per-thread text codes: the stored text, or the callback's text copied into the buffer.
const char* ThreadText(std::uint32_t code) {
    ThreadTexts& texts = CurrentThreadTexts();
    if (code == ERROR_TEXT_CALLBACK) {
        const char* text = texts.errorTextCallback != nullptr ? texts.errorTextCallback() : nullptr;
        CopyText(texts.errorText, text != nullptr ? text : "");
        // From here on the last error names the stored text, so GetLastErrorText does not run the
        // callback again.
        SetLastError(ERROR_TEXT_SET);
    }
    return texts.errorText;
}

// The system's message, without its trailing CR LF. Asking the system leaves the caller's last
// error as it was.
const char* SystemText(std::uint32_t code) {
    char* buffer = CurrentThreadTexts().errorText;
    const DWORD savedError = GetLastError();
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        code, LANG_USER_DEFAULT, buffer, kErrorTextSize, nullptr);
    SetLastError(savedError);
    if (length == 0) {
        CopyText(buffer, "Unknown system error");
    } else if (length >= 2 && length <= kErrorTextSize && buffer[length - 2] == '\r') {
        // For "Access is denied." plus CR LF the length is 19, so the CR at index 17 becomes the
        // terminator.
        buffer[length - 2] = '\0';
    }
    return buffer;
}

}  // namespace

const char* GetErrorText(std::uint32_t code) {
    if (IsTableCode(code)) {
        return RowOf(code).message;
    }
    if (code == ERROR_TEXT_SET || code == ERROR_TEXT_CALLBACK) {
        return ThreadText(code);
    }
    return SystemText(code);
}

const char* GetErrorSymbol(std::uint32_t code) {
    if (IsTableCode(code)) {
        return RowOf(code).name;
    }
    for (const SystemAlias& alias : kSystemAliases) {
        if (alias.code == code) {
            return alias.symbol;
        }
    }
    // With no alias, the message stands in for the symbol.
    return GetErrorText(code);
}

const char* GetLastErrorText() {
    return GetErrorText(GetLastError());
}

const char* GetLastErrorSymbol() {
    return GetErrorSymbol(GetLastError());
}

const char* ErrorTextOf(std::int32_t code) {
    return GetErrorText(static_cast<std::uint32_t>(code));
}

void SetErrorText(const char* text) {
    CopyText(CurrentThreadTexts().errorText, text != nullptr ? text : "");
    SetLastError(ERROR_TEXT_SET);
}

void SetErrorTextCallback(ErrorTextCallback callback) {
    if (callback == nullptr) {
        SetLastError(0);
        return;
    }
    CurrentThreadTexts().errorTextCallback = callback;
    SetLastError(ERROR_TEXT_CALLBACK);
}

}  // namespace sorvan
