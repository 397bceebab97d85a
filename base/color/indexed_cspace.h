// The Indexed colour space: colours are indices into a palette over a base
// space, kept either as bytes (n_comps per entry, b standing for b / 255) or
// as a counted map of floats with a lookup procedure.
#pragma once

#include <cstdint>

#include "base/color/icc_manager_cspace.h"

namespace corvane {

// A new Indexed space over `base` with `num_entries` entries.  With palette
// bytes (at least num_entries * base components of them, allocated as a
// string of `memory`) the space takes them over; without, it gets a map of
// floats to fill.  -15 for a missing or unsuitable base, a count outside
// 1 ... 65536 or a palette too short; -25 when memory runs out.
int kq_cspace_build_Indexed(kq_color_space** ppcs, kq_color_space* base, int num_entries,
                            std::uint8_t* table, std::uint32_t table_size, kq_memory_t* memory);
int alloc_indexed_map(kq_indexed_map** ppmap, int num_values, kq_memory_t* memory, const char* cname);
void free_indexed_map(kq_memory_t* memory, void* object, const char* cname);
std::uint32_t indexed_table_size(const kq_color_space* pcs);

int map_palette_entry_1(const kq_color_space* pcs, int index, float* values);
int map_palette_entry_3(const kq_color_space* pcs, int index, float* values);
int map_palette_entry_4(const kq_color_space* pcs, int index, float* values);
int map_palette_entry_n(const kq_color_space* pcs, int index, float* values);
int lookup_indexed_map(const kq_color_space* pcs, int index, float* values);

// Entry `index` (0 ... hival) as base-space values.
int kq_cspace_indexed_lookup(const kq_color_space* pcs, int index, kq_client_color* pcc);
// The index truncated and limited to 0 ... hival (NaN gives 0), then looked up.
int kq_indexed_limit_and_lookup(const kq_client_color* pindex, const kq_color_space* pcs,
                                kq_client_color* pcc);
int kq_cspace_indexed_lookup_bytes(const kq_color_space* pcs, float index, std::uint8_t* bytes);
int kq_cspace_indexed_lookup_frac(const kq_color_space* pcs, float index, frac* fracs);
int kq_cspace_indexed_num_entries(const kq_color_space* pcs);
int kq_cspace_indexed_set_proc(kq_color_space* pcs, kq_indexed_lookup_proc proc);
float* kq_cspace_indexed_value_array(const kq_color_space* pcs);

void kx_restrict_Indexed(kq_client_color* pcc, const kq_color_space* pcs);

}  // namespace corvane
