// The synchronisation sections of the folder and message status files.
#include "mapi/fuse/olk_fuse_status.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/base/log/log_print.h"
#include "lib/base/stream/stream_print.h"
#include "mapi/fuse/olk_fuse.h"
#include "mapi/fuse/olk_fuse_names.h"
#include "mapi/protocol/runtime/msg_store_sync.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/diagnostic_names.h"
#include "mapi/runtime/flag_names.h"
#include "mapi/runtime/property_text.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/object_holder.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

using HeldStore = Holder<IMsgStore>;

// Size of the buffers for folder names and for decoded flag names. FlagsText derives its own
// larger buffer from it.
constexpr std::size_t kNameBuffer = 1024;
// A message name leaves room in the line for its suffix.
constexpr std::size_t kMessageNameBuffer = 924;

// Reads the lowest byte first, so 78 56 34 12 gives 12345678. Going byte by byte needs no
// alignment, and the casts before the shifts keep a top byte of 80 or more from overflowing a
// signed int.
std::uint32_t Read32(const BYTE* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The shared pointer keeps the synchroniser alive during the call. Without one the result is 0,
// and a stored key other than 0 is then reported as needing synchronisation.
std::uint32_t SessionKey(ProfileContext& context) {
    const std::shared_ptr<MsgStoreSync> sync = context.Synchroniser();
    return sync != nullptr ? sync->SessionKey() : 0;
}

// The identifier lines of a server object's entry ID at `index`: the checks of its type byte
// (low four bits against `type`) and stream number, then its three numbers. The identifier when
// it is usable and of a server store's size, else null (its size or error line written).
const BYTE* WriteServerIdLines(Stream& text, const MapiPropPtr& read, ULONG index, ULONG tag,
                               const char* label, BYTE type) {
    HRESULT error = S_OK;
    const SPropValue* value = OlkFuseUsable(read, index, tag, &error);
    if (value == nullptr) {
        StreamPrintLine(text, "%-22s: %s", label, OlkFuseErrorText(error).c_str());
        return nullptr;
    }
    const SBinary& id = value->Value.bin;
    // The size must match exactly before the fixed offsets below, which reach up to byte 35, are
    // read. The returned pointer leads into the values of `read`, so `read` has to outlive its
    // use.
    if (id.cb != kStoreEntryIdSize || id.lpb == nullptr) {
        StreamPrintLine(text, "%-22s: Invalid size (%u)", label, static_cast<unsigned>(id.cb));
        return nullptr;
    }
    const BYTE* bytes = id.lpb;
    // A wrong type or a stream number other than 0 adds a warning line but does not stop the work:
    // the numbers are still written and the identifier is still returned. For MAPI_MESSAGE, which
    // is 5, a type byte of 15 hex passes because its low four bits are 5.
    if ((bytes[21] & kEntryIdTypeMask) != type) {
        StreamPrintLine(text, "%-22s: Invalid object type (%08X)", label, static_cast<unsigned>(bytes[21]));
    }
    const unsigned stream = static_cast<unsigned>(bytes[22]) | static_cast<unsigned>(bytes[23]) << 8;
    if (stream != 0) {
        StreamPrintLine(text, "%-22s: Invalid stream id (%08X)", label, stream);
    }
    // The middle number comes from offset 32 and the last from offset 28, so the printed order
    // differs from the byte order. WriteRealIdLines prints and compares its numbers in the same
    // order, which lets a reader match the two lines by eye.
    StreamPrintLine(text, "%-22s: %08X:%08X:%08X", label, Read32(bytes + 24), Read32(bytes + 32),
                    Read32(bytes + 28));
    return bytes;
}

// The server folder `id` names (may be null) opened through `server` into `folder`, and the line
// naming it: its folder directory name, the open's error, or no connection.
void WriteServerFolderLine(Stream& text, const char* label, const BYTE* id, IMsgStore* server,
                           MapiFolderPtr* folder) {
    // A null id already has its size or error line from WriteServerIdLines, so nothing is added
    // here. An id that is not null must have kStoreEntryIdSize bytes, as that function checks.
    if (id == nullptr) {
        return;
    }
    if (server == nullptr) {
        StreamPrintLine(text, "%-22s: No remote connection", label);
        return;
    }
    const HRESULT hr = folder->OpenFromStore(server, kStoreEntryIdSize,
                                             reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id)), 0);
    // An open that reports success but gives no folder is treated as a failure and shown as
    // E_FAIL, since its own code would read as success.
    if (FAILED(hr) || folder->Get() == nullptr) {
        StreamPrintLine(text, "%-22s: Open error %s", label,
                        OlkFuseErrorText(FAILED(hr) ? hr : E_FAIL).c_str());
        return;
    }
    char name[kNameBuffer];
    OlkFuseFolderDirName(kStoreEntryIdSize, id, folder->Get(), name, sizeof name);
    StreamPrintLine(text, "%-22s: %s", label, name);
}

// The server message `id` names (may be null) opened through `server` into `message`, and the
// line naming it by its message directory name with the open's outcome.
void WriteServerMessageLine(Stream& text, const char* label, const BYTE* id, bool associated,
                            IMsgStore* server, MapiMessagePtr* message) {
    if (id == nullptr) {
        return;
    }
    std::string suffix;
    // Failures end up in the suffix and do not end the method. The name is built from the
    // identifier and the associated flag alone, so unlike a folder, a message is still named when
    // it could not be opened.
    if (server == nullptr) {
        suffix = " - no remote connection";
    } else {
        const HRESULT hr = message->OpenFromStore(server, kStoreEntryIdSize,
                                                  reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id)), 0);
        if (FAILED(hr) || message->Get() == nullptr) {
            suffix = " - open error " + OlkFuseErrorText(FAILED(hr) ? hr : E_FAIL);
        }
    }
    char name[kMessageNameBuffer];
    OlkFuseMessageDirName(kStoreEntryIdSize, id, associated, name, sizeof name);
    StreamPrintLine(text, "%-22s: %s%s", label, name, suffix.c_str());
}

