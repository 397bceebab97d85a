// The distiller parameters: the initial block, reporting, and checking and
// applying a change as a whole (all keys of one put or none).
#include <cstddef>
#include <cstring>

#include "base/core/errors.h"
#include "base/devices/psdf/psdf_device.h"
#include "base/device/device_mgmt.h"
#include "base/stream/filter_dct.h"
#include "base/stream/filter_fax.h"
#include "base/stream/filter_flate.h"
#include "base/stream/filter_lzw.h"
#include "base/stream/filter_rle.h"

namespace corvane {

// Holds the distiller settings of a device, reports them as a parameter list and changes them from
// one. Tables tie key names to members and enum values to names, and the reporting and changing
// code share them, so both sides use the same keys. A change is built in a local copy of the
// block, which at first shares its pointers with the device. New strings, dictionaries and font
// lists are allocated beside the old ones, and pointer comparison later tells which side's
// allocations to free. The device's block is replaced only after the checks and the base class's
// own put have succeeded.
const kq_struct_type_t st_device_psdf = kq_make_struct_type_procs(
    sizeof(kx_device_psdf), "kx_device_psdf", kq_no_struct_enum_ptrs, kq_no_struct_reloc_ptrs,
    kx_device_finalize);

// ---- Tables ---------------------------------------------------------------------

const psdf_image_filter_name Poly_filters[] = {
    {"DCTEncode", &s_DCTE_template, 0},
    {"FlateEncode", &s_zlibE_template, psdf_version_ll3},
    {"LZWEncode", &s_LZWE_template, 0},
    {nullptr, nullptr, 0},
};
// A row can be chosen only if its minimum version does not exceed the device's language version.
// The first row doubles as the name reported when no filter has been set, and the null row ends
// the search.
const psdf_image_filter_name Mono_filters[] = {
    {"CCITTFaxEncode", &s_CFE_template, 0},
    {"FlateEncode", &s_zlibE_template, psdf_version_ll3},
    {"LZWEncode", &s_LZWE_template, 0},
    {"RunLengthEncode", &s_RLE_template, 0},
    {nullptr, nullptr, 0},
};

namespace {

// In this and the following name lists a name's position is its enum value: reporting indexes the
// list directly with the stored value. Reordering a list or its enum alone would change what is
// reported, and the null entry marks the end for the lookup.
const char* const AutoRotatePages_names[] = {"None", "All", "PageByPage", nullptr};
const char* const Binding_names[] = {"Left", "Right", nullptr};
const char* const DefaultRenderingIntent_names[] = {
    "Default", "Perceptual", "Saturation", "RelativeColorimetric", "AbsoluteColorimetric", nullptr};
const char* const TransferFunctionInfo_names[] = {"Preserve", "Apply", "Remove", nullptr};
const char* const UCRandBGInfo_names[] = {"Preserve", "Remove", nullptr};
const char* const ColorConversionStrategy_names[] = {
    "LeaveColorUnchanged", "UseDeviceDependentColor", "UseDeviceIndependentColor",
    "UseDeviceIndependentColorForImages", "sRGB", "CMYK", "Gray", nullptr};
const char* const DownsampleType_names[] = {"Average", "Bicubic", "Subsample", nullptr};
const char* const CannotEmbedFontPolicy_names[] = {"OK", "Warning", "Error", nullptr};

// Each row binds a key to a member of distiller_params. The same rows drive both
// kq_param_write_items and kq_param_read_items, so adding one makes a key both readable and
// settable.
#define PSDF_ITEM(member, key, type) kq_param_item_for(distiller_params, member, key, type)
const kq_param_item psdf_param_items[] = {
    PSDF_ITEM(ASCII85EncodePages, "ASCII85EncodePages", kq_param_type_bool),
    PSDF_ITEM(CompressPages, "CompressPages", kq_param_type_bool),
    PSDF_ITEM(DetectBlends, "DetectBlends", kq_param_type_bool),
    PSDF_ITEM(DoThumbnails, "DoThumbnails", kq_param_type_bool),
    PSDF_ITEM(ImageMemory, "ImageMemory", kq_param_type_long),
    PSDF_ITEM(LZWEncodePages, "LZWEncodePages", kq_param_type_bool),
    PSDF_ITEM(OPM, "OPM", kq_param_type_int),
    PSDF_ITEM(PreserveHalftoneInfo, "PreserveHalftoneInfo", kq_param_type_bool),
    PSDF_ITEM(PreserveOPIComments, "PreserveOPIComments", kq_param_type_bool),
    PSDF_ITEM(PreserveOverprintSettings, "PreserveOverprintSettings", kq_param_type_bool),
    PSDF_ITEM(UseFlateCompression, "UseFlateCompression", kq_param_type_bool),
    PSDF_ITEM(ConvertCMYKImagesToRGB, "ConvertCMYKImagesToRGB", kq_param_type_bool),
    PSDF_ITEM(ConvertImagesToIndexed, "ConvertImagesToIndexed", kq_param_type_bool),
    PSDF_ITEM(EmbedAllFonts, "EmbedAllFonts", kq_param_type_bool),
    PSDF_ITEM(MaxSubsetPct, "MaxSubsetPct", kq_param_type_int),
    PSDF_ITEM(SubsetFonts, "SubsetFonts", kq_param_type_bool),
    kq_param_item_end,
};
#undef PSDF_ITEM

// One image class's keys.
struct psdf_image_param_names {
    const char* ACSDict;       // none for Mono
    const char* Dict;
    const char* DownsampleType;
    // Replaces a threshold outside 1 to 10 when a put is applied.
    float DownsampleThreshold_default;
    // The first entry is also the name reported while Filter is null.
    const psdf_image_filter_name* filter_names;
    const char* Filter;
    const char* AutoFilterStrategy;   // none below 1.5 and for Mono
    // Seven keys and the end marker fill all eight places, so another key needs a larger array.
    kq_param_item items[8];           // AutoFilter first when the class has it
};

#define IMG_ITEM(member, key, type) kq_param_item_for(image_params, member, key, type)
// The argument must be a string literal, because the keys are built by joining adjacent literals:
// "Color" gives "AutoFilterColorImages" and "ColorImageDepth". The list ends with its own end
// marker.
#define IMG_ITEMS(c)                                                                      \
    IMG_ITEM(AutoFilter, "AutoFilter" c "Images", kq_param_type_bool),                    \
        IMG_ITEM(AntiAlias, "AntiAlias" c "Images", kq_param_type_bool),                  \
        IMG_ITEM(Depth, c "ImageDepth", kq_param_type_int),                               \
        IMG_ITEM(Downsample, "Downsample" c "Images", kq_param_type_bool),                \
        IMG_ITEM(DownsampleThreshold, c "ImageDownsampleThreshold", kq_param_type_float), \
        IMG_ITEM(Encode, "Encode" c "Images", kq_param_type_bool),                        \
        IMG_ITEM(Resolution, c "ImageResolution", kq_param_type_int), kq_param_item_end

// The null strategy key makes both reporting and putting skip the strategy for this table. The
// table ending in 15 differs only in naming that key.
const psdf_image_param_names Color_names = {
    "ColorACSImageDict", "ColorImageDict", "ColorImageDownsampleType", 1.5f, Poly_filters,
    "ColorImageFilter", nullptr, {IMG_ITEMS("Color")}};
const psdf_image_param_names Color_names15 = {
    "ColorACSImageDict", "ColorImageDict", "ColorImageDownsampleType", 1.5f, Poly_filters,
    "ColorImageFilter", "ColorAutoFilterStrategy", {IMG_ITEMS("Color")}};
const psdf_image_param_names Gray_names = {
    "GrayACSImageDict", "GrayImageDict", "GrayImageDownsampleType", 2.0f, Poly_filters,
    "GrayImageFilter", nullptr, {IMG_ITEMS("Gray")}};
const psdf_image_param_names Gray_names15 = {
    "GrayACSImageDict", "GrayImageDict", "GrayImageDownsampleType", 2.0f, Poly_filters,
    "GrayImageFilter", "GrayAutoFilterStrategy", {IMG_ITEMS("Gray")}};
// Written out by hand because this class has no AutoFilter key, which IMG_ITEMS would add. The
// null dictionary and strategy keys are skipped by the helpers that receive them.
const psdf_image_param_names Mono_names = {
    nullptr, "MonoImageDict", "MonoImageDownsampleType", 2.0f, Mono_filters, "MonoImageFilter",
    nullptr,
    {IMG_ITEM(AntiAlias, "AntiAliasMonoImages", kq_param_type_bool),
     IMG_ITEM(Depth, "MonoImageDepth", kq_param_type_int),
     IMG_ITEM(Downsample, "DownsampleMonoImages", kq_param_type_bool),
     IMG_ITEM(DownsampleThreshold, "MonoImageDownsampleThreshold", kq_param_type_float),
     IMG_ITEM(Encode, "EncodeMonoImages", kq_param_type_bool),
     IMG_ITEM(Resolution, "MonoImageResolution", kq_param_type_int), kq_param_item_end}};
#undef IMG_ITEMS
#undef IMG_ITEM

// The two allocated members, ACSDict and Dict, start null, so a fresh block owns nothing that
// needs freeing.
image_params initial_image_params(bool mono) {
    image_params ip{};
    ip.ACSDict = nullptr;
    ip.AntiAlias = 0;
    ip.AutoFilter = 0;
    // The same value that psdf_put_image_params falls back to for a depth it does not accept.
    ip.Depth = -1;
    ip.Dict = nullptr;
    ip.Downsample = 0;
    ip.DownsampleThreshold = mono ? 2.0f : 1.5f;
    ip.DownsampleType = ds_Subsample;
    ip.Encode = 1;
    // Points at a literal, as does any filter name stored later, so it is never freed. Null makes
    // the report use the first name in the class's filter table.
    ip.Filter = mono ? "CCITTFaxEncode" : nullptr;
    ip.Resolution = mono ? 300 : 150;
    ip.AutoFilterStrategy_is_name = 1;
    ip.AutoFilterStrategy = 0;
    // Needs nine bytes with the terminator. The name is reported only while
    // AutoFilterStrategy_is_name is set; otherwise the number is.
    std::strcpy(ip.strategy_name, "JPEG2000");
    ip.filter_class = mono ? &s_CFE_template : &s_zlibE_template;
    return ip;
}

}  // namespace

// The braces clear the members not set below, so the profile strings and font lists start empty.
// psdf_release_params depends on this when it uses such a block as the one that keeps nothing.
distiller_params psdf_initial_distiller_params(bool ps) {
    distiller_params p{};
    // PostScript output starts with text encoding of its pages on, PDF with it off.
    p.ASCII85EncodePages = ps ? 1 : 0;
    p.AutoRotatePages = arp_None;
    p.Binding = binding_Left;
    p.CompressPages = 1;
    p.DefaultRenderingIntent = ri_Default;
    p.DetectBlends = 1;
    p.DoThumbnails = 0;
    p.ImageMemory = 500000;
    p.LockDistillerParams = 0;
    p.LZWEncodePages = 0;
    p.OPM = 1;
    p.PreserveOPIComments = 0;
    p.UseFlateCompression = 1;
    p.ColorConversionStrategy = ccs_LeaveColorUnchanged;
    p.PreserveHalftoneInfo = 0;
    p.PreserveOverprintSettings = 0;
    p.TransferFunctionInfo = tfi_Preserve;
    p.UCRandBGInfo = ucrbg_Remove;
    p.ColorImage = initial_image_params(false);
    p.ConvertCMYKImagesToRGB = 0;
    p.ConvertImagesToIndexed = 1;
    p.GrayImage = initial_image_params(false);
    p.MonoImage = initial_image_params(true);
    p.CannotEmbedFontPolicy = cefp_Warning;
    p.EmbedAllFonts = 1;
    p.MaxSubsetPct = 100;
    p.SubsetFonts = 1;
    return p;
}

// Overwrites the parameter block without freeing anything in it, so use it on a device that does
// not yet own strings, dictionaries or font lists. psdf_release_params is the call that frees
// them.
void psdf_init_device(kx_device_psdf* pdev, int language_version, bool binary_allowed) {
    pdev->language_version = language_version;
    pdev->binary_allowed = binary_allowed ? 1 : 0;
    pdev->cff_fonts_allowed = 1;
    pdev->HaveTrueTypes = 1;
    pdev->HaveCIDSystem = 0;
    pdev->CompatibilityLevel = 1.3;
    // Versions below psdf_version_ll3 get the PostScript defaults. The same test is made in
    // psdf_release_params and the two must agree.
    pdev->params = psdf_initial_distiller_params(language_version < psdf_version_ll3);
}

namespace {

// Everything the block owns is allocated and freed through this choice, so output_memory must not
// change while the block holds allocations.
kq_memory_t* psdf_string_memory(kx_device_psdf* pdev) {
    return pdev->output_memory ? pdev->output_memory : pdev->memory;
}

// ---- Ownership of the block's pointers --------------------------------------------------

// Bytes allocated for a font name (an empty name still takes one).
std::uint32_t name_bytes(const kq_param_string& s) { return s.size ? s.size : 1; }

// Frees the names before the array that points to them, passing name_bytes as the size because
// that is what merge_embed allocated. Clearing the list afterwards makes a second call harmless.
void free_name_array(kq_memory_t* mem, psdf_name_array* a) {
    for (std::uint32_t i = 0; i < a->size; ++i) {
        kq_free_const_string(mem, a->data[i].data, name_bytes(a->data[i]), "delete_embed");
    }
    if (a->data) kq_free_object(mem, a->data, "psdf_put_embed_param(free)");
    *a = psdf_name_array{};
}

// The list's contents have to be released before the list object itself. The caller's pointer is
// not cleared.
void free_dict(kq_memory_t* mem, kq_c_param_list* list) {
    if (!list) return;
    kq_c_param_list_release(list);
    kq_free_object(mem, list, "psdf_image_dict");
}

// An empty profile has null data, as psdf_read_string_param allocates nothing for size 0.
void free_profile(kq_memory_t* mem, kq_param_string* s) {
    if (s->data) kq_free_const_string(mem, s->data, s->size, "psdf_read_string_param");
    *s = kq_param_string{};
}

// Frees in `now` what it holds and `keep` does not.
void free_unshared(kq_memory_t* mem, distiller_params* now, const distiller_params* keep) {
    // Ownership is decided by comparing pointers, never contents: a block copied from another
    // shares its pointers until a put replaces them. An equal pointer therefore belongs to both
    // sides and must survive.
    kq_param_string* ns[] = {&now->CalCMYKProfile, &now->CalGrayProfile, &now->CalRGBProfile,
                             &now->sRGBProfile};
    const kq_param_string* ks[] = {&keep->CalCMYKProfile, &keep->CalGrayProfile,
                                   &keep->CalRGBProfile, &keep->sRGBProfile};
    for (int i = 0; i < 4; ++i) {
        if (ns[i]->data != ks[i]->data) free_profile(mem, ns[i]);
    }
    image_params* ni[] = {&now->ColorImage, &now->GrayImage, &now->MonoImage};
    const image_params* ki[] = {&keep->ColorImage, &keep->GrayImage, &keep->MonoImage};
    for (int i = 0; i < 3; ++i) {
        // The freed dictionary pointers stay in the block, so the caller has to overwrite or drop
        // it afterwards, as both callers here do.
        if (ni[i]->ACSDict != ki[i]->ACSDict) free_dict(mem, ni[i]->ACSDict);
        if (ni[i]->Dict != ki[i]->Dict) free_dict(mem, ni[i]->Dict);
    }
    // A put works on its own copies of the font lists, so these differ whenever either side has an
    // array, and the losing side's array goes with all its names.
    if (now->AlwaysEmbed.data != keep->AlwaysEmbed.data) free_name_array(mem, &now->AlwaysEmbed);
    if (now->NeverEmbed.data != keep->NeverEmbed.data) free_name_array(mem, &now->NeverEmbed);
}

}  // namespace

void psdf_release_params(kx_device_psdf* pdev) {
    kq_memory_t* mem = psdf_string_memory(pdev);
    // A default block has only null pointers, so comparing against it frees everything the device
    // owns.
    const distiller_params none = psdf_initial_distiller_params(false);
    free_unshared(mem, &pdev->params, &none);
    const bool ps = pdev->language_version < psdf_version_ll3;
    // Going back to the defaults drops the freed pointers, so the device can be used or released
    // again.
    pdev->params = psdf_initial_distiller_params(ps);
}

namespace {

// ---- Reporting ---------------------------------------------------------------------

int psdf_write_name(kq_param_list* plist, const char* key, const char* str) {
    kq_param_string pstr{reinterpret_cast<const std::uint8_t*>(str),
                         static_cast<std::uint32_t>(std::strlen(str)), 1};
    return param_write_name(plist, key, &pstr);
}

int psdf_write_string_param(kq_param_list* plist, const char* key, const kq_param_string* s) {
    kq_param_string pstr{s->data, s->size, 0};
    return param_write_string(plist, key, &pstr);
}

// A null key means the image class has no such parameter, and nothing is written. A null stored
// list still produces an empty dictionary under the key.
int psdf_get_image_dict_param(kq_param_list* plist, const char* key, kq_c_param_list* stored) {
    if (!key) return 0;
    kq_param_collection dict{};
    dict.size = 12;
    int code = param_begin_xmit_collection(plist, key, &dict, kq_param_collection_dict);
    if (code < 0) return code;
    if (stored) {
        // The list was last used for writing when the put filled it, so it has to be switched to
        // reading before it can be copied.
        kq_c_param_list_read(stored);
        code = param_list_copy(dict.list, stored);
    }
    // The collection is closed even when the copy failed, and the copy's error takes precedence
    // over the one from closing.
    int end = param_end_xmit_collection(plist, key, &dict);
    return code < 0 ? code : end;
}

// Writes the table-driven items first, then the members that need special handling. It stops at
// the first error, so a failed report may leave the list partly filled.
int psdf_get_image_params(kq_param_list* plist, const psdf_image_param_names* pnames,
                          const image_params* params) {
    int code = kq_param_write_items(plist, params, nullptr, pnames->items);
    if (code < 0) return code;
    if (pnames->AutoFilterStrategy) {
        if (params->AutoFilterStrategy_is_name) {
            code = psdf_write_name(plist, pnames->AutoFilterStrategy, params->strategy_name);
        } else {
            code = param_write_int(plist, pnames->AutoFilterStrategy, &params->AutoFilterStrategy);
        }
        if (code < 0) return code;
    }
    if ((code = psdf_get_image_dict_param(plist, pnames->ACSDict, params->ACSDict)) < 0) return code;
    if ((code = psdf_get_image_dict_param(plist, pnames->Dict, params->Dict)) < 0) return code;
    if ((code = psdf_write_name(plist, pnames->DownsampleType,
                                DownsampleType_names[params->DownsampleType])) < 0)
        return code;
    return psdf_write_name(plist, pnames->Filter,
                           params->Filter ? params->Filter : pnames->filter_names[0].pname);
}

// Reports one list under two keys: adding 1 skips the leading dot, so ".AlwaysEmbed" is followed
// by "AlwaysEmbed". The key must therefore start with a one-character prefix.
int psdf_get_embed_param(kq_param_list* plist, const char* allkey, const psdf_name_array* a) {
    kq_param_string_array sa{a->data, a->size, 0};
    int code = param_write_name_array(plist, allkey, &sa);
    if (code < 0) return code;
    return param_write_name_array(plist, allkey + 1, &sa);
}

// Used for both reporting and putting, so below level 1.5 the strategy key is neither reported nor
// read.
const psdf_image_param_names* color_names_of(const kx_device_psdf* pdev) {
    return pdev->CompatibilityLevel >= 1.5 ? &Color_names15 : &Color_names;
}
const psdf_image_param_names* gray_names_of(const kx_device_psdf* pdev) {
    return pdev->CompatibilityLevel >= 1.5 ? &Gray_names15 : &Gray_names;
}

}  // namespace

int kdev_psdf_get_params(kx_device* dev, kq_param_list* plist) {
    kx_device_psdf* pdev = static_cast<kx_device_psdf*>(dev);
    const distiller_params& p = pdev->params;
    // The base class's parameters go first, and any error ends the report at once.
    int code = kdev_vector_get_params(dev, plist);
    if (code < 0) return code;
    if ((code = kq_param_write_items(plist, &p, nullptr, psdf_param_items)) < 0) return code;
    // The stored values index the name lists without a range check here, so code that sets them
    // must keep to the enum.
    if ((code = psdf_write_name(plist, "AutoRotatePages", AutoRotatePages_names[p.AutoRotatePages])) < 0 ||
        (code = psdf_write_name(plist, "Binding", Binding_names[p.Binding])) < 0 ||
        (code = psdf_write_name(plist, "DefaultRenderingIntent",
                                DefaultRenderingIntent_names[p.DefaultRenderingIntent])) < 0 ||
        (code = psdf_write_name(plist, "TransferFunctionInfo",
                                TransferFunctionInfo_names[p.TransferFunctionInfo])) < 0 ||
        (code = psdf_write_name(plist, "UCRandBGInfo", UCRandBGInfo_names[p.UCRandBGInfo])) < 0)
        return code;
    if ((code = psdf_get_image_params(plist, color_names_of(pdev), &p.ColorImage)) < 0) return code;
    if ((code = psdf_write_name(plist, "ColorConversionStrategy",
                                ColorConversionStrategy_names[p.ColorConversionStrategy])) < 0 ||
        (code = psdf_write_string_param(plist, "CalCMYKProfile", &p.CalCMYKProfile)) < 0 ||
        (code = psdf_write_string_param(plist, "CalGrayProfile", &p.CalGrayProfile)) < 0 ||
        (code = psdf_write_string_param(plist, "CalRGBProfile", &p.CalRGBProfile)) < 0 ||
        (code = psdf_write_string_param(plist, "sRGBProfile", &p.sRGBProfile)) < 0)
        return code;
    if ((code = psdf_get_image_params(plist, gray_names_of(pdev), &p.GrayImage)) < 0) return code;
    if ((code = psdf_get_image_params(plist, &Mono_names, &p.MonoImage)) < 0) return code;
    if ((code = psdf_get_embed_param(plist, ".AlwaysEmbed", &p.AlwaysEmbed)) < 0) return code;
    if ((code = psdf_get_embed_param(plist, ".NeverEmbed", &p.NeverEmbed)) < 0) return code;
    return psdf_write_name(plist, "CannotEmbedFontPolicy",
                           CannotEmbedFontPolicy_names[p.CannotEmbedFontPolicy]);
}

// ---- Validators ------------------------------------------------------------------

int psdf_CF_put_params(kq_param_list* plist, stream_state* st) {
    stream_CFE_state* ss = static_cast<stream_CFE_state*>(st);
    s_CFE_set_defaults(st);
    ss->params.K = -1;
    ss->params.BlackIs1 = 1;
    return s_CF_put_params(plist, ss);
}

// Validator for both dictionaries of the Color and Gray classes; it has the signature
// psdf_put_image_dict_param expects.
int psdf_DCT_put_params(kq_param_list* plist, stream_state* st) {
    return psdf_DCT_filter(plist, st, 8, 8, 3, nullptr);
}

namespace {

// ---- Changing ----------------------------------------------------------------------

int psdf_put_enum(kq_param_list* plist, const char* key, int* pvalue, const char* const names[],
                  int ecode) {
    // A name found gives 0: keep the running result then.
    const int code = param_put_enum(plist, key, pvalue, names, ecode);
    // An earlier error survives a later success: with ecode at -15 and a valid name here, the
    // result is still -15. A new error replaces it.
    return code < 0 ? code : ecode;
}

int psdf_put_image_dict_param(kq_param_list* plist, const char* key, kq_c_param_list** pstored,
                              const stream_template* templat,
                              int (*validate)(kq_param_list*, stream_state*), kq_memory_t* mem) {
    // Lets the Mono class pass its missing ACSDict key without a test at the call.
    if (!key) return 0;
    kq_param_collection dict{};
    int code = param_begin_xmit_collection(plist, key, &dict, kq_param_collection_dict);
    // A positive code means the key is absent, which leaves the stored list as it was and counts
    // as success.
    if (code != 0) {
        if (code < 0) param_signal_error(plist, key, code);
        return code < 0 ? code : 0;
    }
    kq_memory_t* smem = kq_memory_stable(mem);
    // This encoder state is scratch. The validator applies the dictionary to it to see whether the
    // values are accepted, and only the result code is used afterwards.
    stream_state* ss = s_alloc_state(smem, templat->stype, "psdf_put_image_dict_param");
    if (!ss) {
        param_end_xmit_collection(plist, key, &dict);
        return kq_note_error(kq_error_vmerror);
    }
    s_init_state(ss, templat, smem);
    // Has to precede validation, so that keys missing from the dictionary have their defaults.
    if (templat->set_defaults) templat->set_defaults(ss);
    code = validate(dict.list, ss);
    // Released before the state is freed, and before the code is tested, so a rejected dictionary
    // leaks nothing.
    if (templat->release) templat->release(ss);
    kq_free_object(smem, ss, "psdf_put_image_dict_param");
    if (code < 0) {
        param_end_xmit_collection(plist, key, &dict);
        param_signal_error(plist, key, code);
        return code;
    }
    // The dictionary read from plist ends with the collection, so the block needs a list of its
    // own.
    kq_c_param_list* plvalue = kq_c_param_list_alloc(mem, "psdf_put_image_dict_param");
    if (!plvalue) {
        param_end_xmit_collection(plist, key, &dict);
        return kq_note_error(kq_error_vmerror);
    }
    kq_c_param_list_write(plvalue, mem);
    code = param_list_copy(plvalue, dict.list);
    // Closed before the copy's result is tested, so both outcomes leave the collection closed.
    param_end_xmit_collection(plist, key, &dict);
    if (code < 0) {
        free_dict(mem, plvalue);
        return code;
    }
    // The old list stays with the device's block until the whole put succeeds.
    *pstored = plvalue;
    return 0;
}

// Accepts either a number or a name and records which kind it got. The call asks for any type and
// then sorts out the answer; other types give a typecheck error, and an absent key changes
// nothing.
int psdf_put_strategy(kq_param_list* plist, const char* key, image_params* params) {
    if (!key) return 0;
    kq_param_typed_value tv{};
    tv.type = kq_param_type_any;
    int code = param_read_requested_typed(plist, key, &tv);
    if (code != 0) {
        if (code < 0) param_signal_error(plist, key, code);
        return code < 0 ? code : 0;
    }
    if (tv.type == kq_param_type_int) {
        params->AutoFilterStrategy_is_name = 0;
        params->AutoFilterStrategy = tv.value.i;
        return 0;
    }
    if (tv.type == kq_param_type_name || tv.type == kq_param_type_string) {
        // The limit leaves out the terminator added below, so strategy_name needs one byte more
        // than psdf_strategy_name_max. A name that is too long is refused, not cut.
        if (tv.value.s.size > psdf_strategy_name_max) {
            code = kq_note_error(kq_error_rangecheck);
        } else {
            params->AutoFilterStrategy_is_name = 1;
            std::memcpy(params->strategy_name, tv.value.s.data, tv.value.s.size);
            params->strategy_name[tv.value.s.size] = 0;
            return 0;
        }
    } else {
        code = kq_note_error(kq_error_typecheck);
    }
    param_signal_error(plist, key, code);
    return code;
}

// Reads one image class's keys into the working block. An error does not stop it: the remaining
// keys are still read, so each bad one can be signalled, and the latest error is the one returned.
// Whatever was allocated before an error stays in the block for the caller to free.
int psdf_put_image_params(const kx_device_psdf* pdev, kq_param_list* plist,
                          const psdf_image_param_names* pnames, image_params* params,
                          kq_memory_t* mem, int ecode) {
    int code = kq_param_read_items(plist, params, pnames->items);
    if (code < 0) ecode = code;
    if ((code = psdf_put_strategy(plist, pnames->AutoFilterStrategy, params)) < 0) ecode = code;
    if ((code = psdf_put_image_dict_param(plist, pnames->ACSDict, &params->ACSDict,
                                          &s_DCTE_template, psdf_DCT_put_params, mem)) < 0)
        ecode = code;
    // Of the dictionary keys in the tables only "MonoImageDict" starts with M, so the first letter
    // tells the fax class from the DCT ones. A new class whose key starts with M would be taken
    // for fax.
    if (pnames->Dict[0] == 'M') {
        code = psdf_put_image_dict_param(plist, pnames->Dict, &params->Dict, &s_CFE_template,
                                         psdf_CF_put_params, mem);
    } else {
        code = psdf_put_image_dict_param(plist, pnames->Dict, &params->Dict, &s_DCTE_template,
                                         psdf_DCT_put_params, mem);
    }
    if (code < 0) ecode = code;
    ecode = psdf_put_enum(plist, pnames->DownsampleType, &params->DownsampleType,
                          DownsampleType_names, ecode);
    kq_param_string fs{};
    code = param_read_string(plist, pnames->Filter, &fs);
    if (code < 0) {
        ecode = code;
        param_signal_error(plist, pnames->Filter, code);
    } else if (code == 0) {
        const psdf_image_filter_name* pn = pnames->filter_names;
        // Name and version must both match. FlateEncode on a device below psdf_version_ll3 runs on
        // to the null row and is refused with a rangecheck, just like an unknown name.
        while (pn->pname && !(kq_param_string_eq(&fs, pn->pname) &&
                              pn->min_version <= pdev->language_version)) {
            ++pn;
        }
        if (!pn->pname) {
            ecode = kq_note_error(kq_error_rangecheck);
            param_signal_error(plist, pnames->Filter, ecode);
        } else {
            // Takes the table's literal instead of the string from plist, so the name outlives the
            // list and needs no freeing. The encoder template is set with it to keep the pair in
            // step.
            params->Filter = pn->pname;
            params->filter_class = pn->templat;
        }
    }
    // The corrections below are silent and apply only to a put that has no error so far, including
    // errors from keys read before this class.
    if (ecode < 0) return ecode;
    if (params->Resolution < 1) params->Resolution = 1;
    // For example, 12 in the Color class becomes 1.5, while 1 and 10 are kept.
    if (params->DownsampleThreshold < 1 || params->DownsampleThreshold > 10) {
        params->DownsampleThreshold = pnames->DownsampleThreshold_default;
    }
    // A depth such as 3 is quietly turned into -1 instead of failing the put.
    switch (params->Depth) {
    case -1: case 1: case 2: case 4: case 8: break;
    default: params->Depth = -1;
    }
    return ecode;
}

// On success or an absent key the running ecode is handed back, so an earlier error is not lost.
// On failure pstr is untouched and still shares the device's string, which free_unshared then
// leaves alone.
int psdf_read_string_param(kq_param_list* plist, const char* key, kq_param_string* pstr,
                           kq_memory_t* mem, int ecode) {
    kq_param_string ps{};
    int code = param_read_string(plist, key, &ps);
    if (code < 0) return code;
    if (code == 1) return ecode;
    std::uint8_t* data = nullptr;
    // An empty string is stored as null data with size 0, the form free_profile expects.
    if (ps.size) {
        data = kq_alloc_string(mem, ps.size, "psdf_read_string_param");
        if (!data) return kq_note_error(kq_error_vmerror);
        std::memcpy(data, ps.data, ps.size);
    }
    // The old string stays with the device's block until the put succeeds.
    *pstr = kq_param_string{data, ps.size, 0};
    return ecode;
}

// Returns nonzero for equal, the opposite of memcmp. The size test keeps memcmp away from empty
// strings, whose data may be null.
int param_string_eq(const kq_param_string* a, const kq_param_string* b) {
    return a->size == b->size && (a->size == 0 || std::memcmp(a->data, b->data, a->size) == 0);
}

// Names not in the list are ignored. The list must own its bytes, since they are freed here.
void delete_embed(psdf_name_array* a, const kq_param_string_array* names, kq_memory_t* mem) {
    for (std::uint32_t i = names->size; i-- > 0;) {
        for (std::uint32_t j = a->size; j-- > 0;) {
            if (param_string_eq(&a->data[j], &names->data[i])) {
                kq_free_const_string(mem, a->data[j].data, name_bytes(a->data[j]), "delete_embed");
                // The last entry fills the gap, so order is not kept: removing A from A, B, C
                // leaves C, B. Stopping after one match is enough because merge_embed never adds a
                // name twice.
                a->data[j] = a->data[--a->size];
                break;
            }
        }
    }
}

// Adds the names not yet in the list, in a new array sized for the case where none repeat. Merging
// B, C, C into A, B allocates five places and ends with a size of 3. The old list stays intact
// until nothing more can fail.
int merge_embed(psdf_name_array* a, const kq_param_string_array* names, kq_memory_t* mem) {
    const std::uint32_t total = a->size + names->size;
    if (total == 0) return 0;
    auto* rdata = static_cast<kq_param_string*>(kq_alloc_byte_array(
        mem, total, sizeof(kq_param_string), "psdf_put_embed_param(update)"));
    if (!rdata) return kq_note_error(kq_error_vmerror);
    std::uint32_t count = a->size;
    // Only the entries are copied, so the name bytes are shared by both arrays for now. They pass
    // to the new one when the old array is freed below without its names.
    for (std::uint32_t i = 0; i < count; ++i) rdata[i] = a->data[i];
    for (std::uint32_t i = 0; i < names->size; ++i) {
        const kq_param_string* pn = &names->data[i];
        bool found = false;
        // The search covers names added in this call too, since count grows, so repeats within the
        // input are dropped as well.
        for (std::uint32_t j = 0; j < count && !found; ++j) found = param_string_eq(&rdata[j], pn) != 0;
        if (found) continue;
        std::uint8_t* data = kq_alloc_string(mem, name_bytes(*pn), "add_embed");
        if (!data) {
            // Starts at the old size: the earlier entries still belong to the caller's list, and
            // only the names added here may be freed.
            for (std::uint32_t j = a->size; j < count; ++j) {
                kq_free_const_string(mem, rdata[j].data, name_bytes(rdata[j]), "add_embed");
            }
            kq_free_object(mem, rdata, "psdf_put_embed_param(update)");
            return kq_note_error(kq_error_vmerror);
        }
        if (pn->size) std::memcpy(data, pn->data, pn->size);
        rdata[count++] = kq_param_string{data, pn->size, 0};
    }
    if (a->data) kq_free_object(mem, a->data, "psdf_put_embed_param(free)");
    a->data = rdata;
    a->size = count;
    a->persistent = 0;
    return 0;
}

// A private copy of a name list, so that the device's list stays untouched
// until the put succeeds.
int copy_name_array(psdf_name_array* out, const psdf_name_array* in, kq_memory_t* mem) {
    *out = psdf_name_array{};
    // Merging into an empty list allocates fresh bytes for each name, which makes this a deep
    // copy. The view itself owns nothing.
    kq_param_string_array all{in->data, in->size, 0};
    return merge_embed(out, &all, mem);
}

// Three keys act on one list in a fixed order: the dotted key replaces it, the ~ key removes
// names, and the plain key adds them. Starting from A, B, removing A and adding C gives B, C. A
// name both removed and added in the same put therefore ends up in the list.
int psdf_put_embed_param(kq_param_list* plist, const char* notkey, const char* allkey,
                         psdf_name_array* psa, kq_memory_t* mem, int ecode) {
    const char* key = notkey + 1;
    kq_param_string_array sa{};
    int code = param_read_name_array(plist, allkey, &sa);
    if (code < 0) {
        param_signal_error(plist, allkey, code);
        return code;
    }
    if (code == 0) {
        // The comparison depends on order, so the same names in another order cause a rebuild.
        // That is only extra work, not an error.
        bool equal = sa.size == psa->size;
        for (std::uint32_t i = 0; equal && i < sa.size; ++i) {
            equal = param_string_eq(&sa.data[i], &psa->data[i]) != 0;
        }
        if (!equal) {
            // The size drops before each free, so the list never counts a freed name. The array
            // itself is kept: merge_embed frees it when it installs the new one, and with an empty
            // replacement it remains, with size 0, until the list is freed.
            while (psa->size) {
                --psa->size;
                kq_free_const_string(mem, psa->data[psa->size].data,
                                     name_bytes(psa->data[psa->size]), "delete_embed");
            }
            if ((code = merge_embed(psa, &sa, mem)) < 0) return code;
        }
    }
    code = param_read_name_array(plist, notkey, &sa);
    if (code < 0) {
        param_signal_error(plist, notkey, code);
        return code;
    }
    if (code == 0) delete_embed(psa, &sa, mem);
    code = param_read_name_array(plist, key, &sa);
    if (code < 0) {
        param_signal_error(plist, key, code);
        return code;
    }
    if (code == 0 && (code = merge_embed(psa, &sa, mem)) < 0) return code;
    return ecode;
}

}  // namespace

int kdev_psdf_put_params(kx_device* dev, kq_param_list* plist) {
    kx_device_psdf* pdev = static_cast<kx_device_psdf*>(dev);
    kq_memory_t* mem = psdf_string_memory(pdev);
    // Copies the pointers, not what they point to. From here a member that differs from the
    // device's was allocated by this put, and this is what free_unshared relies on.
    distiller_params params = pdev->params;
    int ecode = 0;
    bool lock = params.LockDistillerParams != 0;
    int code = param_put_bool(plist, "LockDistillerParams", &lock, 0);
    if (code < 0) return code;
    params.LockDistillerParams = lock ? 1 : 0;
    // Only a device that was locked and stays locked ignores the distiller keys, while the base
    // class still sees its own. A put that unlocks the device applies its other keys at once, and
    // one that sets the lock still applies its keys too.
    if (pdev->params.LockDistillerParams && params.LockDistillerParams) {
        return kdev_vector_put_params(dev, plist);
    }
    // The font lists are edited in place: work on private copies.
    params.AlwaysEmbed = psdf_name_array{};
    params.NeverEmbed = psdf_name_array{};
    // Must come before the first font key is read, because delete_embed and the replacement step
    // free names in place and would otherwise free the device's.
    if ((code = copy_name_array(&params.AlwaysEmbed, &pdev->params.AlwaysEmbed, mem)) < 0 ||
        (code = copy_name_array(&params.NeverEmbed, &pdev->params.NeverEmbed, mem)) < 0) {
        free_unshared(mem, &params, &pdev->params);
        return code;
    }

    code = kq_param_read_items(plist, &params, psdf_param_items);
    // From here on errors are gathered in ecode instead of returning, so the later keys are still
    // checked and the cleanup happens in one place.
    if (code < 0) ecode = code;
    ecode = psdf_put_enum(plist, "AutoRotatePages", &params.AutoRotatePages, AutoRotatePages_names, ecode);
    ecode = psdf_put_enum(plist, "Binding", &params.Binding, Binding_names, ecode);
    ecode = psdf_put_enum(plist, "DefaultRenderingIntent", &params.DefaultRenderingIntent,
                          DefaultRenderingIntent_names, ecode);
    ecode = psdf_put_enum(plist, "TransferFunctionInfo", &params.TransferFunctionInfo,
                          TransferFunctionInfo_names, ecode);
    ecode = psdf_put_enum(plist, "UCRandBGInfo", &params.UCRandBGInfo, UCRandBGInfo_names, ecode);
    // Goes through a local bool because the block keeps this flag as 0 or 1. An absent key writes
    // the old value back.
    bool flate = params.UseFlateCompression != 0;
    ecode = param_put_bool(plist, "UseFlateCompression", &flate, ecode);
    params.UseFlateCompression = flate ? 1 : 0;
    ecode = psdf_put_image_params(pdev, plist, color_names_of(pdev), &params.ColorImage, mem, ecode);
    ecode = psdf_put_enum(plist, "ColorConversionStrategy", &params.ColorConversionStrategy,
                          ColorConversionStrategy_names, ecode);
    // Each call passes ecode through, so a failure on one profile is still negative after the next
    // one succeeds.
    ecode = psdf_read_string_param(plist, "CalCMYKProfile", &params.CalCMYKProfile, mem, ecode);
    ecode = psdf_read_string_param(plist, "CalGrayProfile", &params.CalGrayProfile, mem, ecode);
    ecode = psdf_read_string_param(plist, "CalRGBProfile", &params.CalRGBProfile, mem, ecode);
    ecode = psdf_read_string_param(plist, "sRGBProfile", &params.sRGBProfile, mem, ecode);
    ecode = psdf_put_image_params(pdev, plist, gray_names_of(pdev), &params.GrayImage, mem, ecode);
    ecode = psdf_put_image_params(pdev, plist, &Mono_names, &params.MonoImage, mem, ecode);
    ecode = psdf_put_embed_param(plist, "~AlwaysEmbed", ".AlwaysEmbed", &params.AlwaysEmbed, mem, ecode);
    ecode = psdf_put_embed_param(plist, "~NeverEmbed", ".NeverEmbed", &params.NeverEmbed, mem, ecode);
    ecode = psdf_put_enum(plist, "CannotEmbedFontPolicy", &params.CannotEmbedFontPolicy,
                          CannotEmbedFontPolicy_names, ecode);
    // The base class comes last because it changes the device itself: it is called only once the
    // distiller keys have passed, and no step after it can fail.
    if (ecode >= 0) ecode = kdev_vector_put_params(dev, plist);
    if (ecode < 0) {
        // Drops only what this put allocated. The device's block has not been written, so its
        // pointers remain valid.
        free_unshared(mem, &params, &pdev->params);
        return ecode;
    }
    // The arguments are the other way round from the failure path: now the device's replaced items
    // go. This has to happen before the assignment, which overwrites the last pointers to them.
    free_unshared(mem, &pdev->params, &params);
    // Hands the new allocations over to the device; the local block must not be freed after this.
    pdev->params = params;
    return 0;
}

}  // namespace corvane
