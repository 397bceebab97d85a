// The CIDSystemInfo of CID fonts and CMaps: the character collection
// (Registry, Ordering, Supplement) their CIDs belong to.  CMaps carry one
// per font they select; the font side adds its own functions.
#pragma once

#include "base/memory/memory.h"

namespace corvane {

struct kq_cid_system_info_t {
    kq_const_string Registry;
    kq_const_string Ordering;
    int Supplement;
};
extern const kq_struct_type_t st_cid_system_info;           // "kq_cid_system_info_t"
extern const kq_struct_type_t st_cid_system_info_element;   // "kq_cid_system_info_t[]"

// A CIDSystemInfo with neither Registry nor Ordering (written as null).
inline bool cid_system_info_is_null(const kq_cid_system_info_t* pcidsi) {
    return pcidsi->Registry.size == 0 && pcidsi->Ordering.size == 0;
}
inline void cid_system_info_set_null(kq_cid_system_info_t* pcidsi) { *pcidsi = {}; }

// none-none-0 (CMaps made from TrueType cmaps) and Adobe-Identity-0.
extern const kq_cid_system_info_t kq_cid_system_info_none;
extern const kq_cid_system_info_t kq_cid_system_info_identity;

}  // namespace corvane
