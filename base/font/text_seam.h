// What the device model needs of text: the records a text_begin call passes
// on (owned by the text code) and the default text_begin procedure.
#pragma once

namespace corvane {

struct kx_device;
struct kq_imager_state;
struct kq_memory_t;
struct kx_device_color;
struct path;
struct clip_path;

struct kq_font;           // the common font record
struct kq_text_params_t;  // what to show
struct kq_text_enum_t;    // a text operation in progress

// Values of the graphics state's in_charpath set by the show machinery;
// in mode 3 a stroke is first turned into its outline.
inline constexpr int cpm_none = 0;
inline constexpr int cpm_stroke_outline = 3;

// Begins a text operation and allocates its enumerator.
int kx_default_text_begin(kx_device* dev, kq_imager_state* pis, const kq_text_params_t* text,
                          kq_font* font, path* ppath, const kx_device_color* pdcolor,
                          const clip_path* pcpath, kq_memory_t* memory, kq_text_enum_t** ppte);

}  // namespace corvane