// "isDirty" and "needsSync" of a synchronisation key; an unreadable key is dirty-free but needs
// synchronisation, after its error line.
void WriteSyncKeyLine(Stream& text, const char* label, const MapiPropPtr& read, ULONG index, ULONG tag,
                      std::uint32_t sessionKey) {
    HRESULT error = S_OK;
    const SPropValue* value = OlkFuseUsable(read, index, tag, &error);
    if (value == nullptr) {
        StreamPrintLine(text, "%-22s: %s", label, OlkFuseErrorText(error).c_str());
        StreamPrintLine(text, "%-22s: isDirty=no, needsSync=yes", label);
        return;
    }
    // A stored 0 marks the object dirty, and a key from another session asks for synchronisation.
    // With session key 5, a stored 5 gives no and no, a stored 4 gives isDirty=no and
    // needsSync=yes, and a stored 0 gives yes for both.
    const auto key = static_cast<std::uint32_t>(value->Value.l);
    StreamPrintLine(text, "%-22s: isDirty=%s, needsSync=%s", label, YesNo(key == 0),
                    YesNo(key != sessionKey));
}

// "%u <unit>" of a multi-valued property's count, else its error line.
void WriteCountLine(Stream& text, const char* label, const char* unit, const MapiPropPtr& read, ULONG index,
                    ULONG tag) {
    // `tag` has to name a multi-valued property, since the value is read as an array without a
    // further check. A property that is absent gives its error line and not a count of 0.
    HRESULT error = S_OK;
    const SPropValue* value = OlkFuseUsable(read, index, tag, &error);
    if (value == nullptr) {
        StreamPrintLine(text, "%-22s: %s", label, OlkFuseErrorText(error).c_str());
        return;
    }
    // Every multi-valued array starts with its count.
    StreamPrintLine(text, "%-22s: %u %s", label, static_cast<unsigned>(value->Value.MVl.cValues), unit);
}

void WriteOfflineActionsLine(Stream& text, const MapiPropPtr& read, ULONG index) {
    HRESULT error = S_OK;
    const SPropValue* value = OlkFuseUsable(read, index, PR_OFFLINE_ACTIONS, &error);
    if (value == nullptr) {
        StreamPrintLine(text, "%-22s: %s", "OfflineActions", OlkFuseErrorText(error).c_str());
        return;
    }
    char names[kNameBuffer];
    const auto actions = static_cast<std::uint32_t>(value->Value.l);
    StreamPrintLine(text, "%-22s: %08X (%s)", "OfflineActions", actions,
                    OfflineActionsText(actions, names, sizeof names));
}

using FlagNames = const char* (*)(std::uint32_t value, char* buffer, std::size_t size);

// "%08X (names)" of a flags value.
std::string FlagsText(std::uint32_t value, FlagNames names) {
    char decoded[kNameBuffer];
    // The decoded names take at most 1023 characters; eight digits, a space, two brackets and the
    // end mark bring that to 1035, which fits in the 1040 bytes here.
    char text[kNameBuffer + 16];
    std::snprintf(text, sizeof text, "%08X (%s)", value, names(value, decoded, sizeof decoded));
    return text;
}

// "offline: <local flags>; remote: <server part>" of a flags value read locally (`localTag` at
// `localIndex` of `local`) and on the server (`remoteTag` at `remoteIndex` of `remote`). With
// `compare` the server part says whether the two agree.
void WriteFlagsLine(Stream& text, const char* label, FlagNames names, const MapiPropPtr& local,
                    ULONG localIndex, ULONG localTag, const MapiPropPtr& remote, ULONG remoteIndex,
                    ULONG remoteTag, bool compare) {
    HRESULT localError = S_OK;
    const SPropValue* localValue = OlkFuseUsable(local, localIndex, localTag, &localError);
    std::string server = "unavailable";
    // Tested before OlkFuseUsable so that a server object that was not read shows as
    // "unavailable", while a single property that failed shows its own error.
    if (remote.Values() != nullptr) {
        HRESULT remoteError = S_OK;
        const SPropValue* remoteValue = OlkFuseUsable(remote, remoteIndex, remoteTag, &remoteError);
        if (remoteValue == nullptr) {
            server = "error " + OlkFuseErrorText(remoteError);
        } else {
            const auto flags = static_cast<std::uint32_t>(remoteValue->Value.l);
            server = FlagsText(flags, names);
            // With local flags 3, server flags 3 add "synchronized" and server flags 1 add
            // "unsynchronized". A local value that could not be read adds "not synchronized", and
            // the line then starts with the local error.
            if (compare) {
                server += localValue == nullptr                                      ? " not synchronized"
                          : static_cast<std::uint32_t>(localValue->Value.l) == flags ? " synchronized"
                                                                                     : " unsynchronized";
            }
        }
    }
    if (localValue == nullptr) {
        StreamPrintLine(text, "%-22s: offline: error %s; remote: %s", label,
                        OlkFuseErrorText(localError).c_str(), server.c_str());
        return;
    }
    StreamPrintLine(text, "%-22s: offline: %s; remote: %s", label,
                    FlagsText(static_cast<std::uint32_t>(localValue->Value.l), names).c_str(),
                    server.c_str());
}

