// What the library's start-up and configuration lookups need from the
// subsystems above: the initialisation procedures of the band list and of
// halftone screening, the compositor classes and the device-prototype list.
//
// Those subsystems own the records named here; this header declares only
// what start-up touches.  Records owned elsewhere are referenced weakly, so
// the library links before their owners exist and picks them up once they
// are linked in.
#pragma once

#include <cstdint>

namespace corvane {

struct kq_memory_t;

// ---- Band list: default band-file procedures ------------------------------

struct clist_io_procs_t;   // defined by the band list
// The in-memory band-file procedures (band list).
extern const clist_io_procs_t clist_io_procs_memory __attribute__((weak));
// The band list's default band-file procedures; none until kq_kxclmem_init.
extern const clist_io_procs_t* clist_io_procs_default;
// First entry of the initialisation table: installs the in-memory band-file
// procedures as the default.  0.
int kq_kxclmem_init(kq_memory_t* memory);

// ---- Platform --------------------------------------------------------------

// The platform's end of use (the platform layer defines it).
void kp_exit();

// ---- Halftone screening -------------------------------------------------

// Second entry of the initialisation table: turns accurate screens off and
// sets the minimum number of screen levels to 1 in the memory's context.  0.
int kq_kqhtscr_init(kq_memory_t* memory);

// ---- Compositor classes ----------------------------------------------------

// A compositor class; the record's first byte is its identifier.
struct kq_composite_type;
inline constexpr std::uint8_t kq_compositor_id_overprint = 2;
inline constexpr std::uint8_t kq_compositor_id_pdf14trans = 3;
extern const kq_composite_type kq_composite_overprint_type __attribute__((weak));
extern const kq_composite_type kq_composite_pdf14trans_type __attribute__((weak));

// The compositor classes; an entry whose class is not linked in is none.
extern const kq_composite_type* const kx_compositor_list[];
extern const int kx_compositor_list_count;
// The class whose identifier equals comp_id, or none.
const kq_composite_type* kq_find_compositor(int comp_id);
// The same over a given list of `count` entries (none entries are skipped).
const kq_composite_type* kq_find_compositor_in(const kq_composite_type* const* list, int count, int comp_id);

// ---- Device prototypes -----------------------------------------------------

struct kx_device;   // defined by the device model
// The device prototypes, ending with none; defined by the device model.
extern const kx_device* const kx_device_list[];
// Stores kx_device_list in *list and none in *list2 (each when given);
// returns the number of entries before the first none, at most 1023.
int kq_lib_device_list(const kx_device* const** list, void** list2);
// Entries of a list before the first none, counting at most `cap`.
int kq_count_list_entries(const void* const* list, int cap);

}  // namespace corvane
