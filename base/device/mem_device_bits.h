// What a memory device can answer to get_bits_rectangle (the request record
// and its option bits are in get_bits.h).
#pragma once

#include <cstdint>

#include "base/device/get_bits.h"

namespace corvane {

// What a chunky memory device can deliver.
inline constexpr std::uint64_t mem_get_bits_supported_options = 0x77f10011;

}  // namespace corvane
