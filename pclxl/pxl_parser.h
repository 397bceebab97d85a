// The PCL XL stream parser.  Data values are pushed on a small stack, each
// bound to an attribute by the attribute tag that follows it; an operator
// tag checks the bound attributes against the operator's attribute list and
// the value-type table and calls the operator's procedure.  Operators that
// read embedded data are then fed the data blocks that follow, across as many
// input buffers as it takes.  A token cut by the end of a buffer is left
// unread in the caller's window, which offers it again together with the
// input that follows (as the job driver's cursor does); arrays longer than
// what arrived are completed on the heap.
//
// The tables (tag syntax, operators, attribute value types) describe the
// PCL XL byte format; the tag values themselves come from
// base/devices/pclxl/pxl_tags.h, shared with the PCL XL writer.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

#include "base/devices/pclxl/pxl_tags.h"
#include "pclxl/pxl_errors.h"
#include "pclxl/pxl_state.h"
#include "pl/pl_cursor.h"

namespace corvane {

struct kq_memory_t;
struct kq_struct_type_t;
struct px_parser_state_t;

// ---- Byte readers (big-endian when `big_endian`, else little-endian) -------

inline std::uint32_t uint16at(const std::uint8_t* p, bool big_endian) {
    return big_endian ? (std::uint32_t{p[0]} << 8) | p[1] : (std::uint32_t{p[1]} << 8) | p[0];
}
inline std::int32_t sint16at(const std::uint8_t* p, bool big_endian) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(uint16at(p, big_endian)));
}
inline std::uint32_t uint32at(const std::uint8_t* p, bool big_endian) {
    return big_endian ? (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3]
                      : (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}
inline std::int32_t sint32at(const std::uint8_t* p, bool big_endian) {
    return static_cast<std::int32_t>(uint32at(p, big_endian));
}
float real32at(const std::uint8_t* p, bool big_endian);

// ---- Values -----------------------------------------------------------------

// Value type bits: shape, element type, and two array flags.
enum : std::uint32_t {
    pxd_scalar = 0x01,
    pxd_xy = 0x02,
    pxd_box = 0x04,
    pxd_array = 0x08,
    pxd_ubyte = 0x10,
    pxd_uint16 = 0x20,
    pxd_uint32 = 0x40,
    pxd_sint16 = 0x80,
    pxd_sint32 = 0x100,
    pxd_real32 = 0x200,
    pxd_big_endian = 0x400,   // the array's elements are big-endian
    pxd_on_heap = 0x800,      // the array's elements are a heap copy the value owns
    pxd_shape_mask = 0x0f,
    pxd_element_mask = 0x3f0,
    pxd_type_mask = 0x3ff,
};

struct px_array_t {
    std::uint32_t size;          // element count
    const std::uint8_t* data;    // into the input, or a heap copy (pxd_on_heap)
};

// One stack entry.  Scalars, pairs and boxes keep up to four numbers, each
// element widened to 32 bits (uint32 elements by their bit pattern) or kept
// as a float for real32; arrays keep their count and elements.
struct px_value_t {
    std::uint32_t type;
    std::uint32_t attribute;   // 0 while unbound
    union {
        std::int32_t i;
        float r;
        std::int32_t ia[4];
        float ra[4];
        px_array_t array;
    } value;
};
static_assert(std::is_trivially_copyable_v<px_value_t>);

// Bytes per element of a value type (1, 2 or 4).
std::uint32_t px_element_size(std::uint32_t type);
// Element `index` of an integer array, by its element type and byte order.
std::int32_t integer_elt(const px_value_t* v, std::uint32_t index);
// Element `index` of an array as a float (integer elements converted).
float real_elt(const px_value_t* v, std::uint32_t index);
// Element `index` (0-3) of a scalar, pair or box as a float.
float px_value_real(const px_value_t* v, int index);

// ---- Operators --------------------------------------------------------------

inline constexpr int px_max_stack = 20;   // entry 0 unused: 19 pending values

struct px_data_source_t {
    std::uint32_t position;        // embedded bytes the operator has consumed
    std::uint32_t available;       // bytes at `data` now
    const std::uint8_t* data;      // the operator advances it past what it takes
};

struct px_args_t {
    px_data_source_t source;
    int phase;                     // 0 at the operator's first call
    px_parser_state_t* parser;
    px_value_t* pv[px_max_stack];  // the operator's attributes in list order, none when absent
    int pv_count;                  // entries of pv for the operator's list
};

// Results of an operator procedure besides 0 (done) and errors.
inline constexpr int pxNeedData = 42;        // more embedded data wanted
inline constexpr int pxNeedDataInBlock = 43; // more wanted only while the current block lasts

using px_operator_proc_t = int (*)(px_args_t* par, px_state_t* pxs);

// An operator: its procedure and its attribute list (the required ids, 0,
// the optional ids, 0).
struct px_operator_definition_t {
    px_operator_proc_t proc;
    const std::uint8_t* attrs;
};
// Rows for the tags 0x40-0xBF.
extern const px_operator_definition_t px_operator_definitions[128];

// The tag-syntax row of a byte: the bytes the tag needs at least, and the
// parser states it is legal in ((macro_state & mask) == required); the
// state bits toggled after it.
struct px_tag_syntax_t {
    std::uint8_t min_input;
    std::uint8_t state_value;
    std::uint8_t state_mask;
    std::uint8_t state_transition;
};
extern const std::array<px_tag_syntax_t, 256> tag_syntax;

// The value types an attribute accepts (shape and element bits), the upper
// bound of a scalar ubyte attribute, and a check of the value.
struct px_attr_value_type_t {
    std::uint16_t mask;
    std::uint16_t limit;
    int (*proc)(const px_value_t* v);
};
extern const px_attr_value_type_t px_attr_value_types[px_attribute_count];

// Parser state bits.
enum : int {
    ptsInSession = 1,
    ptsInPage = 2,
    ptsData = 4,                  // a value waits for its attribute id
    ptsExecStream = 64,
    ptsMode = 8 | 16 | 32,
    ptsReadingStream = 8,
    ptsReadingRastPattern = 16,
    ptsReadingChar = 24,
    ptsReadingFont = 32,
    ptsReadingImage = 40,
    ptsReadingScan = 48,
};

// ---- The parser -------------------------------------------------------------

// The most a call leaves unread: a cut token is far shorter, and an
// operator whose data waits behind more than this makes no progress.
inline constexpr int px_max_unread_size = 1024;

struct px_parser_state_t {
    kq_memory_t* memory;
    int big_endian;
    long operator_count;
    long parent_operator_count;
    int last_operator;
    std::uint32_t data_left;
    int macro_state;
    int stack_count;
    px_operator_proc_t data_proc;
    px_value_t stack[px_max_stack];
    px_args_t args;
    std::uint8_t attribute_indexes[px_attribute_count];
};
static_assert(std::is_trivially_copyable_v<px_parser_state_t>);
extern const kq_struct_type_t st_px_parser_state;   // "px_parser_state_t"

// A parser for big-endian data from `memory`, or none.
px_parser_state_t* px_process_alloc(kq_memory_t* memory);
// Back to the start of a stream: byte order, counts, state, stack (its heap
// arrays freed) and pending data all cleared.
void px_process_init(px_parser_state_t* st, bool big_endian);
// Frees the parser and whatever its stack still owns.
void px_process_release(px_parser_state_t* st);
std::uint32_t px_parser_data_left(const px_parser_state_t* st);

// Parses one input buffer.  0 when it has gone as far as it can: the cursor
// before what could not be decided yet (a token cut by the buffer's end, or
// embedded data its operator left for more input), which the caller offers
// again followed by the next input, and which is at most px_max_unread_size
// bytes (more is -997, the cursor before it).  -102 after the universal exit
// language sequence (the cursor just past it), or a negative error code with
// the cursor before the failing tag.  The parser's memory and the state's
// memory must be the same manager (stacked arrays move between them).
int px_process(px_parser_state_t* st, px_state_t* pxs, pl_read_window_t* cursor);

// Gives an array value its own heap copy of the full element count, the
// first `nbytes` copied; a value that owns its elements stays as it is.  0,
// or -998 when memory is short.
int px_save_array(px_value_t* v, px_state_t* pxs, const char* cname, std::uint32_t nbytes);

// The operator of the unassigned codes: -999.
int pxBadOperator(px_args_t* par, px_state_t* pxs);

}  // namespace corvane