// The folder of the local store that holds `message`, opened through `store`.
void OpenParentFolder(LPMESSAGE message, IMsgStore* store, MapiFolderPtr* folder) {
    // Any failure leaves `folder` empty and writes nothing, so callers test Get() afterwards. The
    // holder must live until the open is done, because the identifier passed to it points into the
    // values read here.
    MapiPropPtr parent;
    if (store == nullptr || message == nullptr || FAILED(parent.GetOneProp(PR_PARENT_ENTRYID, message))) {
        return;
    }
    const SBinary& id = parent.Values()[0].Value.bin;
    (void)folder->OpenFromStore(store, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), 0);
}

// ---- Folder

constexpr ULONG kFolderTagsA[] = {
    PR_REMOTE_OBJECT_ENTRYID,    PR_PROP_SYNC_KEY,          PR_FOLDER_SYNC_TYPE,
    PR_OFFLINE_REMOVED_ENTRYIDS, PR_FOLDER_SYNC_DATE,       PR_OFFLINE_MODIFIED_PROPERTIES,
    PR_REMOTE_PARENT_ENTRYID,    PR_OFFLINE_ACTIONS,        PR_FOLDER_SYNC_KEY,
    PR_REMOTE_OBJECT_ACCESS,     PR_FOLDER_LAST_READ_FLAGS, PR_FOLDER_PENDING_LAST_READ_FLAGS,
    PR_OWNED_REMOTE_OBJECT,      PR_SYNCHRONIZING_FOLDER};
// The positions in this table and in the one above are the indexes that the folder section passes
// with each tag. A tag put in the middle shifts those after it, and OlkFuseUsable then answers
// E_INVALIDARG for the lines whose index was not changed.
constexpr ULONG kFolderTagsB[] = {PR_FOLDER_SYNC_KEY, PR_ACCESS};

// The table's length comes from its type, so the count and the copied bytes cannot disagree with
// it. As usual in MAPI, a property the object lacks comes back in its place with an error type,
// which keeps positions equal to table indexes; a successful read may therefore still hold
// unusable values, and callers check each one through OlkFuseUsable.
template <std::size_t N>
HRESULT ReadTags(MapiPropPtr* read, const ULONG (&tags)[N], LPMAPIPROP object) {
    SizedSPropTagArray<N> array{};
    array.cValues = N;
    std::memcpy(array.aulPropTag, tags, sizeof tags);
    return read->GetProps(array.AsTagArray(), object, 0, false);
}

void WriteSyncTypeLine(Stream& text, const char* label, ProfileContext& context, LPMAPIFOLDER folder,
                       bool opened) {
    ULONG defaultFlag = 0;
    // The context works out the type that applies to the folder in the given state and reports
    // through the flag whether it is a default. This is separate from the FolderSyncType line,
    // which shows the property as stored.
    const ULONG type = context.GetFolderSyncType(folder, opened, &defaultFlag);
    char names[kNameBuffer];
    StreamPrintLine(text, "%-22s: %08X (%s%s)", label, static_cast<unsigned>(type),
                    defaultFlag != 0 ? "default - " : "custom - ",
                    SyncTypeText(type, true, names, sizeof names));
}

// Compares the 64-bit keys whole but prints them as two halves of eight digits: 0000000100000002
// hex appears as 00000001_00000002. The server part is built first, because both the normal line
// and the one for a local error end with it.
void WriteFolderSyncKeyLine(Stream& text, const MapiPropPtr& a, const MapiPropPtr& b) {
    HRESULT localError = S_OK;
    const SPropValue* local = OlkFuseUsable(a, 8, PR_FOLDER_SYNC_KEY, &localError);
    char server[kNameBuffer];
    if (b.Values() == nullptr) {
        std::snprintf(server, sizeof server, "unavailable");
    } else {
        HRESULT remoteError = S_OK;
        const SPropValue* remote = OlkFuseUsable(b, 0, PR_FOLDER_SYNC_KEY, &remoteError);
        if (remote == nullptr) {
            std::snprintf(server, sizeof server, "error %s", OlkFuseErrorText(remoteError).c_str());
        } else {
            const auto key = static_cast<std::uint64_t>(remote->Value.li.QuadPart);
            // When the local key is unreadable there is nothing to compare, so the server key is
            // still shown, marked "not synchronized". "unsynchronized" means that both keys were
            // read and differ.
            const char* state = local == nullptr ? "not synchronized"
                                : static_cast<std::uint64_t>(local->Value.li.QuadPart) == key
                                    ? "synchronized"
                                    : "unsynchronized";
            std::snprintf(server, sizeof server, "%08X_%08X %s", static_cast<unsigned>(key >> 32),
                          static_cast<unsigned>(key & 0xFFFFFFFFu), state);
        }
    }
    if (local == nullptr) {
        StreamPrintLine(text, "%-22s: offline: error %s; remote: %s", "FolderSyncKey",
                        OlkFuseErrorText(localError).c_str(), server);
        return;
    }
    const auto key = static_cast<std::uint64_t>(local->Value.li.QuadPart);
    StreamPrintLine(text, "%-22s: offline: %08X_%08X; remote: %s", "FolderSyncKey",
                    static_cast<unsigned>(key >> 32), static_cast<unsigned>(key & 0xFFFFFFFFu), server);
}

