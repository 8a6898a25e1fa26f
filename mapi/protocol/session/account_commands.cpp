// The commands about the account rather than its folders: rules, address-book containers,
// free/busy publication, the password, the client upgrade query, the account information, the
// quota, the calendar options and server-side filter runs. Each is built whole and sent once.
#include <string>

#include "lib/base/core/log_hook.h"
#include "lib/base/text/format.h"
#include "mapi/protocol/command/command_buffer.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/session/credential_text.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/protocol/session/imap_text.h"
#include "mapi/protocol/session/session_internal.h"
#include "mapi/runtime/process_values.h"
#include "mapi/values/ca_exception.h"
#include "mapi/values/exception_result.h"
#include "mapi/values/folder_name_utf7.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

// No limit of a fixed buffer: these commands carry texts of any length as literals.
constexpr std::uint32_t kUnlimited = 0xFFFFFFFFu;
// The limit RunFilter hands to ReceiveResponse for the progress reply.
constexpr std::size_t kFilterReplyLimit = 2047;
// Counted in elements with the terminator included: chars for the encoded name RunFilter sends,
// WCHARs for the decoded name it receives.
constexpr int kFolderNameSize = 1024;

// True for bytes 0x00 to 0x1F and for 0x7F, so a tab counts as much as CR or LF. The cast to
// unsigned char keeps bytes from 0x80 up, such as those of UTF-8 text, from comparing as negative
// and being reported.
bool HasControlByte(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
    }
    return false;
}

// Reads a signed decimal number at `text[*at]` (an optional '-' and digits, within 32 bits).
bool ReadSigned(std::string_view text, std::size_t* at, std::int32_t* value) {
    // The position is advanced in a copy, so a failed read leaves both *at and *value as they
    // were.
    std::size_t k = *at;
    const bool negative = k < text.size() && text[k] == '-';
    if (negative) {
        ++k;
    }
    std::uint32_t magnitude = 0;
    const std::size_t digits = ReadReplyNumber(text.substr(k), &magnitude);
    // The negative range reaches one further than the positive: "-2147483648" is accepted,
    // "2147483648" is not. A lone "-" has no digits and fails too. The negation that follows is
    // done in unsigned arithmetic, where the magnitude 0x80000000 does not overflow.
    if (digits == 0 || magnitude > (negative ? 0x80000000u : 0x7FFFFFFFu)) {
        return false;
    }
    *value = negative ? static_cast<std::int32_t>(0u - magnitude) : static_cast<std::int32_t>(magnitude);
    *at = k + digits;
    return true;
}

}  // namespace

// Only sends the command; the reply is not read here. The same holds for GetABContainers,
// ReadFreeBusy, Upgrade and GetAccountInfo, whereas methods that use SendAndRead or
// ReceiveResponse consume their reply before they return.
HRESULT CImapStub::GetRules() {
    return CatchAndMap("CImapStub::GetRules", [&]() -> HRESULT {
        return SendBuilt(std::string(NextTag(1)) + " VYNGETRULES\r\n", kCommandLimit, false);
    });
}

// Announces a literal of `length` bytes but does not send those bytes. The "{n}" has no "+", so
// the server must first agree with a "+" line; the rules text may follow only after this method
// has succeeded.
HRESULT CImapStub::SetRules(std::uint32_t length) {
    return CatchAndMap("CImapStub::SetRules", [&]() -> HRESULT {
        // A retry resends this line only, from which the exchange starts again.
        const HRESULT result =
            SendBuilt(FormatToString("%s VYNSETRULES {%u}\r\n", NextTag(1), length), kCommandLimit, true);
        if (FAILED(result)) {
            return result;
        }
        // Waits for the server's verdict on the announcement: a "+" line gives success, a tagged
        // NO gives a failure, after which no rules text may be sent.
        return OKResponse(nullptr, 0);
    });
}

HRESULT CImapStub::GetABContainers() {
    return CatchAndMap("CImapStub::GetABContainers", [&]() -> HRESULT {
        return SendBuilt(std::string(NextTag(1)) + " VYNGETABCONTAINERS\r\n", kCommandLimit, false);
    });
}

