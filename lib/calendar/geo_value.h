// GEO (kind 16): a latitude and a longitude, each kept as text.
#pragma once

#include <memory>

#include "lib/calendar/str_value.h"

namespace sorvan::Calendar {

class GeoValue : public Value {
public:
    // Takes ownership of both parts; a null part becomes an empty text.
    GeoValue(StrValueRestricted* latitude, StrValueRestricted* longitude);
    // Copies both texts as they are; a null text gives an empty part.
    GeoValue(const char* latitudeText, const char* longitudeText);
    GeoValue(const GeoValue& other);
    GeoValue& operator=(const GeoValue&) = delete;

    int GetType() const override;
    Value* Clone() const override;
    // The two parts by the escaped text write, separated by ";".
    int Write(Stream* stream, const char* context) override;
    void PrintTo(std::string* out) const override;

    void SetParts(const char* latitudeText, const char* longitudeText);
    StrValueRestricted* GetLatitude() const { return latitude_.get(); }
    StrValueRestricted* GetLongitude() const { return longitude_.get(); }

private:
    std::unique_ptr<StrValueRestricted> latitude_;
    std::unique_ptr<StrValueRestricted> longitude_;
};

}  // namespace sorvan::Calendar
