// Status readback: responses to inquiries wait in a buffer until the driver
// reports errors, which drains it.
#pragma once

#include <cstdint>

namespace corvane {

struct pcl_state_t;

// Moves up to `size` waiting response bytes into `data`; the count moved.
std::uint32_t pcl_status_read(std::uint8_t* data, std::uint32_t size, pcl_state_t* pcs);

}  // namespace corvane
