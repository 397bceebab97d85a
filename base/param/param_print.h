// The parameter printer: a write-only parameter list that prints every value
// written to it as PostScript source on a stream, for the writers that emit
// device parameters.  Also the PostScript string writer and two small
// stream conveniences.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/param/param_list.h"
#include "base/stream/stream.h"

namespace corvane {

// Print flags.
enum : int {
    print_binary_ok = 1,   // raw bytes may appear inside string literals
    print_ascii85_ok = 2,  // (not used by the printer)
    print_hex_not_ok = 4,  // never write hexadecimal strings
};

struct param_printer_params_t {
    const char* prefix;        // before the first parameter, or none
    const char* suffix;        // at release when anything was printed, or none
    const char* item_prefix;   // before each parameter, or none
    const char* item_suffix;   // after each parameter, or none
    int print_flags;
};
extern const param_printer_params_t param_printer_params_default;

struct printer_param_list_t : kq_param_list {
    stream* strm;
    param_printer_params_t params;
    int any;   // something has been printed
};
static_assert(std::is_trivially_copyable_v<printer_param_list_t>);

extern const kq_struct_type_t st_printer_param_list;   // "printer_param_list_t"
extern const kq_param_list_procs printer_param_list_procs;

int param_print_typed(kq_param_list* list, const char* key, kq_param_typed_value* value);

void s_init_param_printer(printer_param_list_t* prlist, const param_printer_params_t* params, stream* s);
// 0, or -25 when the record cannot be allocated.
int s_alloc_param_printer(printer_param_list_t** pplist, const param_printer_params_t* params, stream* s,
                          kq_memory_t* memory);
// Writes the suffix when something was printed.
void s_release_param_printer(printer_param_list_t* prlist);
// Releases, then frees the record; none does nothing.
void s_free_param_printer(printer_param_list_t* prlist);

// Writes bytes as a PostScript string: a literal with escapes, or a
// hexadecimal string when that is shorter (see the print flags).
void s_write_ps_string(stream* s, const std::uint8_t* str, std::uint32_t size, int print_flags);

// 0, or -25: a stream that only counts what is written to it (stell).
int s_alloc_position_stream(stream** ps, kq_memory_t* memory);
// 0, or -1 when the stream took fewer bytes.
int stream_puts(stream* s, const char* str);
// The bytes taken.
std::uint32_t stream_write(stream* s, const void* ptr, std::uint32_t count);

}  // namespace corvane
