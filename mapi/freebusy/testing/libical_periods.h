// The FREEBUSY periods of a VCALENDAR as libical reads them, for the tests that check what the
// free/busy server writes against an independent reader.
#pragma once

#include <libical/ical.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace sorvan::testing {

// Each FREEBUSY period of the first VFREEBUSY: start and end in seconds since 1970 and its FBTYPE
// ("BUSY" when none is given, "OTHER" for a type the server never writes); empty when libical
// cannot read the text.
inline std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> LibicalFreeBusyPeriods(
    const std::string& text) {
    std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> periods;
    icalcomponent* root = icalparser_parse_string(text.c_str());
    if (root == nullptr) {
        return periods;
    }
    icalcomponent* freeBusy = icalcomponent_get_first_component(root, ICAL_VFREEBUSY_COMPONENT);
    for (icalproperty* property = freeBusy != nullptr
                                      ? icalcomponent_get_first_property(freeBusy, ICAL_FREEBUSY_PROPERTY)
                                      : nullptr;
         property != nullptr; property = icalcomponent_get_next_property(freeBusy, ICAL_FREEBUSY_PROPERTY)) {
        const icalperiodtype period = icalproperty_get_freebusy(property);
        std::string type = "BUSY";
        if (icalparameter* parameter = icalproperty_get_first_parameter(property, ICAL_FBTYPE_PARAMETER)) {
            type = icalparameter_get_fbtype(parameter) == ICAL_FBTYPE_BUSYTENTATIVE     ? "BUSY-TENTATIVE"
                   : icalparameter_get_fbtype(parameter) == ICAL_FBTYPE_BUSYUNAVAILABLE ? "BUSY-UNAVAILABLE"
                                                                                        : "OTHER";
        }
        periods.emplace_back(icaltime_as_timet(period.start), icaltime_as_timet(period.end), type);
    }
    icalcomponent_free(root);
    return periods;
}

}  // namespace sorvan::testing
