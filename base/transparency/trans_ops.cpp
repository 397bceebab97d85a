// Transparency operators: each fills a parameter block and sends it to the
// current device as a transparency compositor record.
#include "base/transparency/trans_ops.h"

#include <cmath>
#include <cstring>

#include "base/color/devn_params.h"
#include "base/color/icc_manager.h"
#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/device_mgmt.h"
#include "base/pattern/pattern1.h"
#include "base/pattern/pattern_accum.h"
#include "base/state/gstate.h"
#include "base/state/state_color.h"

namespace corvane {

namespace {

// The imager state keeps "a soft mask has been ended" in its first
// transparency flag.
constexpr int soft_mask_changed_flag = 0;

// A NaN fails every comparison, so the negated test sends it to 0 along with the negative values.
// For example -0.25 gives 0, 1.5 gives 1 and 0.5 passes through.
float clamp_alpha(double v) {
    if (!(v >= 0.0)) return 0.0f;
    return v > 1.0 ? 1.0f : static_cast<float>(v);
}

// Sets the four colour fields together, so the component count and hash describe the same profile
// as the pointer. No reference is taken here: the record borrows the profile from the colour space
// or the ICC manager that supplied it.
void take_profile(kq_pdf14trans_params_t* p, kqicc_profile* profile) {
    p->group_color = PDF14_GROUP_ICC;
    p->group_color_count = profile->channels_in;
    p->icc_hash = profile->hash;
    p->icc_profile = profile;
}

}  // namespace

// After this the colour space is null, which kq_begin_transparency_group sends as
// PDF14_GROUP_INHERIT.
void kq_trans_group_params_init(kq_trans_group_params_t* ptgp) {
    *ptgp = kq_trans_group_params_t{};
}

// The address of this function is also a marker: kq_begin_transparency_mask compares the client's
// pointer with it to set transfer_is_identity. Another function computing the same values would
// fill the same table but leave that flag 0.
int mask_transfer_identity(double in, void*, float* out) {
    *out = static_cast<float>(in);
    return 0;
}

void kq_trans_mask_params_init(kq_trans_mask_params_t* ptmp, int subtype) {
    *ptmp = kq_trans_mask_params_t{};
    ptmp->subtype = subtype;
    ptmp->transfer = mask_transfer_identity;
}

int kq_setblendmode(kq_state* pgs, int mode) {
    // The folding must come before the range test, which would otherwise refuse 16. A refused mode
    // such as 17 or -1 leaves the stored one as it was.
    if (mode == 16) mode = 0;
    if (mode < 0 || mode > pdf14_max_blend_mode) return kq_error_rangecheck;
    pgs->blend_mode = mode;
    return 0;
}
int kq_currentblendmode(const kq_state* pgs) { return pgs->blend_mode; }
int kq_setopacityalpha(kq_state* pgs, double alpha) {
    pgs->opacity_alpha = clamp_alpha(alpha);
    return 0;
}
float kq_currentopacityalpha(const kq_state* pgs) { return pgs->opacity_alpha; }
int kq_setshapealpha(kq_state* pgs, double alpha) {
    pgs->shape_alpha = clamp_alpha(alpha);
    return 0;
}
float kq_currentshapealpha(const kq_state* pgs) { return pgs->shape_alpha; }
int kq_settextknockout(kq_state* pgs, bool knockout) {
    pgs->text_knockout = knockout ? 1 : 0;
    return 0;
}
bool kq_currenttextknockout(const kq_state* pgs) { return pgs->text_knockout != 0; }

// An empty stack reports 0, so a caller cannot tell it from a layer whose type is 0.
int kq_current_transparency_type(const kq_state* pgs) {
    return pgs->transparency_stack ? pgs->transparency_stack->type : 0;
}

int kq_discard_transparency_layer(kq_state* pgs) {
    kx_transparency_state* top = pgs->transparency_stack;
    if (!top) return kq_error_rangecheck;
    // The link is read before the layer holding it is freed. The layer goes back through the
    // state's own allocator, so it has to be an object that allocator can free.
    pgs->transparency_stack = top->saved;
    kq_free_object(pgs->memory, top, "kq_discard_transparency_layer");
    return 0;
}

int kq_soft_mask_changed(const kq_state* pgs) { return pgs->transparency_flags[soft_mask_changed_flag]; }

int send_pdf14trans(kq_state* pgs, kx_device* dev, kx_device** pcdev, kq_pdf14trans_params_t* pparams,
                    kq_memory_t* mem) {
    // Overwrites any matrix the caller put in the block, so the record carries the CTM in force at
    // the moment of sending.
    pparams->ctm = static_cast<const kq_matrix&>(pgs->ctm);
    kq_composite_t* pct = nullptr;
    int code = kq_create_pdf14trans(&pct, pparams, mem);
    if (code < 0) return code;
    *pcdev = dev;
    // The output device was preset to dev, so a compositor procedure that does not write it leaves
    // the current device as the answer. A device without the procedure gets the default one.
    code = dev->procs.create_compositor ? dev->procs.create_compositor(dev, pcdev, pct, pgs, mem, nullptr)
                                        : kx_default_create_compositor(dev, pcdev, pct, pgs, mem, nullptr);
    // Drops the reference obtained from kq_create_pdf14trans, whether or not the device accepted
    // the record.
    rc_decrement(pct, "send_pdf14trans");
    return code;
}

int kq_state_update_pdf14trans(kq_state* pgs, kq_pdf14trans_params_t* pparams) {
    kx_device* dev = pgs->device;
    kx_device* pdf14dev = nullptr;
    const int code = send_pdf14trans(pgs, dev, &pdf14dev, pparams, pgs->memory);
    // The state changes device just when the send succeeded and gave back a different one; after a
    // failure the old device stays installed.
    if (code >= 0 && pdf14dev && pdf14dev != dev) kx_set_device_only(pgs, pdf14dev);
    return code;
}

int check_for_nontrans_pattern(kq_state* pgs, const char*) {
    const kx_device* dev = pgs->device;
    if (!dev || !dev->name) return 0;
    if (std::strcmp(dev->name, "pattern-clist") == 0) return 1;   // no record of the pattern's use here
    if (std::strcmp(dev->name, "pattern accumulator") == 0) {
        const auto* padev = static_cast<const kx_device_pattern_accum*>(dev);
        // An accumulator with no pattern instance counts as non-transparent, so its operators are
        // ignored too.
        return !(padev->instance && padev->instance->pattern_template.uses_transparency);
    }
    return 0;
}

int kq_begin_transparency_group(kq_state* pgs, const kq_trans_group_params_t* ptgp, const pdf14_rect* pbbox) {
    // Returns success rather than an error, so a page description that uses groups inside such a
    // pattern carries on. The matching end makes the same test and is skipped as well.
    if (check_for_nontrans_pattern(pgs, "kq_begin_transparency_group")) return 0;
    kq_pdf14trans_params_t p{};
    p.action = PDF14_BEGIN_TRANS_GROUP;
    p.isolated = ptgp->isolated;
    p.knockout = ptgp->knockout;
    p.image_with_soft_mask = ptgp->image_with_soft_mask;
    p.opacity = pgs->opacity_alpha;
    p.shape = pgs->shape_alpha;
    p.blend_mode = pgs->blend_mode;
    p.bbox = *pbbox;
    p.mask_id = ptgp->mask_id;
    if (!ptgp->color_space) {
        p.group_color = PDF14_GROUP_INHERIT;
        p.group_color_count = 0;
    } else {
        // The client's colour space acts as a switch here: the colour sent is taken from the
        // state's current colour space, not from ptgp.
        const kq_color_space* cs = pgs->color[0].color_space;
        if (cs && cs->icc_profile) {
            take_profile(&p, cs->icc_profile);
        } else {
            // Without a profile in the space, 1, 3 or 4 components select the manager's gray, RGB
            // or CMYK default. Other counts, including 0 for a state with no space, are sent as a
            // bare number, so a two-component space gives PDF14_GROUP_NCOMP with 2.
            const int n = cs ? kq_color_space_num_components(cs) : 0;
            const kqicc_manager* icc = pgs->icc_manager;
            kqicc_profile* def = nullptr;
            if (icc) def = n == 1 ? icc->gray_default : n == 3 ? icc->rgb_default : n == 4 ? icc->cmyk_default : nullptr;
            if (n == 1 || n == 3 || n == 4) {
                if (def) take_profile(&p, def);
            } else {
                p.group_color = PDF14_GROUP_NCOMP;
                p.group_color_count = n;
            }
        }
    }
    return kq_state_update_pdf14trans(pgs, &p);
}

int kq_end_transparency_group(kq_state* pgs, bool check) {
    if (check && check_for_nontrans_pattern(pgs, "kq_end_transparency_group")) return 0;
    kq_pdf14trans_params_t p{};
    p.action = PDF14_END_TRANS_GROUP;
    return kq_state_update_pdf14trans(pgs, &p);
}

int kq_begin_transparency_mask(kq_state* pgs, const kq_trans_mask_params_t* ptmp, const pdf14_rect* pbbox,
                               int mask_is_image) {
    if (check_for_nontrans_pattern(pgs, "kq_begin_transparency_mask")) return 0;
    // Checked before anything is sent, as the count bounds the copy loop below, which reads an
    // array of pdf14_max_background entries.
    if (ptmp->background_count < 0 || ptmp->background_count > pdf14_max_background) return kq_error_rangecheck;
    kq_pdf14trans_params_t p{};
    p.action = PDF14_BEGIN_TRANS_MASK;
    p.bbox = *pbbox;
    p.mask_subtype = ptmp->subtype;
    p.background_count = ptmp->background_count;
    for (int i = 0; i < ptmp->background_count; ++i) p.background[i] = ptmp->background[i];
    p.gray_background = ptmp->gray_background;
    p.transfer_data = ptmp->transfer_data;
    p.replacing = ptmp->replacing;
    p.transfer_is_identity = ptmp->transfer == mask_transfer_identity;
    p.mask_is_image = mask_is_image;
    // A mask takes two records, and the colour push goes first. If the device refuses it, the mask
    // itself is not begun.
    kq_pdf14trans_params_t push{};
    push.action = PDF14_PUSH_SMASK_COLOR;
    int code = kq_state_update_pdf14trans(pgs, &push);
    if (code < 0) return code;
    // The transfer function is sampled here at 256 evenly spaced inputs, so the device needs the
    // table and not the client's callback. Input 100 stands for 100/255; an inverting function
    // returns about 0.608, stored as 155.
    for (int i = 0; i < 256; ++i) {
        float out = 0.0f;
        const auto in = static_cast<float>(i / 255.0);
        if (ptmp->transfer) {
            code = ptmp->transfer(in, ptmp->transfer_data, &out);
            if (code < 0) return code;
        } else {
            out = in;
        }
        // Rounds to nearest and clamps before the narrowing cast: an output of 1.2 gives 306 and
        // is stored as 255, while -0.1 gives -25 and is stored as 0.
        const double v = std::floor(255.0 * out + 0.5);
        p.transfer_table[i] = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    // The mask's colour: the (soft-mask) default gray profile when there is one.
    kqicc_profile* gray = pgs->icc_manager ? pgs->icc_manager->gray_default : nullptr;
    if (gray) {
        take_profile(&p, gray);
    } else {
        p.group_color = PDF14_GROUP_GRAY;
        p.group_color_count = 1;
    }
    return kq_state_update_pdf14trans(pgs, &p);
}

int kq_end_transparency_mask(kq_state* pgs, int channel_selector) {
    if (check_for_nontrans_pattern(pgs, "kq_end_transparency_mask")) return 0;
    // Set before the records go out, so push and pop of the state become active even if one of the
    // two sends fails. Nothing in these operators clears it again.
    pgs->transparency_flags[soft_mask_changed_flag] = 1;
    kq_pdf14trans_params_t p{};
    p.action = PDF14_POP_SMASK_COLOR;
    int code = kq_state_update_pdf14trans(pgs, &p);
    if (code < 0) return code;
    // The block is cleared between the two records so that the second starts from defaults,
    // without the action or matrix left by the first.
    p = kq_pdf14trans_params_t{};
    p.action = PDF14_END_TRANS_MASK;
    p.channel_selector = channel_selector;
    return kq_state_update_pdf14trans(pgs, &p);
}

namespace {
int push_or_pop_state(kq_state* pgs, int action) {
    if (check_for_nontrans_pattern(pgs, "kq_push_transparency_state")) return 0;
    // Until a soft mask has been ended, saving or restoring the state sends nothing and succeeds.
    if (!pgs->transparency_flags[soft_mask_changed_flag]) return 0;
    kq_pdf14trans_params_t p{};
    p.action = action;
    const int code = kq_state_update_pdf14trans(pgs, &p);
    return code < 0 ? code : 0;
}
}  // namespace

int kq_push_transparency_state(kq_state* pgs) { return push_or_pop_state(pgs, PDF14_PUSH_TRANS_STATE); }
int kq_pop_transparency_state(kq_state* pgs) { return push_or_pop_state(pgs, PDF14_POP_TRANS_STATE); }

int kq_push_pdf14trans_device(kq_state* pgs) {
    kq_pdf14trans_params_t p{};
    p.action = PDF14_PUSH_DEVICE;
    kx_device* dev = pgs->device;
    const kx_devn_params* devn = dev && dev->procs.ret_devn_params ? dev->procs.ret_devn_params(dev) : nullptr;
    if (devn) {
        // With a separation order in force the count is the number of named separations, otherwise
        // the page's own spot count. A negative count is sent as 0.
        p.spot_color_count = devn->order_count > 0 ? devn->separations.num_separations : devn->page_spot_colors;
        if (p.spot_color_count < 0) p.spot_color_count = 0;
    }
    return kq_state_update_pdf14trans(pgs, &p);
}

int kq_pop_pdf14trans_device(kq_state* pgs) {
    kq_pdf14trans_params_t p{};
    p.action = PDF14_POP_DEVICE;
    return kq_state_update_pdf14trans(pgs, &p);
}

}  // namespace corvane
