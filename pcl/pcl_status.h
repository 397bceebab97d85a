// Status readback: inquiries about fonts, macros, user patterns, symbol sets
// and free memory, echoes and page flushes.  Each answer is a text response
// ("PCL\r\n", lines ended by CR LF, a form feed) appended to a buffer in the
// PCL state; the instance's report_errors drains the buffer with
// `pcl_status_read` onto the error stream.
#pragma once

#include <cstdint>

#include "pcl/pcl_parser.h"

namespace corvane {

struct pcl_state_t;
struct pcl_init_t;
struct stream;

// The size of the response buffer, and of the internal one used when it
// cannot be allocated.
inline constexpr std::uint32_t pcl_status_buffer_size = 10000;
inline constexpr std::uint32_t pcl_status_internal_size = 80;

// Moves up to `size` waiting response bytes into `data`; the count moved.
// Once everything is read the buffer is freed.
std::uint32_t pcl_status_read(std::uint8_t* data, std::uint32_t size, pcl_state_t* pcs);

// ---- Writing responses ----------------------------------------------------------
//
// A response is written between status_begin and status_end through a write
// stream over the buffer.

// Compacts the buffer (unread bytes to the front), allocates it when there
// is none, opens the stream at the write position and writes "PCL\r\n".
void status_begin(stream* s, pcl_state_t* pcs);
// Ends the response with a form feed; a response that filled the buffer is
// cut after its last whole line that leaves room for the internal error line.
void status_end(stream* s, pcl_state_t* pcs);
void stputs(stream* s, const char* str);
void stprintf(stream* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One id of an id list: at the start of a line `title="id`, else `,id`.
void status_put_id(stream* s, const char* title, const char* id);
// Closes an id list when an id was written.
void status_end_id_list(stream* s);
// A number with at most two decimals, as few as it needs.
void status_put_floating(stream* s, double v);
// Adds `id` to a list kept with the smallest id seen first; the new count.
int status_add_symbol_id(std::uint16_t* list, int count, std::uint16_t id);

// ---- Commands ---------------------------------------------------------------------

int pcl_set_readback_loc_type(pcl_args_t* args, pcl_state_t* pcs);     // ESC * s # T
int pcl_set_readback_loc_unit(pcl_args_t* args, pcl_state_t* pcs);     // ESC * s # U
int pcl_inquire_readback_entity(pcl_args_t* args, pcl_state_t* pcs);   // ESC * s # I
int pcl_free_space(pcl_args_t* args, pcl_state_t* pcs);                // ESC * s # M
int pcl_echo(pcl_args_t* args, pcl_state_t* pcs);                      // ESC * s # X
int pcl_flush_all_pages(pcl_args_t* args, pcl_state_t* pcs);           // ESC & r # F

void pcstatus_do_reset(pcl_state_t* pcs, int type);
// Keeps the responses written inside a macro when the state around it is
// restored.
int pcstatus_do_copy(pcl_state_t* psaved, const pcl_state_t* pcs, int type);

}  // namespace corvane
