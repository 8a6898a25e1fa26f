// The computer's names as the platform gives them, in UTF-16.
//
// The host name is the system's (gethostname); its DNS domain is what follows the host name's
// first dot, and empty when it has none (the platform's answer for a computer in no domain). No
// name service is asked. Tests set the domain with sspi::test::SetComputerDnsDomain.
#pragma once

#include "platform/mapi/com.h"
#include "platform/win32/types.h"

enum COMPUTER_NAME_FORMAT {
    ComputerNameNetBIOS,
    ComputerNameDnsHostname,
    ComputerNameDnsDomain,
    ComputerNameDnsFullyQualified,
    ComputerNamePhysicalNetBIOS,
    ComputerNamePhysicalDnsHostname,
    ComputerNamePhysicalDnsDomain,
    ComputerNamePhysicalDnsFullyQualified,
    ComputerNameMax
};

// Copies the name with its terminator into `buffer` of *size UTF-16 units and sets *size to its
// length without the terminator. FALSE with ERROR_MORE_DATA when it does not fit (or `buffer` is
// null), *size then being the units needed with the terminator; ERROR_INVALID_PARAMETER for a
// null size or an unknown format. The NetBIOS forms are the host name's first 15 characters in
// upper case; the physical forms are the same as the others.
BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT nameType, LPWSTR buffer, DWORD* size);

namespace sspi::test {

// From now on the computer's DNS domain is `domain` (null: the system's again). Process-wide.
void SetComputerDnsDomain(const WCHAR* domain);

}  // namespace sspi::test
