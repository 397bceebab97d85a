// The PCL graphics-state stack.
#include "pcl/pcl_gstate.h"

#include "base/core/errors.h"
#include "base/state/gstate.h"
#include "pcl/pcl_pattern.h"
#include "pcl/pcl_state.h"

namespace corvane {

// Keeps a linked stack of colour-object references in step with the library's own graphics-state
// stack. The head record at pcs->pids describes the current objects, and its prev chain holds the
// saved levels, newest first. Saving links a node behind the head; restoring copies that node back
// into the head and frees it. pcl_init_gstate_stk has to succeed before the first save, and
// pcl_free_gstate_stk gives back whatever is still held.
const kq_struct_type_t st_gstate_ids_t = kq_make_struct_type<pcl_gstate_ids_t>("gstate_ids_t");

namespace {

template <class T>
void copy_from(T** pto, T* from, const char* cname)
{
    if (*pto == from)
        return;
    // Counting the new object before dropping the old one keeps it alive even if the old object
    // held the last other reference to it.
    rc_increment(from);
    rc_decrement(*pto, cname);
    *pto = from;
}

}  // namespace

void pcl_ccolor_copy_from(pcl_ccolor_t** pto, pcl_ccolor_t* from) { copy_from(pto, from, "pcl_ccolor_copy_from"); }
void pcl_ht_copy_from(pcl_ht_t** pto, pcl_ht_t* from) { copy_from(pto, from, "pcl_ht_copy_from"); }
void pcl_crd_copy_from(pcl_crd_t** pto, pcl_crd_t* from) { copy_from(pto, from, "pcl_crd_copy_from"); }

void pcl_init_gstate_stk(pcl_state_t* pcs)
{
    pcs->pids = kq_alloc_struct_object<pcl_gstate_ids_t>(pcs->memory, &st_gstate_ids_t, "PCL gsave");
    if (pcs->pids)
        *pcs->pids = pcl_gstate_ids_t{};
}

void pcl_free_gstate_stk(pcl_state_t* pcs)
{
    pcl_gstate_ids_t* head = pcs->pids;
    if (!head)
        return;
    // Saved nodes left over (a failed restore) give their references back.
    while (pcl_gstate_ids_t* node = head->prev) {
        head->prev = node->prev;
        rc_decrement(node->pccolor, "pcl_ccolor_release");
        rc_decrement(node->pht, "pcl_ht_release");
        rc_decrement(node->pcrd, "pcl_crd_release");
        kq_free_object(pcs->memory, node, "PCL grestore");
    }
    rc_decrement(head->pccolor, "pcl_ccolor_release");
    rc_decrement(head->pht, "pcl_ht_release");
    rc_decrement(head->pcrd, "pcl_crd_release");
    kq_free_object(pcs->memory, head, "PCL grestore");
    pcs->pids = nullptr;
}

int pcl_gsave(pcl_state_t* pcs)
{
    if (!pcs->pids)
        return kq_error_vmerror;
    auto* node = kq_alloc_struct_object<pcl_gstate_ids_t>(pcs->memory, &st_gstate_ids_t, "PCL gsave");
    if (!node)
        return kq_error_vmerror;
    // The node is allocated before the library saves, so running out of memory leaves neither
    // stack one level deeper than the other.
    const int code = kq_gsave(pcs->pgs);
    if (code < 0) {
        kq_free_object(pcs->memory, node, "PCL gsave");
        return code;
    }
    pcl_gstate_ids_t* head = pcs->pids;
    node->prev = head->prev;
    head->prev = node;
    node->pccolor = head->pccolor;
    node->pht = head->pht;
    node->pcrd = head->pcrd;
    // Head and node now both point at the same objects, so each needs its own count.
    rc_increment(node->pccolor);
    rc_increment(node->pht);
    rc_increment(node->pcrd);
    return code;
}

int pcl_grestore(pcl_state_t* pcs)
{
    pcl_gstate_ids_t* head = pcs->pids;
    if (!head || !head->prev)
        return 0;
    // The library restores first; if that fails, the node and the head's objects are still
    // untouched.
    const int code = kq_grestore(pcs->pgs);
    if (code < 0)
        return code;
    pcl_gstate_ids_t* node = head->prev;
    head->prev = node->prev;
    pcl_ccolor_copy_from(&head->pccolor, node->pccolor);
    pcl_ht_copy_from(&head->pht, node->pht);
    pcl_crd_copy_from(&head->pcrd, node->pcrd);
    rc_decrement(node->pccolor, "pcl_ccolor_release");
    rc_decrement(node->pht, "pcl_ht_release");
    rc_decrement(node->pcrd, "pcl_crd_release");
    kq_free_object(pcs->memory, node, "PCL grestore");
    return code;
}

}  // namespace corvane
