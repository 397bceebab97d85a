// The graphics state: an imager state followed by what only the client-side
// operators need (saved levels, matrices, the current path, the clip paths,
// two colour sets, the font, the device and the interpreter's own data).
//
// Levels form a chain through `saved`.  gsave clones the current level and
// pushes the clone as the saved one; grestore copies the saved level back.
// The parts a level owns change hands in gsave so that the current level
// keeps its records (an interpreter may hold pointers to them) while the
// saved level keeps the old contents.  Path segments, rectangle lists,
// colour spaces and the counted members of the imager state are shared
// between levels by reference counts and copied when written.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/geom/matrix.h"
#include "base/memory/memory.h"
#include "base/state/imager_state.h"
#include "base/state/state_color.h"

namespace corvane {

struct path;
struct clip_path;
struct kx_clip_stack_t;
struct kq_font;
struct kx_device;
struct kq_device_filter_stack;
struct kq_state;

// Why client data is being copied.
enum kq_state_copy_reason : int {
    copy_for_gsave = 0,
    copy_for_grestore = 1,
    copy_for_gstate = 2,        // a free-standing copy
    copy_for_setgstate = 3,     // set from another state
    copy_for_copygstate = 4,    // copy into another state
    copy_for_currentgstate = 5, // current state into another
};

// The interpreter's procedures for the data it attaches to every level.
struct kq_state_client_procs {
    void* (*alloc)(kq_memory_t* memory);
    int (*copy)(void* to, const void* from);
    void (*free)(void* object, kq_memory_t* memory);
    // Used instead of copy when present.
    int (*copy_for)(void* to, const void* from, kq_state_copy_reason reason);
};

struct kq_state : kq_imager_state {
    kq_state* saved;                  // next older level, or none
    kq_matrix ctm_inverse;
    int ctm_inverse_valid;
    kq_matrix default_matrix;         // set by kq_setdefaultmatrix
    int default_matrix_set;
    corvane::path* path;              // owned by this level; segments shared
    corvane::clip_path* clip_path;    // owned by this level; contents shared
    kx_clip_stack_t* clip_stack;      // counted elements
    corvane::clip_path* view_clip;    // inactive while its rule is 0
    std::uint64_t effective_clip_id;
    std::uint64_t effective_view_clip_id;
    corvane::clip_path* effective_clip_path;
    int effective_clip_shared;        // the clip path or view clip itself
    kq_state_color color[2];          // 0 in use, 1 the other set
    kq_font* font;
    kq_font* root_font;
    kq_matrix_fixed char_matrix;      // font matrix times CTM
    int char_matrix_valid;
    int in_cachedevice;
    int in_charpath;
    kq_state* show_gstate;
    int level;                        // gsave levels above the bottom
    kx_device* device;                // counted
    kq_device_filter_stack* filter_stack;   // counted
    kq_state_client_procs client_procs;
};
static_assert(std::is_trivially_copyable_v<kq_state>);
extern const kq_struct_type_t st_kq_state;   // "kq_state"

// ---- Construction and levels -----------------------------------------------------

// A new bottom-level state with every default, on the null device; none
// when anything cannot be allocated.
kq_state* kq_state_alloc(kq_memory_t* memory);
// Pushes a level; 0 or -25 (the state unchanged).
int kq_gsave(kq_state* pgs);
// Pops a level; at the bottom, saves again so that a level always remains.
int kq_grestore(kq_state* pgs);
// Pops one level: 1 when there is none, else 0 or an error.
int kq_grestore_only(kq_state* pgs);
// Pops to the bottom level and saves it again.
int kq_grestoreall(kq_state* pgs);
// A free-standing copy outside the chain (kq_gstate: in the state's memory).
kq_state* kq_state_copy(kq_state* pgs, kq_memory_t* memory);
kq_state* kq_gstate(kq_state* pgs);
// Free the state (and, for the chain, every older level).  0.
int kq_state_free(kq_state* pgs);
int kq_state_free_chain(kq_state* pgs);

void kq_state_set_client(kq_state* pgs, void* data, const kq_state_client_procs* procs,
                         int client_pattern_streams);
void* kq_state_client_data(const kq_state* pgs);
kq_memory_t* kq_state_memory(const kq_state* pgs);
kq_state* kq_state_saved(const kq_state* pgs);
kq_state* kq_state_swap_saved(kq_state* pgs, kq_state* new_saved);
kq_memory_t* kq_state_swap_memory(kq_state* pgs, kq_memory_t* memory);

// One state's contents into another, which keeps its memory, saved link,
// path, clip and colour records (contents assigned), dash storage, client
// object (filled by copy_for with reasons 3, 4, 5) and view clip.
// kq_setgstate also keeps the level and re-evaluates overprint when it
// changed; kq_currentgstate clears the target's view clip.  0 or an error
// (the target unchanged).
int kq_setgstate(kq_state* pgs, kq_state* pfrom);
int kq_copygstate(kq_state* pto, kq_state* pfrom);
int kq_currentgstate(kq_state* pto, kq_state* pgs);
// Saves a level whose view clip is a shared copy of the current one and
// detaches the saved level (returned; none on failure).
kq_state* kq_gsave_for_save(kq_state* pgs);
// Pops to the last level, links `saved` (from kq_gsave_for_save) below it
// and restores it.
int kq_grestoreall_for_restore(kq_state* pgs, kq_state* saved);
// A compatibility flag kept in the library context; nothing sets it.
void kq_setcpsimode(kq_memory_t* memory, int flag);
int kq_currentcpsimode(const kq_memory_t* memory);

// Resets CTM, path, clip, line parameters and raster operation.
int kq_initgraphics(kq_state* pgs);

// ---- Small state operators ----------------------------------------------------------

int kq_setoverprint(kq_state* pgs, int overprint);
int kq_currentoverprint(const kq_state* pgs);
int kq_setoverprintmode(kq_state* pgs, int mode);   // -15 unless 0 or 1
int kq_currentoverprintmode(const kq_state* pgs);
int kq_do_set_overprint(kq_state* pgs);
int kq_setrenderingintent(kq_state* pgs, int ri);    // -15 unless 0..3
int kq_currentrenderingintent(const kq_state* pgs);
int kq_setfilladjust(kq_state* pgs, double adjust_x, double adjust_y);
int kq_currentfilladjust(const kq_state* pgs, kq_point* adjust);
int kq_setlimitclamp(kq_state* pgs, int clamp);
int kq_currentlimitclamp(const kq_state* pgs);
int kq_settextrenderingmode(kq_state* pgs, int mode);
int kq_currenttextrenderingmode(const kq_state* pgs);
int kq_setalpha(kq_state* pgs, double alpha);
float kq_currentalpha(const kq_state* pgs);
void kq_swapcolors_quick(kq_state* pgs);
int kq_swapcolors(kq_state* pgs);
std::uint64_t kx_get_clip_path_id(const kq_state* pgs);

}  // namespace corvane