void WriteBooleanLine(Stream& text, const char* label, const MapiPropPtr& read, ULONG index, ULONG tag) {
    HRESULT error = S_OK;
    const SPropValue* value = OlkFuseUsable(read, index, tag, &error);
    if (value == nullptr) {
        StreamPrintLine(text, "%-22s: %s", label, OlkFuseErrorText(error).c_str());
        return;
    }
    StreamPrintLine(text, "%-22s: %s", label, YesNo(value->Value.b != 0));
}

// ---- Message

constexpr ULONG kMessageTagsA[] = {PR_REMOTE_OBJECT_ENTRYID,  PR_PROP_SYNC_KEY,
                                   PR_BODY_SYNC_KEY,          PR_ATTACH_SYNC_KEY,
                                   PR_RCPT_MODIFICATION_ID,   PR_BODY_MODIFICATION_ID,
                                   PR_ATTACH_MODIFICATION_ID, PR_PROPS_MODIFICATION_ID,
                                   PR_OFFLINE_SUBMIT,         PR_OFFLINE_MODIFIED_PROPERTIES,
                                   PR_REMOTE_PARENT_ENTRYID,  PR_OFFLINE_ACTIONS,
                                   PR_LAST_READ_FLAGS,        PR_MATCH_SEARCH_FOLDER_LIST,
                                   PR_MESSAGE_FLAGS,          PR_MESSAGE_SIZE,
                                   PR_REMOTE_OBJECT_SIZE,     PR_HASATTACH};
// As with the folder tables, positions here and in kMessageTagsA are the indexes used below.
// ServerNumber and WriteModIdLine also look the tag up by index, so for them a wrong position
// would quietly select another property, not give an error. Check their calls after any change of
// order.
constexpr ULONG kMessageTagsB[] = {PR_REAL_OWNER_ID,
                                   PR_REAL_MBOX_ID,
                                   PR_REAL_MESSAGE_ID,
                                   PR_MESSAGE_MODIFICATION_ID,
                                   PR_MESSAGE_SID_MODIFICATION_ID,
                                   PR_SOURCE_ENTRYID,
                                   PR_SOURCE_MODIFICATION_ID,
                                   PR_SOURCE_SID_MODIFICATION_ID,
                                   PR_ACCESS,
                                   PR_MESSAGE_FLAGS,
                                   PR_MESSAGE_SIZE,
                                   PR_HASATTACH};

// "%08X" of a server value, "error %s", or "unavailable" when the read gave nothing.
std::string ServerNumber(const MapiPropPtr& b, ULONG index) {
    // `index` has to stand for a 32-bit property of kMessageTagsB, because the value is read as a
    // long whatever its tag says.
    if (b.Values() == nullptr) {
        return "unavailable";
    }
    HRESULT error = S_OK;
    const SPropValue* value = OlkFuseUsable(b, index, kMessageTagsB[index], &error);
    if (value == nullptr) {
        return "error " + OlkFuseErrorText(error);
    }
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value->Value.l));
    return text;
}

void WriteRealIdLines(Stream& text, const MapiPropPtr& a, const MapiPropPtr& b) {
    static constexpr const char* kLabels[] = {"RealOwnerId", "RealMboxId", "RealMessageId"};
    // With nothing read from the server the three labels are each written as unavailable, and no
    // RealObjectEID line appears.
    if (b.Values() == nullptr) {
        for (const char* label : kLabels) {
            StreamPrintLine(text, "%-22s: unavailable", label);
        }
        return;
    }
    const SPropValue* real[3];
    HRESULT errors[3] = {S_OK, S_OK, S_OK};
    for (ULONG i = 0; i < 3; ++i) {
        real[i] = OlkFuseUsable(b, i, kMessageTagsB[i], &errors[i]);
    }
    // The combined identifier needs all three numbers. If one is unusable, the method falls
    // through to a RealObjectEID line marked unavailable and then shows each number or its error
    // by itself.
    if (real[0] != nullptr && real[1] != nullptr && real[2] != nullptr) {
        const auto owner = static_cast<std::uint32_t>(real[0]->Value.l);
        const auto mailbox = static_cast<std::uint32_t>(real[1]->Value.l);
        const auto number = static_cast<std::uint32_t>(real[2]->Value.l);
        HRESULT error = S_OK;
        const SPropValue* remote = OlkFuseUsable(a, 0, PR_REMOTE_OBJECT_ENTRYID, &error);
        // Checks size and pointer before reading the fixed offsets, which are those of
        // WriteServerIdLines: owner at 24, mailbox at 32, message number at 28. A local identifier
        // that is absent or of another size counts as different, so "not RemoteObjectEID" can also
        // mean that there was nothing to compare with.
        const bool same = remote != nullptr && remote->Value.bin.cb == kStoreEntryIdSize &&
                          remote->Value.bin.lpb != nullptr && Read32(remote->Value.bin.lpb + 24) == owner &&
                          Read32(remote->Value.bin.lpb + 32) == mailbox &&
                          Read32(remote->Value.bin.lpb + 28) == number;
        StreamPrintLine(text, "%-22s: %08X:%08X:%08X (%sRemoteObjectEID)", "RealObjectEID", owner, mailbox,
                        number, same ? "" : "not ");
        return;
    }
    StreamPrintLine(text, "%-22s: unavailable", "RealObjectEID");
    for (ULONG i = 0; i < 3; ++i) {
        if (real[i] != nullptr) {
            StreamPrintLine(text, "%-22s: %08X", kLabels[i], static_cast<unsigned>(real[i]->Value.l));
        } else {
            StreamPrintLine(text, "%-22s: %s", kLabels[i], OlkFuseErrorText(errors[i]).c_str());
        }
    }
}

