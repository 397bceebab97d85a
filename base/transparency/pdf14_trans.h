// The transparency compositor record: the actions that carry transparency
// from the graphics state to devices, and their band-list byte form.
#pragma once

#include <cstdint>

#include "base/device/compositor.h"
#include "base/geom/matrix.h"
#include "base/memory/memory.h"

namespace corvane {

struct kq_color_space;
struct kqicc_profile;

// Actions of a transparency compositor record.
enum pdf14_trans_action : int {
    PDF14_PUSH_DEVICE = 0,
    PDF14_POP_DEVICE = 1,
    PDF14_BEGIN_TRANS_GROUP = 2,
    PDF14_END_TRANS_GROUP = 3,
    PDF14_BEGIN_TRANS_MASK = 4,
    PDF14_END_TRANS_MASK = 5,
    PDF14_SET_BLEND_PARAMS = 6,
    PDF14_PUSH_TRANS_STATE = 7,
    PDF14_POP_TRANS_STATE = 8,
    PDF14_PUSH_SMASK_COLOR = 9,
    PDF14_POP_SMASK_COLOR = 10,
};

// Blending colour of a group or mask.
enum pdf14_group_color : int {
    PDF14_GROUP_GRAY = 0,
    PDF14_GROUP_RGB = 1,
    PDF14_GROUP_CMYK = 2,
    PDF14_GROUP_RGB2 = 3,       // treated as RGB everywhere
    PDF14_GROUP_NCOMP = 4,      // N components without a profile
    PDF14_GROUP_ICC = 5,        // a profile and its hash
    PDF14_GROUP_INHERIT = 6,    // the colour model in force
};

// Changed flags of a set-blend-parameters action.
inline constexpr int PDF14_SET_BLEND_MODE = 0x01;
inline constexpr int PDF14_SET_TEXT_KNOCKOUT = 0x02;
inline constexpr int PDF14_SET_SHAPE_ALPHA = 0x04;
inline constexpr int PDF14_SET_OPACITY_ALPHA = 0x08;
inline constexpr int PDF14_SET_OVERPRINT = 0x10;
inline constexpr int PDF14_SET_OVERPRINT_MODE = 0x20;

inline constexpr int pdf14_max_background = 14;
inline constexpr int pdf14_max_blend_mode = 15;

// A rectangle in user space (p low corner, q high corner).
struct pdf14_rect {
    double px, py, qx, qy;
};

// The parameter block of every action; a sender zeroes it and fills what the
// action needs.
struct kq_pdf14trans_params_t {
    int action;
    int spot_color_count;
    int changed;
    int isolated;
    int knockout;
    int image_with_soft_mask;
    pdf14_rect bbox;
    int channel_selector;
    int mask_subtype;
    int background_count;
    int transfer_is_identity;
    float background[pdf14_max_background];
    float gray_background;
    void* transfer_data;
    std::uint8_t transfer_table[256];
    int blend_mode;
    int text_knockout;
    float opacity;
    float shape;
    int mask_is_image;
    kq_matrix ctm;
    int replacing;
    int overprint;
    int overprint_mode;
    int idle;
    unsigned mask_id;
    int group_color_count;
    int group_color;
    std::uint64_t icc_hash;
    kqicc_profile* icc_profile;   // not counted here; the band list carries the hash
    int crop_blend_params;
};

// The compositor record.  prev/next are used only by the band-list reader's
// queue (none elsewhere).
struct kq_pdf14trans_t : kq_composite_t {
    int idle;
    kq_composite_t* prev;
    kq_composite_t* next;
    kq_pdf14trans_params_t params;
};
extern const kq_struct_type_t st_pdf14trans;   // "kq_pdf14trans_t"

extern const kq_composite_type kq_composite_pdf14trans_no_clist_writer_type;

// A new record (one reference) with a copy of *params; -25 when memory fails.
int kq_create_pdf14trans(kq_composite_t** ppct, const kq_pdf14trans_params_t* params, kq_memory_t* mem);
// True for a record of either transparency class.
int kq_is_pdf14trans_compositor(const kq_composite_t* pct);

// The class operations (comp_id 3).
int c_pdf14trans_create_default_compositor(const kq_composite_t* pct, kx_device** pcdev, kx_device* dev,
                                           kq_imager_state* pis, kq_memory_t* mem);
bool c_pdf14trans_equal(const kq_composite_t* pct0, const kq_composite_t* pct1);
int c_pdf14trans_write(const kq_composite_t* pct, std::uint8_t* data, std::uint32_t* psize, kx_device* cdev);
int c_pdf14trans_read(kq_composite_t** ppct, const std::uint8_t* data, std::uint32_t size, kq_memory_t* mem);
int c_pdf14trans_adjust_ctm(kq_composite_t* pct, int x0, int y0, kq_imager_state* pis);
int c_pdf14trans_is_closing(const kq_composite_t* pct, kq_composite_t** ppcte, kx_device* dev);
int c_pdf14trans_is_friendly(const kq_composite_t* pct, std::uint8_t cmd0, std::uint8_t cmd1);
// The rows a record concerns, within the cropping range [cmin, cmax).
int c_pdf14trans_get_cropping_in(const kq_composite_t* pct, int* ry, int* rheight, int cmin, int cmax);
int c_pdf14trans_get_cropping(const kq_composite_t* pct, int* ry, int* rheight);
// The backward search for the action opening the one being closed: walks
// previous links from *ppcte (leaving it on the record examined); `code`
// when found, 2 at the start of the queue, 0 when something else stops it.
int find_opening_op(int opening_op, kq_composite_t** ppcte, int code);

// For the band-list reader's queue: sets a transparency record's previous
// link (other records are left alone), and marks one idle.
void pdf14trans_queue_link(kq_composite_t* pct, kq_composite_t* prev);
void pdf14trans_mark_idle(kq_composite_t* pct);

}  // namespace corvane
