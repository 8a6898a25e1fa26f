// Random numbers and identifiers. They are drawn from the system's secure generator, so that
// identifiers cannot be foretold; only when that generator fails do they fall back to the
// runtime's plain pseudo-random generator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorvan {

// A 31-bit random value: rand_s masked to 0x7FFFFFFF, or, when rand_s fails, two 15-bit draws
// of rand combined as (first << 15) ^ second.
std::uint32_t Random31();

// a + trunc((b - a + 1) * r / 2^31) in double precision: maps a 31-bit value uniformly onto
// [a, b] (ends taken in either order; the full 32-bit range is allowed).
std::uint32_t ScaleToRange(std::uint32_t a, std::uint32_t b, std::uint32_t r);

// A uniformly drawn integer in [a, b], both included: ScaleToRange of Random31.
std::uint32_t RandomInRange(std::uint32_t a, std::uint32_t b);

// When size > 13, writes "%06XaX1@en" with a random 24-bit value and returns true; otherwise
// leaves the buffer alone and returns false with ERROR_INSUFFICIENT_BUFFER.
bool RandomId(char* buffer, std::size_t size);

}  // namespace sorvan