// Writes each pair as "first_second" with one blank between pairs: {1,5} and {1,9} become "(1_5
// 1_9)". An empty span is still sent, as "()".
HRESULT CImapStub::SetABContainers(std::span<const std::pair<std::uint32_t, std::uint32_t>> containers) {
    return CatchAndMap("CImapStub::SetABContainers", [&]() -> HRESULT {
        CommandBuffer command;
        command.Init();
        command.Append(NextTag(1)).Append(" VYNSETABCONTAINERS (");
        for (std::size_t k = 0; k < containers.size(); ++k) {
            if (k > 0) {
                command.AppendChar(' ');
            }
            command.AppendNumber(containers[k].first).AppendChar('_').AppendNumber(containers[k].second);
        }
        command.Append(")\r\n");
        // The list grows with the number of containers, hence no length limit. The null reply
        // means that only the outcome matters to the caller.
        return SendAndRead(command.Text(), kUnlimited, true, nullptr);
    });
}

HRESULT CImapStub::SetPublicFreeBusy(bool publish, std::string* reply) {
    return CatchAndMap("CImapStub::SetPublicFreeBusy", [&]() -> HRESULT {
        // The parentheses around the choice are needed because + binds more tightly than ?:.
        const std::string command =
            std::string(NextTag(1)) + (publish ? " VYNSETPUBLICFBS YES\r\n" : " VYNSETPUBLICFBS NO\r\n");
        return SendAndRead(command, kCommandLimit, true, reply);
    });
}

HRESULT CImapStub::GetPublicFreeBusy(std::uint32_t* published) {
    return CatchAndMap("CImapStub::GetPublicFreeBusy", [&]() -> HRESULT {
        std::string reply;
        const HRESULT result =
            SendAndRead(std::string(NextTag(1)) + " VYNGETPUBLICFBS\r\n", kCommandLimit, false, &reply);
        // Success means only that the command completed. "YES" is searched for in the whole reply
        // and its absence gives 0, so a reply without either word reads as not published. On
        // failure the caller's value stays as it was, and a null pointer is allowed.
        if (SUCCEEDED(result) && published != nullptr) {
            *published = reply.find("YES") != std::string::npos ? 1 : 0;
        }
        return result;
    });
}

// All addresses travel as one argument: "a@x b@y" goes out as a single quoted string, and a lone
// address without blanks goes bare.
HRESULT CImapStub::ReadFreeBusy(std::uint64_t start, std::uint64_t end, const char* addresses) {
    return CatchAndMap("CImapStub::ReadFreeBusy", [&]() -> HRESULT {
        if (addresses == nullptr) {
            return E_FAIL;
        }
        // AppendArgument can carry line breaks as a literal, as it does for a password, but an
        // address list with a control byte is refused instead. This happens before NextTag, so no
        // tag is used up and nothing is sent.
        if (HasControlByte(addresses)) {
            return E_INVALIDARG;
        }
        CommandBuffer command;
        command.Init();
        // The casts make the arguments match %llu whichever integer type std::uint64_t stands for.
        command.Append(FormatToString("%s VYNREADFBS %llu %llu ", NextTag(1),
                                      static_cast<unsigned long long>(start),
                                      static_cast<unsigned long long>(end))
                           .c_str());
        AppendArgument(&command, addresses);
        command.AppendCRLF();
        return SendBuilt(command.Text(), kCommandLimit, false);
    });
}

