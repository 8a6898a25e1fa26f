// Test support: folders and messages of a local store as the synchroniser leaves them (sync
// types, sync keys, the four modification IDs), and the store file's property rows read with
// SQLite itself, for the tests of the profile context's folder maintenance.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan::testing {

using Bytes = std::vector<BYTE>;

inline constexpr ULONG kFolderSyncTypeTag = 0x32FB0003;
inline constexpr ULONG kFolderSyncDateTag = 0x32EF0014;
inline constexpr ULONG kFolderSyncKeyTag = 0x32E80014;
inline constexpr ULONG kModificationIdTags[] = {0x32F30003, 0x32F20003, 0x32F10003, 0x32F00003};
inline constexpr ULONG kRemoteObjectEntryIdTag = 0x32FF0102;

// The node number a local store entry ID carries (its last four bytes, little-endian).
inline std::uint32_t NodeOf(const Bytes& id) {
    std::uint32_t node = 0;
    if (id.size() >= 4) {
        std::memcpy(&node, id.data() + id.size() - 4, 4);
    }
    return node;
}

inline LPENTRYID AsEntryId(const Bytes& id) {
    return reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data()));
}

// A generic folder below `parent`, opened for writing (one reference, the caller's).
inline HRESULT MakeFolder(IMAPIFolder* parent, const std::string& name, IMAPIFolder** folder) {
    return parent->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>(name.c_str()), nullptr, nullptr, 0, folder);
}

inline HRESULT SetSyncKey(IMAPIProp* folder, std::int64_t key) {
    SPropValue value{};
    value.ulPropTag = kFolderSyncKeyTag;
    value.Value.li.QuadPart = key;
    return HrSetOneProp(folder, &value);
}

// Message `number`: a subject, a body of a size that varies with the number, and (when asked)
// the four modification IDs number * 10 + 1 ... + 4, as a synchronised message has them. Its
// entry ID, empty when the save failed.
inline Bytes SaveSyncedMessage(IMAPIFolder* folder, int number, bool withIds, ULONG flags = 0) {
    LPMESSAGE message = nullptr;
    if (FAILED(folder->CreateMessage(nullptr, flags, &message))) {
        return {};
    }
    const std::string subject = "message " + std::to_string(number);
    const std::string body(static_cast<std::size_t>(number % 13) * 97, static_cast<char>('a' + number % 26));
    SPropValue values[6] = {};
    values[0].ulPropTag = PR_SUBJECT_A;
    values[0].Value.lpszA = const_cast<LPSTR>(subject.c_str());
    values[1].ulPropTag = PR_BODY_A;
    values[1].Value.lpszA = const_cast<LPSTR>(body.c_str());
    ULONG count = 2;
    if (withIds) {
        for (ULONG k = 0; k < 4; ++k) {
            values[count].ulPropTag = kModificationIdTags[k];
            values[count].Value.l = number * 10 + static_cast<LONG>(k) + 1;
            ++count;
        }
    }
    Bytes bytes;
    LPSPropValue id = nullptr;
    if (SUCCEEDED(message->SetProps(count, values, nullptr)) && SUCCEEDED(message->SaveChanges(0)) &&
        SUCCEEDED(HrGetOneProp(message, PR_ENTRYID, &id))) {
        bytes.assign(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb);
    }
    MAPIFreeBuffer(id);
    message->Release();
    return bytes;
}

// Every property row of the file: (node, identifier) -> (type, value bytes).
using PropRows = std::map<std::pair<std::int64_t, std::int64_t>, std::pair<std::int64_t, std::string>>;

inline PropRows ReadPropRows(const std::string& path) {
    PropRows rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path;
        sqlite3_close(db);
        return rows;
    }
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT node, pid, type, value FROM props", -1, &q, nullptr) == SQLITE_OK) {
        while (sqlite3_step(q) == SQLITE_ROW) {
            const auto* bytes = static_cast<const char*>(sqlite3_column_blob(q, 3));
            rows[{sqlite3_column_int64(q, 0), sqlite3_column_int64(q, 1)}] = {
                sqlite3_column_int64(q, 2),
                std::string(bytes == nullptr ? "" : bytes,
                            static_cast<std::size_t>(sqlite3_column_bytes(q, 3)))};
        }
    } else {
        ADD_FAILURE() << sqlite3_errmsg(db);
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    return rows;
}

// The answer of one SQL query with one value (an integer, or the text of PRAGMA integrity_check).
inline std::string QueryOne(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string answer;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* q = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) == SQLITE_OK &&
            sqlite3_step(q) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
            answer = text == nullptr ? "" : text;
        }
        sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return answer;
}

}  // namespace sorvan::testing
