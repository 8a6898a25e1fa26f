// Test support: restriction trees and property values built in place, owned by one builder that
// keeps every node, value, text and child array at a fixed address until it ends.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/mapi/mapi_types.h"
#include "platform/win32/time_zone.h"

namespace sorvan::testing {

// The factory methods hand out nodes and value pointers whose targets live in the deques below.
// Adding at the end of a deque leaves its existing elements where they are, so a pointer given out
// early stays good while the tree grows; a vector of values or texts would move them. Nodes are
// returned by value and copying one copies its pointers, not what they lead to. Nothing built here
// may be used after the builder is gone.
class RestrictionBuilder {
public:
    // The text is moved into the deque first and the pointer taken from the kept string. A short
    // string holds its characters inside the object itself, so a pointer taken before the move
    // would dangle.
    SPropValue* Unicode(ULONG tag, std::u16string text) {
        SPropValue* value = Value(CHANGE_PROP_TYPE(tag, PT_UNICODE));
        value->Value.lpszW = wide_.emplace_back(std::move(text)).data();
        return value;
    }
    SPropValue* Ansi(ULONG tag, std::string text) {
        SPropValue* value = Value(CHANGE_PROP_TYPE(tag, PT_STRING8));
        value->Value.lpszA = narrow_.emplace_back(std::move(text)).data();
        return value;
    }
    // The length comes from the kept string's size, so zero bytes inside the value count as data.
    SPropValue* Binary(ULONG tag, std::string bytes) {
        SPropValue* value = Value(CHANGE_PROP_TYPE(tag, PT_BINARY));
        std::string& kept = narrow_.emplace_back(std::move(bytes));
        value->Value.bin.cb = static_cast<ULONG>(kept.size());
        value->Value.bin.lpb = reinterpret_cast<LPBYTE>(kept.data());
        return value;
    }
    // Unlike the text and binary makers, this keeps the tag's type as given, so the caller picks a
    // tag whose type fits the number.
    SPropValue* Long(ULONG tag, ULONG number) {
        SPropValue* value = Value(tag);
        value->Value.ul = number;
        return value;
    }
    SPropValue* Short(ULONG tag, short number) {
        SPropValue* value = Value(tag);
        value->Value.i = number;
        return value;
    }
    SPropValue* Boolean(ULONG tag, bool flag) {
        SPropValue* value = Value(tag);
        value->Value.b = flag ? 1 : 0;
        return value;
    }
    SPropValue* Quad(ULONG tag, std::int64_t number) {
        SPropValue* value = Value(tag);
        value->Value.li.QuadPart = number;
        return value;
    }
    // A PT_SYSTIME value at midnight UTC (plus `seconds`) of the day.
    SPropValue* Date(ULONG tag, int year, int month, int day, int seconds = 0) {
        SYSTEMTIME fields{};
        fields.wYear = static_cast<WORD>(year);
        fields.wMonth = static_cast<WORD>(month);
        fields.wDay = static_cast<WORD>(day);
        SPropValue* value = Value(CHANGE_PROP_TYPE(tag, PT_SYSTIME));
        if (!SystemTimeToFileTime(&fields, &value->Value.ft)) {
            // A day the calendar lacks: a time no message has, which a test notices.
            value->Value.ft = FILETIME{};
        }
        // The two halves are joined into one 64-bit count so that a carry out of the low word
        // reaches the high one.
        std::uint64_t ticks =
            (std::uint64_t{value->Value.ft.dwHighDateTime} << 32) | value->Value.ft.dwLowDateTime;
        // A tick is 100 nanoseconds, so 86400 seconds add 864,000,000,000 ticks and give the next
        // midnight. A negative count wraps when cast, and the wrapped sum then moves the time
        // back.
        ticks += static_cast<std::uint64_t>(seconds) * 10000000ULL;
        value->Value.ft.dwLowDateTime = static_cast<DWORD>(ticks);
        value->Value.ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
        return value;
    }
    // A PT_SYSTIME value of these FILETIME ticks.
    SPropValue* Ticks(ULONG tag, std::uint64_t ticks) {
        SPropValue* value = Value(CHANGE_PROP_TYPE(tag, PT_SYSTIME));
        value->Value.ft.dwLowDateTime = static_cast<DWORD>(ticks);
        value->Value.ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
        return value;
    }
    // A PT_APPTIME value: an OLE date, days since 30 December 1899.
    SPropValue* AppTime(ULONG tag, double date) {
        SPropValue* value = Value(CHANGE_PROP_TYPE(tag, PT_APPTIME));
        value->Value.at = date;
        return value;
    }
    // The new element is zeroed before the tag is set, so members of the value that the caller
    // leaves alone read as zero.
    SPropValue* Value(ULONG tag) {
        SPropValue& value = values_.emplace_back();
        value.ulPropTag = tag;
        return &value;
    }

