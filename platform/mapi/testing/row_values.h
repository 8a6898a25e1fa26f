// Rows of property values for tests: each value's data is owned by the row, so a test builds a
// row in a few calls and passes row.AsRow() (or .Values()) to the code under test.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/mapi/mapi_types.h"

namespace mapi::test {

// Collects SPropValues in a vector while the data they point to sits in one deque per kind. The
// adders for strings, bytes, GUIDs and lists store their payload first, then call Add for a tagged
// entry and aim it at the stored copy. A deque leaves its elements in place when it grows at the
// back, so earlier pointers stay good, even those into short strings kept inside the string
// object. Values and AsRow lend out the vector, whose address can change when another value is
// added.
class RowValues {
public:
    RowValues() = default;
    // A copied row's values would still point into the source's deques. A move hands over the
    // containers with their elements in place, so those pointers stay good.
    RowValues(const RowValues&) = delete;
    RowValues& operator=(const RowValues&) = delete;
    RowValues(RowValues&&) = default;
    RowValues& operator=(RowValues&&) = default;

    RowValues& Long(ULONG tag, LONG value) {
        Add(tag).Value.l = value;
        return *this;
    }
    RowValues& Short(ULONG tag, short value) {
        Add(tag).Value.i = value;
        return *this;
    }
    RowValues& Bool(ULONG tag, bool value) {
        Add(tag).Value.b = value ? 1 : 0;
        return *this;
    }
    RowValues& Double(ULONG tag, double value) {
        Add(tag).Value.dbl = value;
        return *this;
    }
    RowValues& I8(ULONG tag, LONGLONG value) {
        Add(tag).Value.li.QuadPart = value;
        return *this;
    }
    RowValues& Time(ULONG tag, ULONGLONG value) {
        SPropValue& v = Add(tag);
        // The 64-bit time is split into halves: 0x100000002 gives low 2 and high 1.
        v.Value.ft.dwLowDateTime = static_cast<DWORD>(value);
        v.Value.ft.dwHighDateTime = static_cast<DWORD>(value >> 32);
        return *this;
    }
    RowValues& Error(ULONG tag, SCODE code) {
        Add(tag).Value.err = code;
        return *this;
    }
    RowValues& Text(ULONG tag, std::u16string text) {
        wide_.push_back(std::move(text));
        Add(tag).Value.lpszW = wide_.back().data();
        return *this;
    }
    RowValues& Narrow(ULONG tag, std::string text) {
        narrow_.push_back(std::move(text));
        Add(tag).Value.lpszA = narrow_.back().data();
        return *this;
    }
    RowValues& Binary(ULONG tag, std::vector<BYTE> bytes) {
        bytes_.push_back(std::move(bytes));
        SPropValue& v = Add(tag);
        v.Value.bin.cb = static_cast<ULONG>(bytes_.back().size());
        // An empty value gets count 0 and a null pointer, not whatever data() returns for an empty
        // vector.
        v.Value.bin.lpb = bytes_.back().empty() ? nullptr : bytes_.back().data();
        return *this;
    }
    RowValues& Guid(ULONG tag, const GUID& guid) {
        guids_.push_back(guid);
        Add(tag).Value.lpguid = &guids_.back();
        return *this;
    }
    RowValues& MultiLong(ULONG tag, std::vector<LONG> values) {
        longs_.push_back(std::move(values));
        SPropValue& v = Add(tag);
        v.Value.MVl.cValues = static_cast<ULONG>(longs_.back().size());
        v.Value.MVl.lpl = longs_.back().data();
        return *this;
    }
    RowValues& MultiText(ULONG tag, const std::vector<std::u16string>& texts) {
        // The strings go to wide_ and the array of pointers to them goes to widePointers_. The
        // array is filled before it is moved into its deque, and lppszW is taken from the stored
        // array.
        std::vector<LPWSTR> pointers;
        for (const auto& text : texts) {
            wide_.push_back(text);
            pointers.push_back(wide_.back().data());
        }
        widePointers_.push_back(std::move(pointers));
        SPropValue& v = Add(tag);
        v.Value.MVszW.cValues = static_cast<ULONG>(texts.size());
        v.Value.MVszW.lppszW = widePointers_.back().data();
        return *this;
    }
    RowValues& MultiBinary(ULONG tag, const std::vector<std::vector<BYTE>>& values) {
        std::vector<SBinary> bins;
        for (const auto& bytes : values) {
            bytes_.push_back(bytes);
            // The size comes from the argument but the pointer from the stored copy, so the
            // argument need not outlive the call.
            bins.push_back({static_cast<ULONG>(bytes.size()), bytes_.back().data()});
        }
        binaries_.push_back(std::move(bins));
        SPropValue& v = Add(tag);
        v.Value.MVbin.cValues = static_cast<ULONG>(values.size());
        v.Value.MVbin.lpbin = binaries_.back().data();
        return *this;
    }
    // Any value as it is (its pointers must outlive the row).
    RowValues& Raw(const SPropValue& value) {
        Add(value.ulPropTag) = value;
        return *this;
    }

    SPropValue* Values() { return values_.data(); }
    ULONG Count() const { return static_cast<ULONG>(values_.size()); }
    SRow AsRow() { return SRow{0, Count(), values_.empty() ? nullptr : values_.data()}; }

private:
    SPropValue& Add(ULONG tag) {
        // The entry starts zeroed. The returned reference lasts only until the next Add, which may
        // reallocate the vector.
        values_.push_back(SPropValue{});
        values_.back().ulPropTag = tag;
        return values_.back();
    }

    std::vector<SPropValue> values_;
    std::deque<std::u16string> wide_;
    std::deque<std::string> narrow_;
    std::deque<std::vector<BYTE>> bytes_;
    std::deque<GUID> guids_;
    std::deque<std::vector<LONG>> longs_;
    std::deque<std::vector<LPWSTR>> widePointers_;
    std::deque<std::vector<SBinary>> binaries_;
};

}  // namespace mapi::test
