// MD5 digests as the challenge-response mechanisms write them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sorvan::sasl {

// The MD5 of the bytes as 32 lower-case hexadecimal digits; "" when MD5 is not available.
std::string Md5Hex(const void* bytes, std::size_t length);
std::string Md5Hex(std::string_view bytes);

// The 16 raw bytes of the MD5 of the bytes; "" when MD5 is not available.
std::string Md5Raw(std::string_view bytes);

}  // namespace sorvan::sasl
