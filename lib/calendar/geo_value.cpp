/*
 * Keeps a latitude and a longitude as two owned text values and writes them as one property value.
 * Neither text is interpreted as a number. Copying clones both parts, so two values never share
 * one, and both pointers are set by every constructor, which lets the other methods use them
 * unchecked.
 */
#include "lib/calendar/geo_value.h"

#include "lib/calendar/kinds.h"
#include "lib/calendar/value_support.h"

namespace sorvan::Calendar {

namespace {

// For copy constructors, which report exhaustion by throwing (NewOrNull turns it into null).
StrValueRestricted* ClonePart(const StrValueRestricted& part) {
    // Clone signals exhaustion with null. Throwing instead stops the copy constructor, and a
    // latitude already cloned is released by its unique_ptr.
    Value* clone = part.Clone();
    if (clone == nullptr) {
        throw std::bad_alloc();
    }
    return static_cast<StrValueRestricted*>(clone);
}

}  // namespace

GeoValue::GeoValue(StrValueRestricted* latitude, StrValueRestricted* longitude)
    : latitude_(PartOrEmpty(latitude)), longitude_(PartOrEmpty(longitude)) {}

GeoValue::GeoValue(const char* latitudeText, const char* longitudeText)
    : latitude_(new StrValueRestricted(latitudeText)), longitude_(new StrValueRestricted(longitudeText)) {}

GeoValue::GeoValue(const GeoValue& other)
    : Value(other), latitude_(ClonePart(*other.latitude_)), longitude_(ClonePart(*other.longitude_)) {}

int GeoValue::GetType() const {
    return kValueGeo;
}

Value* GeoValue::Clone() const {
    return NewOrNull<GeoValue>(*this);
}

int GeoValue::Write(Stream* stream, const char* /*context*/) {
    // Escaping turns "1;2" into "1\;2", so the bare ";" remains the only separator. A failure ends
    // the write at once, and what the stream already took stays there.
    if (latitude_->WriteEscaped(stream) != 0 || WriteBytes(stream, ";") != 0) {
        return -1;
    }
    return longitude_->WriteEscaped(stream);
}

void GeoValue::PrintTo(std::string* out) const {
    latitude_->PrintTo(out);
    out->append(" / ");
    longitude_->PrintTo(out);
}

void GeoValue::SetParts(const char* latitudeText, const char* longitudeText) {
    // The part objects are kept and only their text changes, so pointers obtained from GetLatitude
    // and GetLongitude stay valid.
    latitude_->Assign(latitudeText);
    longitude_->Assign(longitudeText);
}

}  // namespace sorvan::Calendar
