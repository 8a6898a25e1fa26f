// REQUEST-STATUS (kind 17): a status code, its description and optional extra data.
#pragma once

#include <memory>

#include "lib/calendar/str_value.h"

namespace sorvan::Calendar {

class RequestStatusValue : public Value {
public:
    // Takes ownership of the parts; a null code or description becomes an empty text, a null
    // extra part stays absent.
    RequestStatusValue(StrValueRestricted* code, StrValueRestricted* description, StrValueRestricted* extra);
    // Copies the texts as they are; null code or description texts give empty parts, a null
    // extra text no extra part.
    RequestStatusValue(const char* codeText, const char* descriptionText, const char* extraText);
    RequestStatusValue(const RequestStatusValue& other);
    RequestStatusValue& operator=(const RequestStatusValue&) = delete;

    int GetType() const override;
    Value* Clone() const override;
    // The parts by the escaped text write, separated by ";".
    int Write(Stream* stream, const char* context) override;
    void PrintTo(std::string* out) const override;

    StrValueRestricted* GetCode() const { return code_.get(); }
    StrValueRestricted* GetDescription() const { return description_.get(); }
    StrValueRestricted* GetExtra() const { return extra_.get(); }

private:
    std::unique_ptr<StrValueRestricted> code_;
    std::unique_ptr<StrValueRestricted> description_;
    std::unique_ptr<StrValueRestricted> extra_;
};

}  // namespace sorvan::Calendar
