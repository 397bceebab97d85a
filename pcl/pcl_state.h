// The state of one PCL5 job (`pcl_state_t`), the module records that build
// it up (command registration, resets, macro copies) and the helpers that put
// single parameters to the device.
//
// The state is one flat record embedded in the interpreter instance; macro
// calls and overlays save and restore it whole, so it stays trivially
// copyable: what it owns is reached through pointers to counted or
// instance-owned objects.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/geom/fixed.h"
#include "base/geom/matrix.h"
#include "pcl/hpgl/hpgl_state.h"
#include "pcl/pcl_cid.h"
#include "pcl/pcl_fontsel.h"
#include "pcl/pcl_ht.h"
#include "pl/pl_dict.h"
#include "pcl/pcl_parser.h"

namespace corvane {

struct kq_state;
struct kq_param_list;
struct pl_interp_instance_t;
struct pcl_gstate_ids_t;
struct kx_device;
struct kq_font_dir;
struct pcl_char_width_cache_t;

enum pcl_personality_t : int {
    pcl5c = 0,   // colour
    pcl5e = 1,   // monochrome
    rtl = 2,
};

// Reset types, passed one at a time.
enum : int {
    pcl_reset_initial = 1,
    pcl_reset_cold = 2,        // tested together with 1, never passed
    pcl_reset_printer = 4,
    pcl_reset_overlay = 8,
    pcl_reset_permanent = 0x100,
};

// Copy types around macro calls and overlays.
enum : int {
    pcl_copy_before_call = 1,
    pcl_copy_after_call = 2,
    pcl_copy_before_overlay = 4,
    pcl_copy_after_overlay = 8,
};

// The end-page hook: ends the page with `num_copies` copies.
using pcl_end_page_proc_t = int (*)(pcl_state_t* pcs, int num_copies, int flush);
// The HP-GL/2 input hook: takes the window while HP-GL/2 mode is on.
using pcl_parse_other_proc_t = int (*)(void* data, pcl_state_t* pcs, pl_read_window_t* cursor);
// The AppleTalk configuration hook: takes a key and a value (ESC&b#W and
// the resets).  Nothing installs one on this platform.
using pcl_appletalk_proc_t = int (*)(pcl_state_t* pcs, const std::uint8_t* key, std::uint32_t key_size,
                                     const std::uint8_t* value, std::uint32_t value_size);

// Paper: size and logical-page offsets in centipoints.
struct pcl_paper_size_t {
    std::int32_t width;
    std::int32_t height;
    std::int32_t offset_portrait;
    std::int32_t offset_landscape;
};

// Margins in print-direction centipoints.
struct pcl_margins_t {
    std::int32_t left;
    std::int32_t right;      // x position of the right margin
    std::int32_t top;
    std::int32_t length;     // text length: the bottom limit is top + length
};

struct pcl_xfm_state_t {
    float left_offset_cp;             // registration offsets (centipoints)
    float top_offset_cp;
    int lp_orient;                    // logical page orientation 0-3
    int print_dir;                    // print direction 0-3 (quarter turns)
    kq_matrix lp2pg_mtx;              // logical page to paper (centipoints)
    kq_matrix lp2dev_mtx;             // logical page to device
    kq_matrix pd2lp_mtx;              // print direction to logical page
    kq_matrix pd2dev_mtx;             // print direction to device
    double lp_size_x, lp_size_y;      // logical page size
    double pd_size_x, pd_size_y;      // print-direction page size
    kq_rect lp_print_rect;            // printable area, logical-page coordinates
    kq_fixed_rect dev_print_rect;     // printable area, device space
};

struct pcl_cursor_stack_entry_t {
    double x, y;                      // logical-page coordinates
};
inline constexpr int pcl_cursor_stack_depth = 20;

struct pcl_state_t {
    // 1. Memory, owner, graphics state, HP-GL/2 hook.
    kq_memory_t* memory;
    void* client_data;                   // the owning interpreter instance
    kq_state* pgs;
    pcl_parse_other_proc_t parse_other;  // HP-GL/2 hook, or none
    void* parse_data;

