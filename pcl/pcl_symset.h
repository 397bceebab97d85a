// Symbol sets: the two dictionaries of symbol maps (downloaded ones, looked
// up first, and the built-in ones), the download format of ESC ( f # W,
// symbol-set control, and the lookups font selection makes: the map of a
// symbol set in the flavour a font wants, and whether a font's character
// complement covers what a map requires.
//
// Each symbol-set identifier (number x 32 + letter - 64, keyed high byte
// first) holds up to two maps: slot 0 MSL-valued, slot 1 Unicode-valued.
#pragma once

#include <cstdint>

#include "pcl/pcl_state.h"
#include "pl/pl_symbol_map.h"

namespace corvane {

// Where a symbol set lives.
enum : int {
    pcl_symset_temporary = 1,
    pcl_symset_permanent = 2,
    pcl_symset_built_in = 4,
};

// The value of both symbol-set dictionaries.
struct pcl_symbol_set_entry_t {
    int storage;
    pl_symbol_map_t* maps[2];   // 0 MSL-valued, 1 Unicode-valued; either may be none
};
static_assert(sizeof(pcl_symbol_set_entry_t) == 24);

// The entry of symbol set `id`: the downloaded one, else the built-in one;
// none for an unknown set.
const pcl_symbol_set_entry_t* pcl_find_symbol_set(const pcl_state_t* pcs, std::uint32_t id);

// The map of a symbol-set entry in the flavour asked for, falling back from
// an MSL-valued request to a Unicode-valued map; none for a 16-bit (`wide`)
// font or no entry.
const pl_symbol_map_t* pcl_symbol_set_map(const pcl_symbol_set_entry_t* entry, bool want_unicode, bool wide);

// The map of symbol set `id` in the flavour asked for:
// pcl_symbol_set_map(pcl_find_symbol_set(pcs, id), want_unicode, wide).
const pl_symbol_map_t* pcl_find_symbol_map(const pcl_state_t* pcs, std::uint32_t id, bool want_unicode,
                                           bool wide);

// True when a font with the 8-byte character `complement` has every
// character collection the 8 `requirements` bytes of a map ask for.
bool pcl_check_symbol_support(const std::uint8_t* requirements, const std::uint8_t* complement);

// Commands.
int pcl_symbol_set_id_code(pcl_args_t* args, pcl_state_t* pcs);   // ESC * c # R
int pcl_define_symbol_set(pcl_args_t* args, pcl_state_t* pcs);    // ESC ( f # W
int pcl_symbol_set_control(pcl_args_t* args, pcl_state_t* pcs);   // ESC * c # S

// Module procedures.
void pcsymbol_do_reset(pcl_state_t* pcs, int type);
int pcsymbol_do_copy(pcl_state_t* psaved, const pcl_state_t* pcs, int type);
int pcsymbol_do_registration(pcl_parser_state_t* pst, kq_memory_t* memory);
// The value-free procedure of both dictionaries: frees the entry and its
// maps, except the static maps of a built-in entry.
void pcsymbol_dict_value_free(kq_memory_t* memory, void* value, const char* client_name);

}  // namespace corvane
