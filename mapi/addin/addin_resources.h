// The add-in's texts of the language library, its menu and the templates of its dialogs
// (registered in code, as the service dialogs' are: a menu or a dialog here is not read from a
// resource file).
#pragma once

#include <cstdint>
#include <string>

namespace sorvan {

enum AddinStringId : std::uint32_t {
    kTextSyncFinished = 15031,        // found in a synchronisation balloon: the synchronisation ended
    kTextNoQuotaConnection = 15032,   // the quota needs the server
    kTextNotificationsOn = 15033,     // the settings' master check box
    kTextQuotaOverLimit = 15203,      // "%.2f %s ... %d ... %.2f %s"
    kTextQuotaPercent = 15204,        // the same arguments
    kTextQuotaNoPercent = 15205,      // "%.2f %s ... %.2f %s"
    kTextQuotaFull = 15206,           // the warning at the limit
    kTextQuotaWarning = 15207,        // "%d": the percentage
    kTextUnitKilobytes = 32897,       // below 1024
    kTextUnitMegabytes = 32898,       // from 1024
    kTextUnitGigabytes = 32899,       // from 1048576
    kTextUnitTerabytes = 32900,       // from 1073741824
    kTextResyncQuestion = 32989,
    kTextResyncNoOfflineStore = 32990,
    kTextResyncDone = 32991,
    kTextResyncFailed = 32992,
};

inline constexpr int kTrayMenu = 217;
inline constexpr int kNotificationSettingsTemplate = 216;
inline constexpr int kQuotaTemplate = 226;

// Registers the menu and the two templates (once; any thread).
void RegisterAddinResources();

// The language text, UTF-16 ("" when there is none).
std::u16string AddinText(std::uint32_t id);
// A text whose one conversion is "%s", formatted with the product name; a text of other
// conversions as it stands (never handed to the formatter).
std::u16string WithProductName(const std::u16string& format);

}  // namespace sorvan