HRESULT CImapStub::SetPassword(const char16_t* oldPassword, const char16_t* newPassword) {
    return CatchAndMap("CImapStub::SetPassword", [&]() -> HRESULT {
        // The bytes the logon sends: a server that compares them must see the same ones.
        ProfileContext* context = Context();
        // Without a profile context the password goes through CredentialBytes, as it does for a
        // profile that does not log on in UTF-8.
        const bool utf8 = context != nullptr && context->PasswordInUtf8();
        const auto bytes = [utf8](const char16_t* text) {
            // A null password is treated as an empty one, since building a view from a null
            // pointer is undefined. It still takes its place in the command as "", so the server
            // sees two arguments.
            const std::u16string_view view =
                text != nullptr ? std::u16string_view(text) : std::u16string_view();
            return utf8 ? ToUtf8(view) : CredentialBytes(view);
        };
        CommandBuffer command;
        command.Init();
        command.Append(NextTag(1)).Append(" VYNSETPASSWD ");
        // AppendArgument chooses the form from the bytes: "old" goes bare, "o d" in quotes, and a
        // text with a line break, a quote or a backslash as a literal. "a\r\nX LOGOUT" becomes
        // {11+} and its eleven bytes, so its second line is read as password data and not as a
        // command.
        AppendArgument(&command, bytes(oldPassword));
        command.AppendChar(' ');
        AppendArgument(&command, bytes(newPassword));
        command.AppendCRLF();
        return SendAndRead(command.Text(), kCommandLimit, false, nullptr);
    });
}

HRESULT CImapStub::Upgrade(const char* product) {
    return CatchAndMap("CImapStub::Upgrade", [&]() -> HRESULT {
        // A missing product is no error: S_FALSE says that nothing was sent.
        if (product == nullptr) {
            return S_FALSE;
        }
        const ClientVersion& version = GetClientVersion();
        CommandBuffer command;
        command.Init();
        command.Append(FormatToString("%s VYNUPGRADE %u.%u.%u.%u.%u ", NextTag(1), version[0], version[1],
                                      version[2], version[3], version[4])
                           .c_str());
        // The suffix is joined on before the argument is formed, so it ends up inside any quotes:
        // My Mail is sent as "My Mail_x64".
        AppendArgument(&command, std::string(product) + "_x64");
        command.AppendCRLF();
        return SendBuilt(command.Text(), kCommandLimit, false);
    });
}

HRESULT CImapStub::GetAccountInfo() {
    return CatchAndMap("CImapStub::GetAccountInfo", [&]() -> HRESULT {
        return SendBuilt(std::string(NextTag(1)) + " VYNGETACCOUNTINFO\r\n", kCommandLimit, false);
    });
}

// The text always goes as a literal because it may run over several lines. "name=A\r\nphone=1" is
// announced as {15+}: six bytes, two for the line break, seven more. A null text sends nothing and
// gives S_FALSE, and a long one meets no length limit.
HRESULT CImapStub::SetAccountInfo(const char* text) {
    return CatchAndMap("CImapStub::SetAccountInfo", [&]() -> HRESULT {
        if (text == nullptr) {
            return S_FALSE;
        }
        CommandBuffer command;
        command.Init();
        command.Append(NextTag(1))
            .Append(" VYNSETACCOUNTINFO ")
            .AppendLiteral(ByteSpan(std::string_view(text)));
        command.AppendCRLF();
        return SendAndRead(command.Text(), kUnlimited, true, nullptr);
    });
}

HRESULT CImapStub::GetQuota(const char* root, std::span<std::uint32_t, 4> numbers) {
    return CatchAndMap("CImapStub::GetQuota", [&]() -> HRESULT {
        std::string reply;
        HRESULT result = S_OK;
        CommandBuffer command;
        command.Init();
        command.Append(NextTag(1)).Append(" GETQUOTA ");
        // A null root asks for the root with the empty name, written as "". A named root goes as a
        // literal, so blanks and quotes in it need no escaping: User quota is sent as {10+} and
        // its ten bytes.
        if (root == nullptr) {
            command.Append("\"\"");
        } else {
            command.AppendLiteral(ByteSpan(std::string_view(root)));
        }
        command.AppendCRLF();
        result = SendBuilt(command.Text(), kCommandLimit, false);
        if (FAILED(result)) {
            return result;
        }
        // Sending and receiving are separate steps here, with a limit for the reply that is
        // independent of the command's.
        result = ReceiveResponse(&reply, 65536);
        if (FAILED(result)) {
            return result;
        }
        // Read into a local first, so that the caller's numbers change only when the reply is
        // complete.
        std::uint32_t read[4] = {};
        // Both resources are required; storage alone gives S_FALSE. The result order is fixed as
        // storage used and limit, then messages used and limit, whatever the order in the reply:
        // "(MESSAGE 3 100 STORAGE 10 1000)" gives 10, 1000, 3, 100.
        if (ReadQuotaReply(reply, root != nullptr ? root : "", read) != (kQuotaStorage | kQuotaMessages)) {
            return S_FALSE;
        }
        std::copy(std::begin(read), std::end(read), numbers.begin());
        return result;
    });
}

