// Page control: the paper, the logical page and its transformations, the
// print direction, margins and text length, perforation skip, page marking
// and the end of a page.
#pragma once

#include "pcl/pcl_state.h"

namespace corvane {

enum pcl_print_condition_t : int {
    pcl_print_always = 0,
    pcl_print_if_marked = 1,
};

struct pcl_paper_entry_t {
    int code;                  // PCL page-size code
    const char* pname;         // PJL paper name
    pcl_paper_size_t psize;
};
inline constexpr int pcl_paper_count = 11;
extern const pcl_paper_entry_t paper_sizes[pcl_paper_count];

// Hands the page to the end-page hook: 1 when a page was handed on, 0 when
// nothing was done (condition 1 on an unmarked page), or a negative error.
int pcl_end_page(pcl_state_t* pcs, pcl_print_condition_t condition);
inline int pcl_end_page_if_marked(pcl_state_t* pcs) { return pcl_end_page(pcs, pcl_print_if_marked); }
inline int pcl_end_page_always(pcl_state_t* pcs) { return pcl_end_page(pcs, pcl_print_always); }
bool pcl_page_marked(const pcl_state_t* pcs);
// Marks the page when the current point lies in the printable area.
void pcl_mark_page_for_current_pos(pcl_state_t* pcs);
// Marks the page when the current path draws anything (a line or curve,
// whatever its box); 1 when already marked.
int pcl_mark_page_for_path(pcl_state_t* pcs);

int new_logical_page(pcl_state_t* pcs, int orientation, const pcl_paper_size_t* psize, bool initial,
                     bool passthrough);
int new_page_size(pcl_state_t* pcs, const pcl_paper_size_t* psize, bool initial, bool passthrough);
int pcl_new_logical_page_for_passthrough(pcl_state_t* pcs, int orientation, const double size[2]);
// The PJL paper (letter when it names none of the table).
const pcl_paper_size_t* pcl_get_default_paper(pcl_state_t* pcs);
void update_xfm_state(pcl_state_t* pcs, bool initial);
void reset_margins(pcl_state_t* pcs, bool passthrough);
void reset_horizontal_margins(pcl_state_t* pcs);

// A PJL variable of the job, none without a PJL instance or variable.
const char* pcl_pjl_var(pcl_state_t* pcs, const char* name);
// The PJL variable compared case-insensitively with `text` (false when absent).
bool pcl_pjl_is(pcl_state_t* pcs, const char* name, const char* text);

}  // namespace corvane
