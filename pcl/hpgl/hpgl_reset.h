// HP-GL/2 resets and state copies (the HP-GL/2 row of the module table).
#pragma once

namespace corvane {

struct pcl_state_t;

// Reset types of HP-GL/2 beyond the PCL ones.
enum : int {
    hpgl_reset_page_size = 0x10,       // a new page size was set
    hpgl_reset_picture_frame = 0x20,
    hpgl_reset_plot = 0x80,
};

void hpgl_do_reset(pcl_state_t* pcs, int type);
int hpgl_do_copy(pcl_state_t* psaved, const pcl_state_t* pcs, int type);

}  // namespace corvane