// A local modification number against the server's.
void WriteModIdLine(Stream& text, const char* label, const MapiPropPtr& a, ULONG localIndex,
                    const MapiPropPtr& b, ULONG remoteIndex) {
    // The two indexes point into different tables: localIndex into kMessageTagsA and remoteIndex
    // into kMessageTagsB. Several local numbers may be compared with one server number, as the
    // message section does. Without a local value the method stops at its error and does not look
    // at the server.
    HRESULT error = S_OK;
    const SPropValue* local = OlkFuseUsable(a, localIndex, kMessageTagsA[localIndex], &error);
    if (local == nullptr) {
        StreamPrintLine(text, "%-22s: error %s", label, OlkFuseErrorText(error).c_str());
        return;
    }
    const auto value = static_cast<std::uint32_t>(local->Value.l);
    HRESULT remoteError = S_OK;
    const SPropValue* remote = OlkFuseUsable(b, remoteIndex, kMessageTagsB[remoteIndex], &remoteError);
    // An empty `b` ends up here as well, so a message whose server copy was not opened shows its
    // local number with an undecided status.
    if (remote == nullptr) {
        // "unkown": the text as readers of these files know it.
        StreamPrintLine(text, "%-22s: %08X unkown synchronization status", label, value);
        return;
    }
    StreamPrintLine(text, "%-22s: %08X %ssynchronized", label, value,
                    static_cast<std::uint32_t>(remote->Value.l) == value ? "" : "not ");
}

// Works with three sizes: the local message's own, the server size recorded locally, and the size
// the server reports now. The verdict compares the last two and leaves the local size out. A local
// size of 5000 with 4200 recorded and 4200 on the server prints "offline: 5000; remote: 4200 vs
// 4200 (synchronized)".
void WriteMessageSizeLine(Stream& text, const MapiPropPtr& a, const MapiPropPtr& b) {
    HRESULT recordedError = S_OK;
    const SPropValue* recorded = OlkFuseUsable(a, 16, PR_REMOTE_OBJECT_SIZE, &recordedError);
    char recordedText[256];
    if (recorded != nullptr) {
        std::snprintf(recordedText, sizeof recordedText, "%u", static_cast<unsigned>(recorded->Value.l));
    } else {
        std::snprintf(recordedText, sizeof recordedText, "error %s", OlkFuseErrorText(recordedError).c_str());
    }
    // Big enough for the longest case, two error texts. Each is at most 159 characters from
    // OlkFuseErrorText, plus the short words around them.
    char server[512];
    if (b.Values() == nullptr) {
        std::snprintf(server, sizeof server, "%s vs unavailable", recordedText);
    } else {
        HRESULT remoteError = S_OK;
        const SPropValue* remote = OlkFuseUsable(b, 10, PR_MESSAGE_SIZE, &remoteError);
        if (remote == nullptr) {
            std::snprintf(server, sizeof server, "%s vs error %s", recordedText,
                          OlkFuseErrorText(remoteError).c_str());
        } else if (recorded == nullptr) {
            std::snprintf(server, sizeof server, "%s vs %u", recordedText,
                          static_cast<unsigned>(remote->Value.l));
        } else {
            std::snprintf(server, sizeof server, "%s vs %u (%s)", recordedText,
                          static_cast<unsigned>(remote->Value.l),
                          remote->Value.l == recorded->Value.l ? "synchronized" : "unsynchronized");
        }
    }
    HRESULT error = S_OK;
    const SPropValue* local = OlkFuseUsable(a, 15, PR_MESSAGE_SIZE, &error);
    if (local == nullptr) {
        StreamPrintLine(text, "%-22s: offline: error %s; remote: %s", "MessageSize",
                        OlkFuseErrorText(error).c_str(), server);
        return;
    }
    StreamPrintLine(text, "%-22s: offline: %u; remote: %s", "MessageSize",
                    static_cast<unsigned>(local->Value.l), server);
}

void WriteHasAttachmentsLine(Stream& text, const MapiPropPtr& a, const MapiPropPtr& b) {
    HRESULT error = S_OK;
    const SPropValue* local = OlkFuseUsable(a, 17, PR_HASATTACH, &error);
    std::string server = "unavailable";
    if (b.Values() != nullptr) {
        HRESULT remoteError = S_OK;
        const SPropValue* remote = OlkFuseUsable(b, 11, PR_HASATTACH, &remoteError);
        if (remote == nullptr) {
            server = "error " + OlkFuseErrorText(remoteError);
        } else if (local == nullptr) {
            server = std::string(YesNo(remote->Value.b != 0)) + " unknown synchronization state";
        } else {
            // Both sides are reduced to true or false before the comparison, so two different
            // non-zero values still agree.
            server = std::string(YesNo(remote->Value.b != 0)) + " " +
                     ((remote->Value.b != 0) == (local->Value.b != 0) ? "synchronized" : "unsynchronized");
        }
    }
    if (local == nullptr) {
        StreamPrintLine(text, "%-22s: offline: error %s; remote: %s", "HasAttachments",
                        OlkFuseErrorText(error).c_str(), server.c_str());
        return;
    }
    StreamPrintLine(text, "%-22s: offline: %s; remote: %s", "HasAttachments", YesNo(local->Value.b != 0),
                    server.c_str());
}

