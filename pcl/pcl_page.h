// Page control: the end of a page and the page-marked flag.
#pragma once

namespace corvane {

struct pcl_state_t;

enum pcl_print_condition_t : int {
    pcl_print_always = 0,
    pcl_print_if_marked = 1,
};

// Hands the page to the end-page hook: 1 when a page was handed on, 0 when
// nothing was done (condition 1 on an unmarked page), or a negative error.
int pcl_end_page(pcl_state_t* pcs, pcl_print_condition_t condition);
inline int pcl_end_page_if_marked(pcl_state_t* pcs) { return pcl_end_page(pcs, pcl_print_if_marked); }
inline int pcl_end_page_always(pcl_state_t* pcs) { return pcl_end_page(pcs, pcl_print_always); }
bool pcl_page_marked(const pcl_state_t* pcs);

}  // namespace corvane
