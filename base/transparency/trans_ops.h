// Transparency operators on a graphics state: blend mode, alphas, text
// knockout, groups, soft masks and the compositor device.  None draws; each
// sends a transparency compositor record to the current device.
#pragma once

#include "base/transparency/pdf14_trans.h"

namespace corvane {

struct kq_state;

// A client's description of a group.
struct kq_trans_group_params_t {
    const kq_color_space* color_space;   // none: the group names no colour space
    int isolated;
    int knockout;
    int image_with_soft_mask;
    int idle;
    unsigned mask_id;
    int group_color_count;
    int group_color;
    std::uint64_t icc_hash;
    kqicc_profile* icc_profile;
};
void kq_trans_group_params_init(kq_trans_group_params_t* ptgp);

using kq_mask_transfer_proc = int (*)(double in, void* data, float* out);
// Stores its input unchanged.
int mask_transfer_identity(double in, void* data, float* out);

// A client's description of a soft mask.
struct kq_trans_mask_params_t {
    const kq_color_space* color_space;
    int subtype;                        // 0 alpha, 1 luminosity
    int background_count;               // 0-14
    float background[pdf14_max_background];
    float gray_background;
    kq_mask_transfer_proc transfer;
    void* transfer_data;
    int replacing;
    void* last;
};
void kq_trans_mask_params_init(kq_trans_mask_params_t* ptmp, int subtype);

// What a device's begin_transparency_mask receives.
struct kx_trans_mask_params_t {
    int subtype;
    int group_color_count;
    int group_color;
    int background_count;
    float background[pdf14_max_background];
    float gray_background;
    int transfer_is_identity;
    int idle;
    int replacing;
    unsigned mask_id;
    std::uint8_t transfer_table[256];
    std::uint64_t icc_hash;
    kqicc_profile* icc_profile;
};

// The layers of the transparency stack (imager state's transparency_stack).
struct kx_transparency_state {
    kx_transparency_state* saved;
    int type;
};

// Parameter operators (0 unless said).
int kq_setblendmode(kq_state* pgs, int mode);   // 16 stored as 0; else outside 0-15 → -15
int kq_currentblendmode(const kq_state* pgs);
int kq_setopacityalpha(kq_state* pgs, double alpha);   // clamped to [0, 1]
float kq_currentopacityalpha(const kq_state* pgs);
int kq_setshapealpha(kq_state* pgs, double alpha);
float kq_currentshapealpha(const kq_state* pgs);
int kq_settextknockout(kq_state* pgs, bool knockout);
bool kq_currenttextknockout(const kq_state* pgs);
int kq_current_transparency_type(const kq_state* pgs);
int kq_discard_transparency_layer(kq_state* pgs);   // -15 without a layer

// Whether the state's soft mask has been ended (push/pop of the state act only then).
int kq_soft_mask_changed(const kq_state* pgs);

// Sends one action: copies the CTM in, makes the record, calls the device's
// create_compositor and installs the device it returns.
int send_pdf14trans(kq_state* pgs, kx_device* dev, kx_device** pcdev, kq_pdf14trans_params_t* pparams,
                    kq_memory_t* mem);
int kq_state_update_pdf14trans(kq_state* pgs, kq_pdf14trans_params_t* pparams);
// True (1) when transparency operators are to be ignored: the device draws a
// pattern tile whose pattern does not use transparency.
int check_for_nontrans_pattern(kq_state* pgs, const char* comp);

int kq_begin_transparency_group(kq_state* pgs, const kq_trans_group_params_t* ptgp, const pdf14_rect* pbbox);
// `check` applies the pattern check (a full graphics state).
int kq_end_transparency_group(kq_state* pgs, bool check = true);
int kq_begin_transparency_mask(kq_state* pgs, const kq_trans_mask_params_t* ptmp, const pdf14_rect* pbbox,
                               int mask_is_image);
int kq_end_transparency_mask(kq_state* pgs, int channel_selector);
int kq_push_transparency_state(kq_state* pgs);
int kq_pop_transparency_state(kq_state* pgs);
int kq_push_pdf14trans_device(kq_state* pgs);
int kq_pop_pdf14trans_device(kq_state* pgs);

}  // namespace corvane
