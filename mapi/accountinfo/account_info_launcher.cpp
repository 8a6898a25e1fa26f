#include "mapi/accountinfo/account_info_launcher.h"

namespace sorvan {

AccountInfoLauncher::~AccountInfoLauncher() {
    // Only a launcher that made its session would end it; a borrowed one stays with its owner.
    stub_ = nullptr;
}

int AccountInfoLauncher::EditAccountInformation() {
    // The editor (the vCard fetch and its dialog) is not built yet: nothing is shown.
    return 0;
}

}  // namespace sorvan
