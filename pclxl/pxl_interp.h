// The PCL XL interpreter as the job driver sees it: `pxl_implementation`,
// its instance (one graphics state, one stream parser, one PCL XL state),
// the stream header with its binding byte, the implicit session that starts
// every job, and the end-page hook through which finished pages leave.
#pragma once

#include "pclxl/pxl_parser.h"
#include "pclxl/pxl_state.h"
#include "pl/pl_interp.h"

namespace corvane {

struct kq_state;

struct pxl_interp_instance_t : pl_interp_instance_t {
    kq_memory_t* memory;
    px_parser_state_t* st;
    px_state_t* pxs;
    kq_state* pgs;
    pl_page_action_t pre_page_action;
    void* pre_page_closure;
    pl_page_action_t post_page_action;
    void* post_page_closure;
    int process_state;   // 0 reading the stream header, 1 in the stream, 2 ended
    int header_state;    // 0 binding byte, 1 rest of the header line, 2 complete
    px_parser_state_t* header_st;
    px_state_t* header_pxs;
};
static_assert(std::is_trivially_copyable_v<pxl_interp_instance_t>);

extern const pl_characteristics_t pxl_characteristics;
extern const pl_interp_procs_t pxl_implementation;

// Starts the implicit session of a job: the parser back to the start with
// the binding's byte order, then BeginSession in inches, 100 units per
// inch, error page reporting.  0 or the session's error.
int px_top_init(px_parser_state_t* st, px_state_t* pxs, bool big_endian);

// The end-page hook of the state once the instance exists: pre-page action,
// output with the copies, post-page action.
int pxl_end_page_top(px_state_t* pxs, int num_copies, int flush);

}  // namespace corvane