    // 2. Job settings.
    int num_copies;
    bool duplex;
    bool bind_short_edge;
    int uom_cp;                          // centipoints per PCL unit

    // 3. Page and cursor.
    const pcl_paper_size_t* ppaper;      // current paper, none before the first reset
    pcl_paper_size_t plot_size_paper;    // the page an RTL plot size (PS) asks for
    bool orientation_set;                // ESC&l#O seen on this page
    int perforation_skip;
    pcl_margins_t margins;
    pcl_xfm_state_t xfm_state;
    float old_page_size[2];              // previous paper width and height
    std::int32_t cap_x, cap_y;           // cursor, print-direction centipoints
    std::int32_t hmi_cp;                 // -1 when not yet known
    std::int32_t vmi_cp;
    int line_termination;
    int cursor_stack_level;
    pcl_cursor_stack_entry_t cursor_stack[pcl_cursor_stack_depth];
    bool have_page;                      // page-marked flag
    std::uint32_t page_ends;             // pages ended (a text run wrapping onto a new page sets up again)

    // 4. Text.
    const pcl_text_parsing_method_t* text_parsing_method;
    bool underline_enabled;
    bool underline_floating;             // false: a fixed underline
    float underline_position;            // centipoints below the baseline
    std::int32_t underline_start_x;      // where the pending underline began
    std::int32_t underline_start_y;
    int text_path;                       // -1, 0 or 1
    float last_width;                    // advance of the last character printed (centipoints)
    bool last_was_backspace;             // BS seen since the last character

    // 5. Macros.
    int macro_id;                        // the current macro id
    std::uint8_t macro_id_key[2];        // its key: high byte, low byte
    int overlay_macro_id;
    std::uint8_t overlay_macro_id_key[2];
    bool overlay_enabled;
    int macro_level;                     // nesting of running macros (0: none)
    pl_dict_t macro_dict;                // macros by key
    bool defining_macro;
    std::uint8_t* macro_definition;      // the macro being defined (an object)
    std::uint8_t* alpha_macro_id;        // the string id (a string of the memory), or none
    std::uint32_t alpha_macro_id_size;
    bool macro_id_type_numeric;          // the numeric key is in force (else the string id)

    // 6. Patterns.
    double pcl_pat_ref_pt[2];            // logical-page coordinates
    double dev_pat_ref_pt[2];            // device pixels, -1 when not computed
    int pat_orient;                      // -1 when not computed
    int rotate_patterns;
    int pattern_transparent;
    int pcl_pattern_transparent;
    int source_transparent;
    int current_pattern_id;              // ESC*c#G
    int pattern_id;                      // the id ESC*v#T selected
    int pattern_type;                    // the type ESC*v#T selected
    struct pcl_pattern_t* bi_pattern_array[15];   // built on first use
    pl_dict_t pcl_pattern_dict;          // user patterns by 2-byte id
    int last_pcl_uptrn_id;               // one-entry lookup cache: the id's 16-bit key, -1 none
    struct pcl_pattern_t* plast_pcl_uptrn;
    pl_dict_t gl_patterns;               // HP-GL/2 raster-fill patterns
    int last_gl2_RF_indx;
    struct pcl_pattern_t* plast_gl2_uptrn;
    bool gl_patterns_kept;               // the raster-fill patterns are the saved state's own copies (saved state only)

