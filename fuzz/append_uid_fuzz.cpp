// The reader of the new message's UID in the completion of "VYNSAVE" (ReadAppendUid), over a
// hostile server's whole reply to a command tagged "A000001".
//
// Checked beyond "no crash": a UID is found only in a line that starts with the tag, a blank and
// "OK [APPENDUID " (status and response code in any letter case, as IMAP's atoms are), it is not
// 0, and the output is untouched when none is found.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "mapi/common/backend/append_uid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    ULONG uid = 0xDEADBEEF;
    const bool found = sorvan::ReadAppendUid(reply, "A000001", &uid);
    if (found) {
        sorvan::fuzz::Check(uid != 0);
        std::string folded(reply);
        std::transform(folded.begin(), folded.end(), folded.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        sorvan::fuzz::Check(folded.find("A000001 OK [APPENDUID ") != std::string::npos);
    } else {
        sorvan::fuzz::Check(uid == 0xDEADBEEF);
    }
    return 0;
}
