// CCITTFaxEncode and CCITTFaxDecode: the Group 3 (one- and two-dimensional)
// and Group 4 codings of 1-bit rasters, with the PostScript/PDF parameters.
//
// Both filters share the parameter block and its reading and writing.  The
// encoder takes unpacked rows of `raster` bytes (pixel 0 in the most
// significant bit) and writes coded bits; the decoder does the reverse.
// Inside both filters rows are kept with 1 bits black whatever `BlackIs1`
// says; the polarity is applied when rows are copied in or out.
//
// The decoder reads outside data: every code is bounds-checked against the
// row, every row consumes input or ends decoding, and nothing it allocates
// depends on the data (only on `Columns`).
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/param/param_list.h"
#include "base/stream/stream.h"

namespace corvane {

// Largest accepted Columns (the coded-row buffer must stay addressable).
inline constexpr int cf_max_columns = 54613333;
// Widest rows whose reference-row changes the decoder lists (4 bytes a
// pixel at worst); wider rows are decoded from the reference row's bits.
inline constexpr int cf_changes_max_columns = 1 << 20;

// The shared parameters, in the order of s_CF_param_items.  Booleans are
// 4-byte ints so that the item tables can move them.
struct stream_CF_params {
    std::int32_t Uncompressed;
    std::int32_t K;
    std::int32_t EndOfLine;
    std::int32_t EncodedByteAlign;
    std::int32_t Columns;
    std::int32_t Rows;
    std::int32_t EndOfBlock;
    std::int32_t BlackIs1;
    std::int32_t DamagedRowsBeforeError;
    std::int32_t FirstBitLowOrder;
    std::int32_t DecodedByteAlign;
};
static_assert(std::is_trivially_copyable_v<stream_CF_params>);

// The part common to both states.
struct stream_CF_state : stream_state {
    std::int32_t FirstBitLowOrder;   // mirrors params.FirstBitLowOrder after init
    std::uint32_t bit_buffer;        // encoder: pending bits, left-aligned; decoder: unread bits, left-aligned
    std::int32_t bit_count;          // bits held in bit_buffer
    stream_CF_params params;
    std::uint32_t raster;            // bytes per unpacked row
    std::uint8_t* row_buf;           // current row (raster + 8 bytes), 1 bits black
    std::uint8_t* prev_row;          // reference row for 2-D coding, or none
    std::int32_t k_left;             // rows left until the next 1-D row
};

struct stream_CFE_state : stream_CF_state {
    std::uint8_t* code_buf;          // a coded row that did not fit the output
    std::uint32_t code_buf_size;
    std::uint32_t read_left;         // bytes of the current input row still to gather
    std::uint32_t write_left;        // bytes of code_buf still to copy out
    std::uint32_t write_total;       // bytes code_buf held
    std::int32_t finished;           // the end of block has been written
    // Changing elements (see stream_CFD_state) of the row last coded, which
    // is the next row's reference, and of the row being coded; none when K
    // is 0 or Columns is above cf_changes_max_columns (rows are walked).
    std::int32_t* ref_changes;
    std::int32_t* cur_changes;
};
static_assert(std::is_trivially_copyable_v<stream_CFE_state>);

struct stream_CFD_state : stream_CF_state {
    std::int32_t rows_left;          // -1: unlimited
    std::int32_t row_pos;            // -1 at a row start, else the row is being decoded
    std::int32_t bits_in_byte;       // (unused padding state kept for layout parity)
    std::int32_t eol_count;          // EOLs read before the current row
    std::int32_t copied;             // bytes of a finished row already delivered
    std::int32_t white_byte;         // 0 or -1: the unpacked fill of an empty row
    std::int32_t run_state;          // what the row decoder expects next (cfd_expect_*)
    std::int32_t damaged_rows;       // damaged rows tolerated so far
    std::int32_t skip_to_eol;        // resynchronising after a damaged row
    std::int32_t row_count;          // rows decoded
    // Row decoder position, kept across calls so that decoding can suspend
    // at any code boundary.
    std::int32_t a0;                 // current changing element (-1 before the first pixel)
    std::int32_t color;              // 0 white, 1 black: colour of the pixels at a0
    std::int32_t run_acc;            // make-up lengths read for the run in progress
    std::int32_t h_first;            // first run of a horizontal-mode pair, -1 before it
    std::int32_t row_is_2d;          // the row being decoded is two-dimensional
    std::int32_t row_ready;          // a finished row waits in row_buf to be delivered
    std::int32_t zeros;              // zero bits seen while looking for an EOL
    std::int32_t finished;           // end of data reached (-1 returned)
    std::int32_t reading_tag;        // an EOL was read; its tag bit follows (K > 0)
    // The reference row's changing elements (pixels whose colour differs
    // from their left neighbour's), ascending, then four copies of Columns;
    // none when K is 0 or Columns is above cf_changes_max_columns (the
    // reference row's bits are walked instead).
    std::int32_t* ref_changes;
    std::int32_t* cur_changes;       // the same for the row being decoded
    std::int32_t cur_count;          // entries in cur_changes
    std::int32_t ref_index;          // first entry of ref_changes right of a0
    std::int32_t row_damaged;        // the row waiting to be delivered is damaged
};
static_assert(std::is_trivially_copyable_v<stream_CFD_state>);

extern const kq_struct_type_t st_CFE_state;   // "CCITTFaxEncode state"
extern const kq_struct_type_t st_CFD_state;   // "CCITTFaxDecode state"
extern const stream_template s_CFE_template;
extern const stream_template s_CFD_template;

// The keys, types and fields of stream_CF_params (ended by a null key).
extern const kq_param_item s_CF_param_items[];

void s_CF_set_defaults_params(stream_CF_params* params);
void s_CFE_set_defaults(stream_state* st);
void s_CFD_set_defaults(stream_state* st);
int s_CFE_init(stream_state* st);
int s_CFD_init(stream_state* st);
void s_CFE_release(stream_state* st);
void s_CFD_release(stream_state* st);
int s_CFE_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);
int s_CFD_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last);

