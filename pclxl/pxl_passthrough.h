// PCL5 inside PCL XL: the Passthrough operator's embedded PCL5 data and
// SetFont's PCLSelectFont string are run through a PCL5 state that draws on
// the PCL XL page.  The state is the session's own (a PCL5 interpreter
// instance made at the first use and freed at the session's end), so a
// PCL5 job's permanent fonts and macros are never touched by it.
#pragma once

#include <cstdint>
#include <type_traits>

#include "pclxl/pxl_parser.h"

namespace corvane {

struct pl_interp_t;
struct pl_interp_instance_t;
struct pcl_state_t;
struct pcl_parser_state_t;

struct px_passthrough_t {
    pl_interp_t* pcl_interp;
    pl_interp_instance_t* pcl;       // the PCL5 instance of the passthrough
    pcl_state_t* pcs;
    pcl_parser_state_t* pst;
    bool pass_first;                 // the next run is the page's first
    // The PCL XL character attributes carried across runs.
    double char_shear[2];
    double char_scale[2];
    float char_bold_value;
    // Bytes the PCL5 parser left undecided at the end of a block (a cut
    // escape sequence), read again before the next run's bytes.
    std::uint8_t pending[8];
    std::uint32_t pending_size;
    // The PCL5 state's count of font removals when the PCL XL levels were
    // last checked for fonts PCL5 has freed.
    std::uint32_t font_removals;
};
static_assert(std::is_trivially_copyable_v<px_passthrough_t>);

// SetFont with PCLSelectFont (the attribute at par->pv[3]).
int pxpcl_selectfont(px_args_t* par, px_state_t* pxs);
// Whether the Passthrough about to run directly follows another.
void pxpcl_passthroughcontiguous(px_state_t* pxs, bool contiguous);
// Ends a run of Passthrough operators (another operator follows one).
void pxpcl_endpassthroughcontiguous(px_state_t* pxs);
// At the end of every PCL XL page.
void pxpcl_pagestatereset(px_state_t* pxs);
// At the end of the session: the PCL5 state goes.
void pxpcl_release(px_state_t* pxs);
// The PCL5 end-page procedure of snippet mode: no output; 43.
int pcl_end_page_noop(pcl_state_t* pcs, int num_copies, int flush);

}  // namespace corvane
