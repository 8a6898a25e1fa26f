// The mailbox drive's "syncLock.txt" over written texts of any bytes: the file of a drive that is
// not mounted, over a profile whose synchroniser is the idle one. The input's first byte picks the
// way of writing (truncated first, or written over the shown budget) and the budget shown; the
// rest is written at offset 0 and the file closed.
//
// Checked beyond "no crash": the budget becomes exactly what a plain reading of the file's first
// 1023 bytes gives (white space, a sign, the digits) when that is a number within the signed
// 64-bit range, and stays as it was otherwise (an empty file, a number out of range).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "fuzz/fuzz_input.h"
#include "mapi/fuse/olk_fuse.h"
#include "mapi/fuse/olk_fuse_sync.h"
#include "mapi/protocol/runtime/msg_store_sync.h"
#include "mapi/protocol/runtime/profile_context.h"

namespace {

// The reading the file promises, in 128-bit arithmetic: false when the budget is to be kept.
bool Expected(const std::string& text, std::int64_t* value) {
    if (text.empty()) {
        return false;
    }
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    __int128 number = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        number = number * 10 + (text[i] - '0');
        if (number > static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) + 1) {
            return false;
        }
    }
    if (negative) {
        number = -number;
    }
    if (number > std::numeric_limits<std::int64_t>::max() ||
        number < std::numeric_limits<std::int64_t>::min()) {
        return false;
    }
    *value = static_cast<std::int64_t>(number);
    return true;
}

struct Drive {
    Drive() : engine(context) { (void)engine.CreateRoot(); }
    sorvan::ProfileContext context;
    sorvan::OlkFuseEngine engine;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using sorvan::fuzz::Check;
    static Drive* drive = new Drive();
    if (size == 0) {
        return 0;
    }
    const bool truncate = (data[0] & 1) != 0;
    const std::int64_t budgets[] = {std::numeric_limits<std::int64_t>::max(), 0, -5, 123456789,
                                    std::numeric_limits<std::int64_t>::min()};
    const std::int64_t before = budgets[(data[0] >> 1) % 5];
    const std::string written(reinterpret_cast<const char*>(data + 1), size - 1);
    if (written.size() > 1 << 16) {
        return 0;
    }
    sorvan::MsgStoreSync& sync = *drive->context.Synchroniser();
    sync.SetBudget(before);

    drive->engine.LockTree();
    auto* lock = new sorvan::OlkFuseSyncLock(drive->engine.Root());
    std::string content;
    if (truncate) {
        Check(lock->SetSize(0) == 0);
    } else {
        // The open shows the budget; the write goes over it.
        char shown[64];
        const std::int32_t read = lock->Read(shown, 0, sizeof shown);
        Check(read > 0);
        content.assign(shown, static_cast<std::size_t>(read));
        Check(content == std::to_string(before) + "\r\n");
    }
    if (!written.empty()) {
        Check(lock->Write(written.data(), 0, static_cast<std::int32_t>(written.size())) ==
              static_cast<std::int32_t>(written.size()));
    }
    if (written.size() >= content.size()) {
        content = written;
    } else {
        content.replace(0, written.size(), written);
    }
    lock->OnClosed();
    delete lock;
    drive->engine.UnlockTree();

    std::int64_t after = 0;
    const bool changes = Expected(content.substr(0, sorvan::OlkFuseSyncLock::kTextLimit), &after);
    Check(sync.Budget() == (changes ? after : before));
    return 0;
}