HRESULT CImapStub::SetCalendarOptions(const CalendarOptions& options) {
    return CatchAndMap("CImapStub::SetCalendarOptions", [&]() -> HRESULT {
        CommandBuffer command;
        command.Init();
        command.Append(FormatToString("%s VYNSETCALOPTIONS (%d %d %d %d ", NextTag(1), options.numbers[0],
                                      options.numbers[1], options.numbers[2], options.numbers[3])
                           .c_str());
        // The two texts are each put in the form their bytes call for. With a second text of Work
        // "hours", the line ends in {12+}, and the closing parenthesis follows the literal's
        // twelve bytes.
        AppendArgument(&command, options.first);
        command.AppendChar(' ').AppendAString(ByteSpan(std::string_view(options.second)));
        command.Append(")\r\n");
        return SendAndRead(command.Text(), kCommandLimit, true, nullptr);
    });
}

HRESULT CImapStub::GetCalendarOptions(CalendarOptions* options) {
    return CatchAndMap("CImapStub::GetCalendarOptions", [&]() -> HRESULT {
        std::string reply;
        const HRESULT result =
            SendAndRead(std::string(NextTag(1)) + " VYNGETCALOPTIONS\r\n", kCommandLimit, false, &reply);
        if (FAILED(result)) {
            return result;
        }
        constexpr std::string_view kHead = "* VYNGETCALOPTIONS (";
        // The untagged line has to be the very first thing in the reply. Anything else, such as a
        // bare completion, gives S_FALSE and leaves the options alone.
        if (!std::string_view(reply).starts_with(kHead)) {
            return S_FALSE;
        }
        std::size_t at = kHead.size();
        // All four numbers are gathered here before any is stored, so a reply that breaks off
        // early does not leave the caller with half of them replaced.
        std::int32_t numbers[4] = {};
        for (std::int32_t& number : numbers) {
            while (at < reply.size() && reply[at] == ' ') {
                ++at;
            }
            // For "(1 2 3)" the fourth round stands at ")", finds no digit and gives S_FALSE.
            if (!ReadSigned(reply, &at, &number)) {
                return S_FALSE;
            }
        }
        // The numbers are stored even if no text follows them; `first` then keeps its old value
        // and the call still succeeds. `second` is never written here. A null pointer merely
        // checks that the reply can be read.
        if (options != nullptr) {
            std::copy(std::begin(numbers), std::end(numbers), options->numbers);
            // The first text runs from the fourth blank after the parenthesis to the first ")" of the
            // same line.
            const std::size_t close = reply.find(')', at);
            const std::size_t lineEnd = reply.find("\r\n", at);
            // If the reply has no line end, lineEnd is npos and any ")" that was found lies before
            // it. Quotes are not interpreted: from `4 Europe/Paris "x")` the whole of
            // `Europe/Paris "x"` goes into `first`.
            if (at < reply.size() && reply[at] == ' ' && close != std::string::npos && close < lineEnd) {
                options->first = reply.substr(at + 1, close - at - 1);
            }
        }
        return result;
    });
}