    // 7. Rectangle, raster graphics, display functions.
    struct {
        bool graphics_mode;
        int resolution;                  // dots per inch (600, 300, 200, 150, 100 or 75)
        bool pres_mode_3;                // raster follows the physical page
        bool scale_raster;               // scale mode asked by the start command
        bool src_width_set, src_height_set;
        bool dest_width_set, dest_height_set;
        int compression_mode;            // 0-3, 5 or 9
        int y_advance;                   // line path: 1 rows go down, -1 up
        std::uint32_t src_width, src_height;        // pixels, rows
        std::uint32_t dest_width_cp, dest_height_cp; // centipoints
        int gmargin_cp;                  // left graphics margin, raster space
        bool clip_all;                   // raster starts at the right or bottom edge
        struct pcl_raster_t* pcur_raster; // the current raster, or none
    } raster_state;
    bool display_functions;
    std::int32_t rectangle_width;        // centipoints
    std::int32_t rectangle_height;
    int pp_mode;                         // pixel placement: 0 grid intersection, 1 grid centred
    bool end_of_line_wrap;
    pcl_appletalk_proc_t appletalk_configure;   // none on this platform

    // 8. Colour.
    int logical_op;                      // PCL raster operation
    pcl_gstate_ids_t* pids;              // the PCL gsave stack head
    std::uint64_t next_id;               // colour object ids (pcl_next_id)
    float color_comps[3];                // ESC*v#A, #B, #C
    bool useciecolor;                    // PJL "useciecolor" is "on"
    struct pcl_cs_base_t* pwhite_cs;     // the white erase space
    struct pcl_cs_indexed_t* pdflt_cs_indexed;
    pcl_cid_data_t dflt_cid_data;        // what the default indexed space was built from
    struct pcl_crd_t* pcl_default_crd;
    struct pcl_ht_t* pdflt_ht;
    struct pcl_palette_t* ppalet;        // the current palette (the store's reference)
    struct pcl_palette_t* pdflt_palette;
    struct pcl_pstack_entry_t* palette_stack;
    struct pcl_palette_t* overlay_palette0;   // the job's palette 0 held while an overlay runs (saved state only)
    pl_dict_t palette_store;             // palettes by 2-byte id
    int sel_palette_id;
    int ctrl_palette_id;
    bool monochrome_mode;
    int last_render_method;
    struct pcl_frgrnd_t* pfrgrnd;
    struct pcl_frgrnd_t* pdflt_frgrnd;
    pcl_rend_info_t rendering_info[pcl_num_render_methods];
    std::uint8_t dflt_rendering_remap[pcl_num_render_methods];
    std::uint8_t rendering_remap[pcl_num_render_methods];
    pcl_ht_builtin_dither_t* device_dithers[pcl_num_render_methods];   // owned
    kx_device* mono_dev;                 // the device whose colour mapping monochrome mode patched
    bool halftone_set;                   // the ordered dither is installed

    // 9. Font selection state: the two font requests, the current font, the
    // font dictionaries and the symbol sets.
    pcl_font_selection_t font_selection[2];   // 0 primary, 1 secondary
    int font_selected;                   // which request is current
    pl_font_t* font;                     // the current font, none when it must be recomputed
    const pl_symbol_map_t* map;          // the symbol map of the current font, or none
    pcl_char_width_cache_t* char_widths; // resident fonts' character widths (pcl_text.cpp), or none
    kq_font_dir* font_dir;               // shared by every PCL font
    // Chain: simm_fonts -> cartridge_fonts -> soft_fonts -> built_in_fonts;
    // searches start at soft_fonts.  Keyed by the 2-byte font id.
    pl_dict_t soft_fonts;                // downloaded fonts
    pl_dict_t built_in_fonts;            // resident fonts
    pl_dict_t cartridge_fonts;
    pl_dict_t simm_fonts;
    std::uint32_t default_symbol_set_value;   // the symbol set of the PJL default font
    int font_reset_error;                // a reset that could not set up the default font
    std::uint32_t symbol_set_id;         // ESC*c#R
    std::uint8_t symbol_set_key[2];      // its key: high byte, low byte
    pl_dict_t soft_symbol_sets;          // downloaded symbol sets, searched first
    pl_dict_t built_in_symbol_sets;
    // Counts removals and replacements of downloaded fonts and symbol maps:
    // a macro's state restore compares it to find selections that may name
    // something gone.
    std::uint32_t font_removals;

