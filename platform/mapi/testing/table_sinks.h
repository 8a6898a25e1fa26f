// Test support for table views: a canonical text of property values and rows (so rows read
// from a view and rows rebuilt from notifications compare as strings), an advise sink that
// records notifications, and the model a client keeps by replaying them.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/mapi_util.h"

namespace mapi::test {

inline std::string CanonHex(const void* bytes, std::size_t size) {
    std::string out;
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < size; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", p[i]);
        out += hex;
    }
    return out;
}

inline std::string CanonSingle(ULONG type, const PV& v) {
    switch (type) {
        case PT_I2:
        case PT_BOOLEAN:
            return std::to_string(v.i);
        case PT_LONG:
        case PT_ERROR:
            return std::to_string(v.l);
        case PT_R4:
            return std::to_string(v.flt);
        case PT_DOUBLE:
        case PT_APPTIME:
            return CanonHex(&v.dbl, 8);
        case PT_CURRENCY:
        case PT_I8:
        case PT_SYSTIME:
            return std::to_string(v.li.QuadPart);
        case PT_CLSID:
            return v.lpguid == nullptr ? "null" : CanonHex(v.lpguid, sizeof(GUID));
        case PT_STRING8:
            return v.lpszA == nullptr ? "null" : "'" + std::string(v.lpszA) + "'";
        case PT_UNICODE:
            return v.lpszW == nullptr
                       ? "null"
                       : "u" + CanonHex(v.lpszW, std::char_traits<char16_t>::length(v.lpszW) * 2);
        case PT_BINARY:
            return "x" + CanonHex(v.bin.lpb, v.bin.cb);
        case PT_NULL:
            return "-";
        default:
            return "?";
    }
}

// The value as "tag=text"; multi-valued ones as "tag=[a,b]".
inline std::string Canon(const SPropValue& value) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "%08x=", value.ulPropTag);
    const ULONG type = PROP_TYPE(value.ulPropTag);
    if ((type & MV_FLAG) == 0) {
        return tag + CanonSingle(type, value.Value);
    }
    std::string out = std::string(tag) + "[";
    const ULONG base = type & ~MVI_FLAG;
    for (ULONG i = 0; i < value.Value.MVi.cValues; ++i) {
        PV element{};
        switch (base) {
            case PT_LONG:
                element.l = value.Value.MVl.lpl[i];
                break;
            case PT_UNICODE:
                element.lpszW = value.Value.MVszW.lppszW[i];
                break;
            case PT_STRING8:
                element.lpszA = value.Value.MVszA.lppszA[i];
                break;
            case PT_BINARY:
                element.bin = value.Value.MVbin.lpbin[i];
                break;
            default:
                break;
        }
        out += (i ? "," : "") + CanonSingle(base, element);
    }
    return out + "]";
}

inline std::string Canon(const SRow& row) {
    std::string out;
    for (ULONG i = 0; i < row.cValues; ++i) {
        out += (i ? " " : "") + Canon(row.lpProps[i]);
    }
    return out;
}

// Every row of the view from its beginning, as canonical texts; the cursor is left at the end.
inline std::vector<std::string> ReadAll(IMAPITable* view) {
    std::vector<std::string> out;
    // A view that cannot go back to its beginning reads as empty, which no expected list matches.
    LPSRowSet rows = nullptr;
    if (FAILED(view->SeekRow(BOOKMARK_BEGINNING, 0, nullptr)) ||
        view->QueryRows(0x7FFFFFFF, 0, &rows) != S_OK || rows == nullptr) {
        return out;
    }
    for (ULONG i = 0; i < rows->cRows; ++i) {
        out.push_back(Canon(rows->aRow[i]));
    }
    FreeProws(rows);
    return out;
}