// Coding rows that stay in the caller's memory, without the stream: the
// state set up as for the filter and initialised by s_CFE_init.
// s_CFE_code_row codes one row of Columns pixels, 1 bits black whatever
// BlackIs1 says, read from the (Columns + 7) / 8 bytes at `row` and no
// further; two-dimensional rows are coded against `ref`, which must be the
// row coded just before, unchanged since (none: a white row, as at the start
// of the data).  The code bytes go after `p`, the last byte written,
// at most code_buf_size of them; the new last byte is returned and up to 7
// bits stay pending.  s_CFE_code_end writes the end of the data (EndOfBlock
// codes when asked) and the pending bits, at most s_CFE_end_size bytes.
std::uint8_t* s_CFE_code_row(stream_CFE_state* ss, const std::uint8_t* row, const std::uint8_t* ref,
                             std::uint8_t* p);
std::uint32_t s_CFE_end_size(const stream_CFE_state* ss);
std::uint8_t* s_CFE_code_end(stream_CFE_state* ss, std::uint8_t* p);

// Reads the keys into the state's parameters: all checked first, nothing
// stored on a range error (-15).  Otherwise the reading's result (0 or 1
// when nothing was found).
int s_CF_put_params(kq_param_list* list, stream_CF_state* ss);
// Writes the keys; with all false only values differing from the defaults.
int s_CF_get_params(kq_param_list* list, const stream_CF_state* ss, bool all);

// Bytes per unpacked row for the parameters (0 when they are invalid).
std::uint32_t cf_raster(const stream_CF_params* params);

// ---- Code tables (filter_fax_tables.cpp) -------------------------------------------

// One code: its bits right-aligned and its length.
struct cf_code {
    std::uint16_t bits;
    std::uint8_t length;
};

struct cf_run_codes {
    cf_code terminating[64];   // runs 0..63
    cf_code makeup[40];        // runs 64, 128, ..., 2560 (index run / 64 - 1)
};
extern const cf_run_codes cf_white_codes;
extern const cf_run_codes cf_black_codes;

// Two-dimensional mode codes.
enum cf_mode : std::uint8_t {
    cf_mode_pass = 0,
    cf_mode_horizontal = 1,
    cf_mode_v0 = 2,   // vertical: a1 - b1 = 0
    cf_mode_vr1 = 3,  // +1
    cf_mode_vr2 = 4,
    cf_mode_vr3 = 5,
    cf_mode_vl1 = 6,  // -1
    cf_mode_vl2 = 7,
    cf_mode_vl3 = 8,
};
extern const cf_code cf_mode_codes[9];
inline constexpr cf_code cf_eol_code = {0x001, 12};

// Decoding tables: a first level indexed by the next `first_bits` bits, whose
// entries are a result or a link to a second-level table for longer codes.
struct cf_decode_entry {
    std::int16_t value;    // run length, cf_mode, or (link) offset of the second level
    std::uint8_t length;   // code length in bits, or (link) bits indexing the second level
    std::uint8_t kind;     // cf_entry_*
};
enum : std::uint8_t {
    cf_entry_invalid = 0,   // no code: damaged data (also EOL and extensions mid-row)
    cf_entry_terminating = 1,
    cf_entry_makeup = 2,
    cf_entry_mode = 3,
    cf_entry_link = 4,
};
struct cf_decode_table {
    const cf_decode_entry* entries;
    int first_bits;
};
// The first-level widths of the tables below (the decoder shifts by them).
inline constexpr int cf_white_first_bits = 8;
inline constexpr int cf_black_first_bits = 7;
inline constexpr int cf_mode_first_bits = 8;
// Built at compile time from the code lists.
const cf_decode_table& cf_white_decode();
const cf_decode_table& cf_black_decode();
const cf_decode_table& cf_2d_decode();

}  // namespace corvane