    SRestriction And(std::vector<SRestriction> children) { return List(RES_AND, std::move(children)); }
    SRestriction Or(std::vector<SRestriction> children) { return List(RES_OR, std::move(children)); }
    // The child is copied into the builder, so it may be a temporary, and changes made to the
    // caller's copy later do not reach the tree.
    SRestriction Not(const SRestriction& child) {
        SRestriction node{};
        node.rt = RES_NOT;
        node.res.resNot.lpRes = Keep(child);
        return node;
    }
    SRestriction Content(ULONG tag, SPropValue* value, ULONG fuzzy = FL_SUBSTRING) {
        SRestriction node{};
        node.rt = RES_CONTENT;
        node.res.resContent.ulFuzzyLevel = fuzzy;
        node.res.resContent.ulPropTag = tag;
        node.res.resContent.lpProp = value;
        return node;
    }
    // The tag asked about and the tag inside the value are set separately; nothing here makes them
    // agree.
    SRestriction Property(ULONG relop, ULONG tag, SPropValue* value) {
        SRestriction node{};
        node.rt = RES_PROPERTY;
        node.res.resProperty.relop = relop;
        node.res.resProperty.ulPropTag = tag;
        node.res.resProperty.lpProp = value;
        return node;
    }
    // Static because the node holds no pointers and so needs nothing kept by a builder.
    static SRestriction Bitmask(ULONG relBMR, ULONG tag, ULONG mask) {
        SRestriction node{};
        node.rt = RES_BITMASK;
        node.res.resBitMask = {relBMR, tag, mask};
        return node;
    }
    static SRestriction Exist(ULONG tag) {
        SRestriction node{};
        node.rt = RES_EXIST;
        node.res.resExist.ulPropTag = tag;
        return node;
    }
    static SRestriction Size(ULONG relop, ULONG tag, ULONG cb) {
        SRestriction node{};
        node.rt = RES_SIZE;
        node.res.resSize = {relop, tag, cb};
        return node;
    }
    // The zeroed node leaves the child pointer null: a comment with nothing under it.
    static SRestriction Comment() {
        SRestriction node{};
        node.rt = RES_COMMENT;
        return node;
    }
    // A comment over `child`.
    SRestriction Comment(const SRestriction& child) {
        SRestriction node = Comment();
        node.res.resComment.lpRes = Keep(child);
        return node;
    }
    static SRestriction CompareProps(ULONG relop, ULONG tag1, ULONG tag2) {
        SRestriction node{};
        node.rt = RES_COMPAREPROPS;
        node.res.resCompareProps = {relop, tag1, tag2};
        return node;
    }
    SRestriction Sub(ULONG subObject, const SRestriction& child) {
        SRestriction node{};
        node.rt = RES_SUBRESTRICTION;
        node.res.resSub.ulSubObject = subObject;
        node.res.resSub.lpRes = Keep(child);
        return node;
    }

    // The single node sits in a vector's own heap block, which stays put when further lists are
    // added to the deque.
    SRestriction* Keep(const SRestriction& node) {
        return &lists_.emplace_back(std::vector<SRestriction>{node}).front();
    }

private:
    // Both AND and OR are filled in through resAnd, as the two union members have the same layout.
    // An empty list gives a count of 0 and a null pointer.
    SRestriction List(ULONG type, std::vector<SRestriction> children) {
        SRestriction node{};
        node.rt = type;
        std::vector<SRestriction>& kept = lists_.emplace_back(std::move(children));
        node.res.resAnd.cRes = static_cast<ULONG>(kept.size());
        node.res.resAnd.lpRes = kept.empty() ? nullptr : kept.data();
        return node;
    }

    std::deque<SPropValue> values_;
    std::deque<std::u16string> wide_;
    std::deque<std::string> narrow_;
    // A list must not grow once it is kept, since that would move nodes that others point to.
    std::deque<std::vector<SRestriction>> lists_;
};

}  // namespace sorvan::testing