// The first column (a PT_LONG, such as PR_ROWID) of every row of the view from its beginning.
inline std::vector<LONG> ReadFirstLongs(IMAPITable* view) {
    std::vector<LONG> out;
    // A view that cannot go back to its beginning reads as empty, which no expected list matches.
    LPSRowSet rows = nullptr;
    if (FAILED(view->SeekRow(BOOKMARK_BEGINNING, 0, nullptr)) ||
        view->QueryRows(0x7FFFFFFF, 0, &rows) != S_OK || rows == nullptr) {
        return out;
    }
    for (ULONG i = 0; i < rows->cRows; ++i) {
        out.push_back(rows->aRow[i].cValues > 0 ? rows->aRow[i].lpProps[0].Value.l : -1);
    }
    FreeProws(rows);
    return out;
}

// One table notification as a client keeps it.
struct TableEvent {
    ULONG event = 0;
    std::string index;  // Canon of propIndex
    std::string prior;  // Canon of propPrior ("" for PR_NULL)
    std::string row;    // Canon of the row
};

// Records table notifications; an optional hook runs inside OnNotify (to call the view back).
class RecordingSink final : public IMAPIAdviseSink {
public:
    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
        if (riid == IID_IUnknown || riid == IID_IMAPIAdviseSink) {
            AddRef();
            *ppvObject = this;
            return S_OK;
        }
        *ppvObject = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return refs_.AddRef(); }
    // Owned by the test: the count only tells whether the table still holds it.
    ULONG Release() override { return refs_.Release(); }
    ULONG OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) override {
        for (ULONG i = 0; i < cNotif; ++i) {
            const TABLE_NOTIFICATION& t = lpNotifications[i].info.tab;
            TableEvent e;
            e.event = t.ulTableEvent;
            if (t.propIndex.ulPropTag != 0) {
                e.index = Canon(t.propIndex);
            }
            if (t.propPrior.ulPropTag != PR_NULL && t.propPrior.ulPropTag != 0) {
                e.prior = Canon(t.propPrior);
            }
            if (t.row.lpProps != nullptr) {
                e.row = Canon(t.row);
            }
            {
                std::lock_guard lock(mutex_);
                events_.push_back(e);
            }
            if (hook_) {
                hook_(e);
            }
        }
        return 0;
    }

    void SetHook(std::function<void(const TableEvent&)> hook) { hook_ = std::move(hook); }
    std::vector<TableEvent> Events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    ULONG RefCount() const { return refs_.Count(); }

private:
    ::mapi::RefCount refs_;
    std::mutex mutex_;
    std::vector<TableEvent> events_;
    std::function<void(const TableEvent&)> hook_;
};

// The rows a client holds after replaying a view's notifications in order: {index, row}.
class ReplayModel {
public:
    explicit ReplayModel(std::vector<std::pair<std::string, std::string>> rows = {})
        : rows_(std::move(rows)) {}

    // False when a notification does not fit the model (an unknown prior or deleted row).
    bool Apply(const TableEvent& e) {
        switch (e.event) {
            case TABLE_RELOAD:
                rows_.clear();
                return true;
            case TABLE_ROW_DELETED:
                return Remove(e.index);
            case TABLE_ROW_MODIFIED:
                if (!Remove(e.index)) {
                    return false;
                }
                return Insert(e);
            case TABLE_ROW_ADDED:
                return Insert(e);
            default:
                return true;
        }
    }
    std::vector<std::string> Rows() const {
        std::vector<std::string> out;
        for (const auto& row : rows_) {
            out.push_back(row.second);
        }
        return out;
    }

private:
    bool Remove(const std::string& index) {
        const auto found =
            std::find_if(rows_.begin(), rows_.end(), [&](const auto& r) { return r.first == index; });
        if (found == rows_.end()) {
            return false;
        }
        rows_.erase(found);
        return true;
    }
    bool Insert(const TableEvent& e) {
        auto at = rows_.begin();
        if (!e.prior.empty()) {
            at = std::find_if(rows_.begin(), rows_.end(), [&](const auto& r) { return r.first == e.prior; });
            if (at == rows_.end()) {
                return false;
            }
            ++at;
        }
        rows_.insert(at, {e.index, e.row});
        return true;
    }

    std::vector<std::pair<std::string, std::string>> rows_;
};

}  // namespace mapi::test