    // Download budget (pcl_budget.h): the limit, and a running upper bound
    // of the bytes held (carried over a macro's state restore).
    std::uint64_t download_budget;
    std::uint64_t download_reserved;
    bool download_refused;               // the last reservation was refused

    // 10. Job environment.
    pl_interp_instance_t* pjls;          // the PJL instance
    bool wide_a4;
    int personality;
    bool interpolate;
    pcl_command_index_t* pcl_commands;
    pcl_end_page_proc_t end_page;

    // 11. HP-GL/2.
    hpgl_state_t g;

    // 12. Soft fonts: the identifiers of ESC*c#D / ESC*c#E / ESC&n#W and the
    // bitmap character still waiting for continuation blocks.  The pending
    // character is only written after it is found again, under its code, in
    // the font of the current key with the same data and size.
    std::uint32_t font_id;               // ESC*c#D
    std::uint8_t font_id_key[2];         // its key: high byte, low byte
    std::uint32_t character_code;        // ESC*c#E
    std::uint8_t* alpha_font_id;         // the string font id (a string of the memory), or none
    std::uint32_t alpha_font_id_size;
    bool font_id_type_numeric;           // the numeric key is in force (else the string id)
    std::uint8_t* soft_font_char_data;   // the pending character, or none
    std::uint32_t soft_font_char_size;   // its size
    std::uint32_t soft_font_count;       // bytes of it received
    std::uint32_t soft_font_char_code;   // its character code

    // 13. Status readback: responses wait here until the driver reports
    // errors and drains them (pcl_status.h).  The buffer is allocated on
    // first use; when that fails the small internal one takes its place
    // until everything in it has been read.
    std::uint8_t* status_buffer;         // allocated, or none
    bool status_use_internal;            // responses are in status_internal
    std::uint8_t status_internal[80];
    std::uint32_t status_write_pos;      // end of the responses written
    std::uint32_t status_read_pos;       // start of the unread ones
    std::uint32_t location_type;         // ESC*s#T, 0 when not set
    std::uint32_t location_unit;         // ESC*s#U
};
static_assert(std::is_trivially_copyable_v<pcl_state_t>);

// ---- Modules ----------------------------------------------------------------------

struct pcl_init_t {
    int (*do_registration)(pcl_parser_state_t* pst, kq_memory_t* memory);
    void (*do_reset)(pcl_state_t* pcs, int type);
    int (*do_copy)(pcl_state_t* psaved, const pcl_state_t* pcs, int type);
};

// The modules in order, ending with none.
extern const pcl_init_t* const pcl_init_table[];
// The table the registrations, resets and copies walk: `pcl_init_table`
// unless a test installs a list of its own before allocating an instance.
extern const pcl_init_t* const* pcl_active_init_table;

// Sets the initial values (before any reset).
void pcl_init_state(pcl_state_t* pcs, kq_memory_t* memory);
// Builds the command index and runs every registration; the first failure is
// reported ("Error %d during initialization!") and returned.
int pcl_do_registrations(pcl_state_t* pcs, pcl_parser_state_t* pst);
// Every reset of the type, in table order.  0.
int pcl_do_resets(pcl_state_t* pcs, int type);
// Every copy of the type while none fails; the last result.
int do_copies(pcl_state_t* psaved, pcl_state_t* pcs, int type);

// ---- Single device parameters ------------------------------------------------------

int put_param1_int(pcl_state_t* pcs, const char* key, int value);
int put_param1_bool(pcl_state_t* pcs, const char* key, bool value);
int put_param1_float(pcl_state_t* pcs, const char* key, float value);
int put_param1_float_array(pcl_state_t* pcs, const char* key, const float values[2]);
int put_param1_string(pcl_state_t* pcs, const char* key, const char* value);
int end_param1(kq_param_list* plist, pcl_state_t* pcs);

}  // namespace corvane
