// The protocols whose SASL exchanges the mechanisms serve.
#pragma once

namespace sorvan::sasl {

// IMAP's AUTHENTICATE and SMTP's AUTH.
inline constexpr int kSaslImap = 0;
inline constexpr int kSaslSmtp = 1;

}  // namespace sorvan::sasl
