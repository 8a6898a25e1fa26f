// The tests of a filter: one test (Expression) or a group of tests that must all or any hold
// (AllofAnyofExpression), both behind ExpressionBase. A group owns its children; a filter owns the
// tests of its own list. Results: 0 for success, -1 for a refusal that changes nothing.
#pragma once

#include <cstdint>

#include "lib/base/text/owned_string.h"
#include "lib/filters/filter_list.h"
#include "lib/filters/filter_names.h"

namespace sorvan {
class Stream;
}

namespace sorvan::WMFilters {

class AllofAnyofExpression;
class Filter;

// The negation (0 or 1) in the low half and the operator in the high half, as the dialogs pass them.
constexpr std::int64_t NotAndOperator(std::int32_t negation, std::int32_t op) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(static_cast<std::uint32_t>(op)) << 32 |
                                     static_cast<std::uint32_t>(negation));
}

// The most tests a filter holds, groups counted by their tests.
inline constexpr std::int32_t kMostTests = 4096;

class ExpressionBase {
public:
    ExpressionBase() = default;
    ExpressionBase(const ExpressionBase&) = delete;
    ExpressionBase& operator=(const ExpressionBase&) = delete;
    virtual ~ExpressionBase() = default;

    // 0 for a single test, the group's mode for a group.
    virtual std::int32_t Mode() const = 0;
    // 1 for a single test, the sum over the children for a group.
    virtual std::int32_t TestCount() const = 0;
    // Adds an equal copy to `parent`'s children, or to `target`'s own list without a parent; a
    // copy the filter refuses (beyond kMostTests) is left out.
    virtual void CopyInto(Filter& target, AllofAnyofExpression* parent) const = 0;
    // Writes the test's text after the prefix the caller wrote; -1 when a write fails.
    virtual int Write(Stream& stream, const char* prefix) const = 0;
    // A group takes ownership of `child` and appends it; a single test frees it.
    virtual void Add(ExpressionBase* child) = 0;
    virtual bool IsValid() const = 0;
};

class Expression final : public ExpressionBase {
public:
    Expression() = default;
    // Stores the directive, then the field through SetField.
    Expression(std::int32_t field, std::int32_t directive, std::int64_t notAndOperator, const char* value);
    // A custom-header test: directive "header", field kFieldCustomHeader.
    Expression(const char* headerName, std::int64_t notAndOperator, const char* value);

    std::int32_t Mode() const override { return 0; }
    std::int32_t TestCount() const override { return 1; }
    void CopyInto(Filter& target, AllofAnyofExpression* parent) const override;
    int Write(Stream& stream, const char* prefix) const override;
    void Add(ExpressionBase* child) override;
    // Field, operator and value set, the pair allowed, and the field's own rules (size values,
    // the directives each field accepts).
    bool IsValid() const override;

    void SetDirective(std::int32_t directive) { directive_ = directive; }
    void SetValue(const char* value) { AssignText(value_, value); }
    // Refused when negative or when the operator half is above 18.
    int SetNotAndOperator(std::int64_t notAndOperator);
    // Refused above 13. The header name becomes the field's table name; the directive follows the
    // field (address-like fields take "address" unless they had "envelope" or a group form).
    int SetField(std::int32_t field);
    // The field becomes FieldNumber of the name.
    void SetHeaderName(const char* name);
    // A custom-header test on `name` (field kFieldCustomHeader, whatever the name).
    void SetCustomHeaderName(const char* name) {
        field_ = kFieldCustomHeader;
        AssignText(headerName_, name);
    }
    // Field, negation, operator, header name and value reset; the directive stays.
    void Clear();
    void SetNegation(std::int32_t negation) { negation_ = negation != 0 ? 1 : 0; }
    void SetOperator(std::int32_t op) { operator_ = op; }

    // The reader's step for each name of a header list: the first name (or one naming the same
    // field) sets the field and the header name; "To" then "Cc" (or "Cc" then "To") give
    // kFieldToOrCc; anything else is refused. With the "header" directive, To, Cc and From count as
    // custom headers.
    int AddHeaderName(const char* name);

    std::int32_t GetDirective() const { return directive_; }
    std::int32_t GetField() const { return field_; }
    std::int32_t GetNegation() const { return negation_; }
    std::int32_t GetOperator() const { return operator_; }
    std::int64_t GetNotAndOperator() const { return NotAndOperator(negation_, operator_); }
    const char* GetHeaderName() const { return headerName_.Get(); }
    const char* GetValue() const { return value_.Get(); }
    const char* GetOperatorName() const { return OperatorName(operator_); }

    // The test's text: "\tnot " or "\t", then the test (no prefix, no separator).
    int WriteTest(Stream& stream) const;

private:
    std::int32_t directive_ = 0;
    std::int32_t field_ = 0;
    std::int32_t negation_ = 0;
    std::int32_t operator_ = 0;
    OwnedString headerName_;
    OwnedString value_;
};

class AllofAnyofExpression final : public ExpressionBase {
public:
    explicit AllofAnyofExpression(std::int32_t mode = kModeAnyOf) : mode_(mode) {}

    std::int32_t Mode() const override { return mode_; }
    std::int32_t TestCount() const override;
    void CopyInto(Filter& target, AllofAnyofExpression* parent) const override;
    int Write(Stream& stream, const char* prefix) const override;
    void Add(ExpressionBase* child) override;
    bool IsValid() const override;

    void SetMode(std::int32_t mode) { mode_ = mode; }
    std::int32_t ChildCount() const { return children_.Count(); }
    ExpressionBase* Child(std::int32_t i) const { return children_.At(i); }

private:
    std::int32_t mode_;
    OwningList<ExpressionBase> children_;
};

}  // namespace sorvan::WMFilters