HRESULT CImapStub::RunFilter(const char16_t* folder, std::int32_t number, FilterProgress* progress) {
    return CatchAndMap("CImapStub::RunFilter", [&]() -> HRESULT {
        if (folder == nullptr) {
            return S_FALSE;
        }
        char name[kFolderNameSize];
        // The name travels in IMAP's modified UTF-7, where a u-umlaut becomes "&APw-". A name that
        // cannot be encoded or does not fit the buffer ends the call before anything is sent.
        HRESULT result = EncodeModifiedUtf7(reinterpret_cast<const WCHAR*>(folder), name, sizeof name);
        if (FAILED(result)) {
            return result;
        }
        CommandBuffer command;
        command.Init();
        command.Append(FormatToString("%s VYNRUNFILTER %d ", NextTag(1), number).c_str());
        command.AppendLiteral(ByteSpan(std::string_view(name))).AppendCRLF();
        result = SendBuilt(command.Text(), kUnlimited, false);
        if (FAILED(result)) {
            return result;
        }
        std::string reply;
        result = ReceiveResponse(&reply, kFilterReplyLimit);
        if (FAILED(result)) {
            return result;
        }
        constexpr std::string_view kHead = "* VYNRUNFILTER(status:";
        const std::string_view text(reply);
        // From here on, an answer that was received but cannot be understood gives S_FALSE, while
        // failures in sending or receiving return their own code.
        if (!text.starts_with(kHead)) {
            return S_FALSE;
        }
        std::size_t at = kHead.size();
        const std::size_t statusStart = at;
        // The status ends at white space or after 14 characters. One of 17 letters is cut after
        // the 14th, and the scan below then fails because it finds a letter where " count:" must
        // begin.
        while (at < text.size() && at - statusStart < 14 && text[at] != ' ' && text[at] != '\t' &&
               text[at] != '\r' && text[at] != '\n') {
            ++at;
        }
        if (at == statusStart) {
            return S_FALSE;
        }
        std::uint32_t numbers[5] = {};
        std::size_t fields = 0;
        // Five numbers can be read even if the "}" after the last one is missing, so the count
        // alone is not enough. `fields` is npos in that case; otherwise it is the offset just past
        // the "}".
        if (ScanReplyNumbers(text.substr(at), " count:%u total:%u moveCount:%u discardCount:%u folder:{%u}",
                             numbers, &fields) < 5 ||
            fields == std::string_view::npos) {
            return S_FALSE;
        }
        // The name follows the folder field's own "{n}" (a "}" in the status is the status's); its
        // length comes from the server and must lie within what was read.
        std::size_t nameStart = at + fields;
        // The name may follow the "}" directly, as in "{2}Zz", or on the next line as a real
        // literal, as in "{1}\r\ny". Only a complete CR LF is skipped.
        if (text.substr(nameStart, 2) == "\r\n") {
            nameStart += 2;
        }
        // The length is compared with what remains, not added to nameStart, so a huge number
        // cannot wrap around. "{900}Inbox" is refused for lack of bytes. A length of 1024 or more
        // is refused because the decode buffer also needs its terminator.
        if (numbers[4] > text.size() - nameStart || numbers[4] >= kFolderNameSize) {
            return S_FALSE;
        }
        const std::string encoded(text.substr(nameStart, numbers[4]));
        WCHAR decoded[kFolderNameSize];
        // Decoding works on a terminated string and would stop at a NUL inside the name. Such a
        // name is refused so that a shortened one is not taken for the folder.
        if (FAILED(DecodeModifiedUtf7(encoded.c_str(), decoded, kFolderNameSize)) ||
            encoded.find('\0') != std::string::npos) {
            return S_FALSE;
        }
        // Written only after every check has passed, so a caller's earlier progress survives a
        // failure or S_FALSE. The strings are assigned as copies because `text` is a view of the
        // local reply.
        if (progress != nullptr) {
            progress->status.assign(text.substr(statusStart, at - statusStart));
            progress->folder.assign(reinterpret_cast<const char16_t*>(decoded));
            progress->count = numbers[0];
            progress->total = numbers[1];
            progress->moved = numbers[2];
            progress->discarded = numbers[3];
        }
        return result;
    });
}

}  // namespace sorvan
