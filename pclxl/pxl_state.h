// The PCL XL session state as the stream parser and the operators see it.
// It holds the memory the interpreter allocates from and the session's data
// source, which decides whether an operator may read embedded data.
#pragma once

#include <cstdint>
#include <type_traits>

namespace corvane {

struct kq_memory_t;

struct px_state_t {
    kq_memory_t* memory;
    bool data_source_open;         // OpenDataSource ran, CloseDataSource not yet
    bool data_source_big_endian;   // DataOrg 0: high byte first
};
static_assert(std::is_trivially_copyable_v<px_state_t>);

}  // namespace corvane