void WriteMatchSearchLine(Stream& text, const MapiPropPtr& a, std::uint32_t sessionKey) {
    HRESULT error = S_OK;
    const SPropValue* value = OlkFuseUsable(a, 13, PR_MATCH_SEARCH_FOLDER_LIST, &error);
    // A string property can be of the right type and still carry a null pointer; that is shown as
    // MAPI_E_NOT_FOUND.
    if (value == nullptr || value->Value.lpszA == nullptr) {
        StreamPrintLine(text, "%-22s: %s", "MatchSearch",
                        OlkFuseErrorText(value == nullptr ? error : MAPI_E_NOT_FOUND).c_str());
        return;
    }
    const char* stored = value->Value.lpszA;
    char* end = nullptr;
    // Reads the leading hexadecimal number and ignores the text after it, so a list starting with
    // 1A is valid for session key 1A hex. The 64-bit result keeps an oversized number from
    // matching, since it is not cut down to the 32 bits of the session key.
    const unsigned long long key = std::strtoull(stored, &end, 16);
    // Text without leading digits parses as 0, which would match a session key of 0; testing `end`
    // rules that out.
    const bool valid = end != stored && key == sessionKey;
    StreamPrintLine(text, "%-22s: %s (%svalid)", "MatchSearch", stored, valid ? "" : "not ");
}

}  // namespace

// The gate through which the sections read their properties. It returns the value only when the
// tag at `index` is exactly `tag`, and otherwise null with the reason in `error`, which is set on
// each path, so callers can reuse one variable. The pointer belongs to `read` and is valid as long
// as its values are.
const SPropValue* OlkFuseUsable(const MapiPropPtr& read, ULONG index, ULONG tag, HRESULT* error) {
    if (read.Values() == nullptr) {
        *error = read.Result();
        // An object that was not read has no failure of its own to report, so a success code is
        // replaced; otherwise the caller would print success as the reason for an absent value.
        if (SUCCEEDED(*error)) {
            *error = MAPI_E_UNCONFIGURED;
        }
        return nullptr;
    }
    if (index >= read.Count()) {
        *error = E_INVALIDARG;
        return nullptr;
    }
    const SPropValue& value = read.Values()[index];
    if (value.ulPropTag == tag) {
        *error = S_OK;
        return &value;
    }
    // A tag holds the property's number in its upper half and its type in the lower.
    // PR_MESSAGE_SIZE is 0E080003 hex, and when the object lacks it MAPI returns 0E08000A: same
    // number, error type, with the reason in the value. Another number means index and tag do not
    // belong together, and any other type is reported as MAPI_E_INVALID_TYPE.
    if (PROP_ID(value.ulPropTag) != PROP_ID(tag)) {
        *error = E_INVALIDARG;
    } else if (PROP_TYPE(value.ulPropTag) == PT_ERROR) {
        *error = value.Value.err;
    } else {
        *error = MAPI_E_INVALID_TYPE;
    }
    return nullptr;
}

