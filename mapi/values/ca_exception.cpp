/*
 * Formats the code's text once, into the exception's own buffer.
 */
#include "mapi/values/ca_exception.h"

namespace sorvan {

CAException::CAException(HRESULT code) noexcept : code_(code) {
    FormatCodeText(text_, sizeof text_, "CAException ", code);
}

}  // namespace sorvan
