// Job control: copies, duplex and binding, output bin, unit of measure,
// printer reset and the universal exit language sequence.
#pragma once

namespace corvane {

struct pcl_state_t;

// ESC E: ends a marked page and resets the printer state.
int pcl_do_printer_reset(pcl_state_t* pcs);
// Centipoints per unit for a requested number of units per inch.
int pcl_unit_of_measure_cp(int units_per_inch);

}  // namespace corvane