// Reads the local folder's properties into `a`, uses the identifiers among them to open the
// folder's counterpart on the server, and reads that into `b`. The lines after that show `a` alone
// or compare it with `b`. A failure on the server side does not end the section: the lines go on
// with "unavailable" or an error in the server part.
void OlkFuseWriteFolderSyncSection(Stream& text, OlkFuseFolder& directory, ProfileContext& context,
                                   std::uint32_t kind) {
    MapiFolderPtr& held = directory.Folder();
    if (held.Get() == nullptr) {
        return;
    }
    HeldStore server(context.GetRemoteBackEnd(false));
    // The spooler bit is masked off first, so a directory of the offline store qualifies with or
    // without it. Other stores get no section.
    if ((kind & ~static_cast<std::uint32_t>(kSpoolerSideKind)) != kOfflineStoreKind) {
        return;
    }
    // The directory keeps the folder it listed, and an open folder of the local store keeps the
    // values it was opened with: the synchroniser writes its own through folders of its own. The
    // section reads the folder opened again (the listed one when that fails).
    MapiFolderPtr current;
    HeldStore offline(context.GetOfflineMsgStore());
    // A borrowed pointer, into `held` or into `current`. Both have to stay in scope until the last
    // line that uses it, the two sync type lines included.
    LPMAPIFOLDER folder = held.Get();
    if (offline != nullptr &&
        SUCCEEDED(current.OpenFromStore(offline.get(), held.EntryId().Size(), held.EntryId().EntryId(), 0)) &&
        current.Get() != nullptr) {
        folder = current.Get();
    }
    MapiPropPtr a;
    // Without the local values no line below has anything to show, so the section ends with the
    // reason.
    if (FAILED(ReadTags(&a, kFolderTagsA, folder)) || a.Values() == nullptr) {
        StreamPrintLine(text, "%-22s: %s", "SyncPropsFailed", OlkFuseErrorText(a.Result()).c_str());
        return;
    }
    MapiFolderPtr remoteObject;
    const BYTE* objectId =
        WriteServerIdLines(text, a, 0, PR_REMOTE_OBJECT_ENTRYID, "RemoteObjectEID", MAPI_FOLDER);
    WriteServerFolderLine(text, "RemoteObject", objectId, server.get(), &remoteObject);
    // Opened just to name the parent; no property of it is read.
    MapiFolderPtr remoteParent;
    const BYTE* parentId =
        WriteServerIdLines(text, a, 6, PR_REMOTE_PARENT_ENTRYID, "RemoteParentEID", MAPI_FOLDER);
    WriteServerFolderLine(text, "RemoteParent", parentId, server.get(), &remoteParent);

    MapiPropPtr b;  // empty: MAPI_E_UNCONFIGURED
    // If the server folder was not opened, `b` stays empty and the comparisons print
    // "unavailable". A failed read gets its own line here, and the section continues.
    if (remoteObject.Get() != nullptr && FAILED(ReadTags(&b, kFolderTagsB, remoteObject.Get()))) {
        StreamPrintLine(text, "%-22s: %s", "RemotePropFailed", OlkFuseErrorText(b.Result()).c_str());
    }
    WriteSyncKeyLine(text, "PropSyncKey", a, 1, PR_PROP_SYNC_KEY, SessionKey(context));
    HRESULT error = S_OK;
    // This is the stored type. The two lines after it ask the context instead, once for the folder
    // not opened and once for it opened.
    if (const SPropValue* type = OlkFuseUsable(a, 2, PR_FOLDER_SYNC_TYPE, &error); type != nullptr) {
        char names[kNameBuffer];
        const auto value = static_cast<std::uint32_t>(type->Value.l);
        StreamPrintLine(text, "%-22s: %08X (%s)", "FolderSyncType", value,
                        SyncTypeText(value, false, names, sizeof names));
    } else {
        StreamPrintLine(text, "%-22s: %s", "FolderSyncType", OlkFuseErrorText(error).c_str());
    }
    WriteSyncTypeLine(text, "NormalSyncType", context, folder, false);
    WriteSyncTypeLine(text, "OpenSyncType", context, folder, true);
    WriteCountLine(text, "OfflineRmEIDs", "messages", a, 3, PR_OFFLINE_REMOVED_ENTRYIDS);
    if (const SPropValue* date = OlkFuseUsable(a, 4, PR_FOLDER_SYNC_DATE, &error); date != nullptr) {
        WriteLastSyncDate(text, date->Value.li.QuadPart);
    } else {
        StreamPrintLine(text, "%-22s: %s", "LastSyncDate", OlkFuseErrorText(error).c_str());
    }
    WriteCountLine(text, "OfflineModProps", "properties", a, 5, PR_OFFLINE_MODIFIED_PROPERTIES);
    WriteOfflineActionsLine(text, a, 7);
    WriteFolderSyncKeyLine(text, a, b);
    // Compares the access recorded in the local folder, index 9 of `a`, with the access the server
    // grants now, index 1 of `b`. The two properties have different tags, which is why both are
    // passed.
    WriteFlagsLine(text, "RemoteAccess", &MapiAccessFlagsText, a, 9, PR_REMOTE_OBJECT_ACCESS, b, 1, PR_ACCESS,
                   true);
    WriteCountLine(text, "ReadFlagChanges", "changes", a, 10, PR_FOLDER_LAST_READ_FLAGS);
    WriteCountLine(text, "PendingReadFlagChanges", "changes", a, 11, PR_FOLDER_PENDING_LAST_READ_FLAGS);
    WriteBooleanLine(text, "OwnedRemoteObj", a, 12, PR_OWNED_REMOTE_OBJECT);
    WriteBooleanLine(text, "Synchronizing", a, 13, PR_SYNCHRONIZING_FOLDER);
}

