// The PCL5 interpreter as the job driver sees it: `pcl_implementation`, its
// instance (one PCL5 job's state and parser) and the end-page hook through
// which every finished page reaches the output device.
#pragma once

#include "pcl/pcl_parser.h"
#include "pcl/pcl_state.h"
#include "pl/pl_interp.h"

namespace corvane {

struct pcl_interp_instance_t : pl_interp_instance_t {
    kq_memory_t* memory;
    pcl_state_t pcs;
    pcl_parser_state_t pst;
    pl_page_action_t pre_page_action;
    void* pre_page_closure;
    pl_page_action_t post_page_action;
    void* post_page_closure;
};

extern const pl_characteristics_t pcl_characteristics;
extern const pl_interp_procs_t pcl_implementation;

// The state inside an instance (used by the PCL XL passthrough).
pcl_state_t* pcl_get_gstate(pl_interp_instance_t* instance);

// The end-page hook of every state: pre-page action, output, post-page action.
int pcl_end_page_top(pcl_state_t* pcs, int num_copies, int flush);

}  // namespace corvane
