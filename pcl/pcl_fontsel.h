// The font request of PCL5: what the primary or the secondary font asks for
// (an attribute block like the one every font carries, or a font identifier)
// and, once font selection has run, the font chosen for it with the symbol
// map to print it through.
#pragma once

#include <type_traits>

#include "pl/pl_font.h"
#include "pl/pl_symbol_map.h"

namespace corvane {

struct pcl_font_selection_t {
    pl_font_params_t params;      // what is requested
    pl_font_t* font;              // the font chosen for it, none when it must be chosen again
    int selected_id;              // the identifier of ESC ( # X, or -1
    const pl_symbol_map_t* map;   // the symbol map to use with the font, or none
};
static_assert(std::is_trivially_copyable_v<pcl_font_selection_t>);

// Font storage kinds (the storage field of a PCL font).
enum : int {
    pcl_storage_temporary = 1,
    pcl_storage_permanent = 2,
    pcl_storage_internal = 4,
    pcl_storage_cartridge = 0x7F8,   // one bit per cartridge slot
    pcl_storage_simm = 0x7F800,      // one bit per SIMM slot
};

}  // namespace corvane