// Follows the plan of the folder section with `a` for the local message and `b` for its server
// copy, and adds two more objects: the local parent folder, for the recorded access, and the
// source message that the server copy refers to. It reads the message the directory already holds
// and does not open it again.
void OlkFuseWriteMessageSyncSection(Stream& text, OlkFuseMessage& directory, ProfileContext& context,
                                    std::uint32_t kind) {
    LPMESSAGE message = directory.Message();
    if (message == nullptr || (kind & ~static_cast<std::uint32_t>(kSpoolerSideKind)) != kOfflineStoreKind) {
        return;
    }
    MapiPropPtr a;
    if (FAILED(ReadTags(&a, kMessageTagsA, message)) || a.Values() == nullptr) {
        StreamPrintLine(text, "%-22s: %s", "SyncPropsFailed", OlkFuseErrorText(a.Result()).c_str());
        return;
    }
    HeldStore offline(context.GetOfflineMsgStore());
    // The parent folder is opened through this store, so without it the section stops, even though
    // the message's own values were read.
    if (offline == nullptr) {
        StreamPrintLine(text, "%-22s: no offline message store", "SyncPropsFailed");
        return;
    }
    HeldStore server(context.GetRemoteBackEnd(false));
    MapiFolderPtr localParent;
    OpenParentFolder(message, offline.get(), &localParent);
    // The recorded access is taken from the local parent folder, not from the message. When that
    // folder cannot be opened, `folderAccess` stays empty and the RemoteAccess line shows an error
    // in its offline part.
    static constexpr ULONG kFolderAccess[] = {PR_REMOTE_OBJECT_ACCESS};
    MapiPropPtr folderAccess;
    if (localParent.Get() != nullptr) {
        (void)ReadTags(&folderAccess, kFolderAccess, localParent.Get());
    }

    MapiMessagePtr remoteMessage;
    // `objectId` and `parentId` point into `a`, which lives to the end of the function.
    const BYTE* objectId =
        WriteServerIdLines(text, a, 0, PR_REMOTE_OBJECT_ENTRYID, "RemoteObjectEID", MAPI_MESSAGE);
    WriteServerMessageLine(text, "RemoteObject", objectId, directory.Associated(), server.get(),
                           &remoteMessage);
    MapiFolderPtr remoteParent;
    const BYTE* parentId =
        WriteServerIdLines(text, a, 10, PR_REMOTE_PARENT_ENTRYID, "RemoteParentEID", MAPI_FOLDER);
    WriteServerFolderLine(text, "RemoteParent", parentId, server.get(), &remoteParent);

    MapiPropPtr b;  // empty: MAPI_E_UNCONFIGURED
    if (remoteMessage.Get() != nullptr && FAILED(ReadTags(&b, kMessageTagsB, remoteMessage.Get()))) {
        StreamPrintLine(text, "%-22s: %s", "RemotePropFailed", OlkFuseErrorText(b.Result()).c_str());
    }
    {
        MapiMessagePtr source;
        // The source identifier comes from the server copy, so it is looked up in `b`. If that
        // copy was not read, this writes an error line, and the null result makes the next call
        // write nothing.
        const BYTE* sourceId =
            WriteServerIdLines(text, b, 5, PR_SOURCE_ENTRYID, "SourceObjectEID", MAPI_MESSAGE);
        WriteServerMessageLine(text, "SourceObject", sourceId, false, server.get(), &source);
        if (source.Get() != nullptr) {
            MapiFolderPtr sourceParent;
            // The source lives on the server, so its parent is opened through the server store,
            // unlike the local parent above.
            OpenParentFolder(source.Get(), server.get(), &sourceParent);
            if (sourceParent.Get() != nullptr) {
                char name[kNameBuffer];
                OlkFuseFolderDirName(sourceParent.EntryId().Size(), sourceParent.EntryId().Data(),
                                     sourceParent.Get(), name, sizeof name);
                StreamPrintLine(text, "%-22s: %s", "SourceParent", name);
            } else {
                // The holder may report no failure although it has no folder, for example after an
                // open that succeeded without giving one; E_FAIL then stands in, so that the line
                // does not show success.
                const HRESULT hr = FAILED(sourceParent.Result()) ? sourceParent.Result() : E_FAIL;
                StreamPrintLine(text, "%-22s: open error %s", "SourceParent", OlkFuseErrorText(hr).c_str());
            }
        }
    }
    WriteRealIdLines(text, a, b);
    // Read once, so that the three key lines and the MatchSearch line are judged against the same
    // session key even if the synchroniser changes meanwhile.
    const std::uint32_t sessionKey = SessionKey(context);
    WriteSyncKeyLine(text, "PropSyncKey", a, 1, PR_PROP_SYNC_KEY, sessionKey);
    WriteSyncKeyLine(text, "BodySyncKey", a, 2, PR_BODY_SYNC_KEY, sessionKey);
    WriteSyncKeyLine(text, "AttachSyncKey", a, 3, PR_ATTACH_SYNC_KEY, sessionKey);
    // Indexes 3 and 6 are the modification numbers of the message and its source; 4 and 7 below
    // are the SID ones. Both sides come from the server copy, so no local value takes part.
    StreamPrintLine(text, "%-22s: remote: %s; source: %s", "MsgModId", ServerNumber(b, 3).c_str(),
                    ServerNumber(b, 6).c_str());
    StreamPrintLine(text, "%-22s: remote: %s; source: %s", "MsgSIDModId", ServerNumber(b, 4).c_str(),
                    ServerNumber(b, 7).c_str());
    // Recipients, body and attachments are each compared with the SID modification number at index
    // 4, whereas the properties are compared with the message modification number at index 3. If
    // the server has 7 at index 4, a local body number of 7 is synchronized and 6 is not.
    WriteModIdLine(text, "RCPTModId", a, 4, b, 4);
    WriteModIdLine(text, "BodyModId", a, 5, b, 4);
    WriteModIdLine(text, "AttachModId", a, 6, b, 4);
    WriteModIdLine(text, "PropsModId", a, 7, b, 3);
    HRESULT error = S_OK;
    if (const SPropValue* submit = OlkFuseUsable(a, 8, PR_OFFLINE_SUBMIT, &error); submit != nullptr) {
        // Any value other than 0 and 1 is shown as "local and remote".
        const char* state = submit->Value.l == 0 ? "no" : submit->Value.l == 1 ? "local" : "local and remote";
        StreamPrintLine(text, "%-22s: %s", "OfflineSubmit", state);
    } else {
        StreamPrintLine(text, "%-22s: error %s", "OfflineSubmit", OlkFuseErrorText(error).c_str());
    }
    WriteCountLine(text, "OfflineModProps", "properties", a, 9, PR_OFFLINE_MODIFIED_PROPERTIES);
    WriteOfflineActionsLine(text, a, 11);
    // The local part comes from the parent folder's values, where the tag is the single entry at
    // index 0. The server part is the access to the message itself, at index 8 of `b`.
    WriteFlagsLine(text, "RemoteAccess", &MapiAccessFlagsText, folderAccess, 0, PR_REMOTE_OBJECT_ACCESS, b, 8,
                   PR_ACCESS, true);
    WriteCountLine(text, "ReadFlagChanges", "changes", a, 12, PR_LAST_READ_FLAGS);
    WriteMatchSearchLine(text, a, sessionKey);
    // Comparison is switched off here, so the two sets of flags stand side by side without a
    // verdict.
    WriteFlagsLine(text, "MessageFlags", &MessageFlagsText, a, 14, PR_MESSAGE_FLAGS, b, 9, PR_MESSAGE_FLAGS,
                   false);
    WriteMessageSizeLine(text, a, b);
    WriteHasAttachmentsLine(text, a, b);
}

}  // namespace sorvan
