// ICC profiles and the ICC manager.
//
// Every colour conversion runs between two ICC profiles: the profile of the
// colour space a colour was set in and the output profile of the device.
// This file holds the profile record (`kqicc_profile`), the manager of an
// imager state's default profiles (`kqicc_manager`), the search for profile
// files, a device's output profile, the soft-mask profiles, the 64-bit
// profile hash that keys links, and the 216-byte header a profile travels
// with.  The link cache (icc_link_cache.h) and the profile cache records are
// declared here too, since the imager state creates all three.
//
// The profiles the program ships live in the read-only file system under
// "%rom%iccprofiles/" (generated at build time by tools/icc_profile_gen).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "base/memory/memory.h"

namespace corvane {

struct kx_device;
struct kq_state;
struct kq_imager_state;
struct kq_color_space;
struct kx_monitor;
struct kx_semaphore;
struct stream;

// Channels that carry a range or an order slot (the ICC limit).
inline constexpr int KQICC_MAX_CHAN = 15;

// Data-space codes, from the profile's colour-space signature.
enum kqicc_data_space : int {
    kqicc_space_gray = 0,
    kqicc_space_rgb = 1,
    kqicc_space_cmyk = 2,
    kqicc_space_devicen = 3,     // any other signature
    kqicc_space_xyz = 4,
    kqicc_space_lab = 5,
    kqicc_space_named = 6,       // named-colour data, not an ICC profile
};

// What a profile stands for.
enum kqicc_match_code : int {
    kqicc_match_none = 0,
    kqicc_match_default_gray = 1,
    kqicc_match_default_rgb = 2,
    kqicc_match_default_cmyk = 3,
    kqicc_match_spare_4 = 4,
    kqicc_match_named_color = 5,
    kqicc_match_spare_6 = 6,
    kqicc_match_lab = 7,
    kqicc_match_devicen = 8,
    kqicc_match_gray_hash = 9,
    kqicc_match_rgb_hash = 10,
    kqicc_match_cmyk_hash = 11,
    kqicc_match_lab_hash = 12,
    kqicc_match_cal_gray = 13,
    kqicc_match_cal_rgb = 14,
    kqicc_match_cie_a = 15,
    kqicc_match_cie_abc = 16,
    kqicc_match_cie_def = 17,
    kqicc_match_cie_defg = 18,
};

struct kqicc_range {
    float rmin;
    float rmax;
};

// One colorant name of a DeviceN profile.
struct kqicc_colorname {
    char* name;              // owned, not terminated
    int length;
    kqicc_colorname* next;
};
struct kqicc_colorname_list {
    int count;
    kqicc_colorname* head;
};

// An ICC profile, counted; always in the non-GC memory of the memory it was
// made for.  The first 216 bytes are the band-list header
// (`kqicc_serialized_profile`).
struct kqicc_profile {
    std::uint8_t channels_in;
    std::uint8_t channels_out;
    int lab_flag;
    int match_code;                   // kqicc_match_code
    int data_space;                   // kqicc_data_space
    kqicc_range ranges[KQICC_MAX_CHAN];
    std::uint64_t hash;
    int hash_valid;
    int colorant_order[KQICC_MAX_CHAN];
    int reorder_needed;
    int data_size;
    std::uint8_t* data;               // the ICC data, owned
    kx_device* band_device;           // band-list source of the data, or none
    kqicc_colorname_list* colorant_names;   // DeviceN profiles only
    void* cmm_handle;                 // the module's open profile, opened lazily
    rc_header rc;
    int name_len;
    char* name;                       // exactly name_len bytes, owned
    kq_memory_t* memory;
    int own_state;                    // kqicc_is_own_profile's answer: 0 not yet known, 1 own, -1 not
};
static_assert(std::is_trivially_copyable_v<kqicc_profile>);
extern const kq_struct_type_t st_icc_profile;   // "kqicc_profile"

// The 216-byte header in front of a profile's data in the band list, in the
// machine's byte order: the first 216 bytes of the profile record.
struct kqicc_serialized_profile {
    std::uint8_t channels_in;
    std::uint8_t channels_out;
    int lab_flag;
    int match_code;
    int data_space;
    kqicc_range ranges[KQICC_MAX_CHAN];
    std::uint64_t hash;
    int hash_valid;
    int colorant_order[KQICC_MAX_CHAN];
    int reorder_needed;
    int data_size;
};
static_assert(sizeof(kqicc_serialized_profile) == 216);
static_assert(offsetof(kqicc_profile, data_size) == offsetof(kqicc_serialized_profile, data_size));
static_assert(offsetof(kqicc_profile, hash) == 136 && offsetof(kqicc_profile, colorant_order) == 148);

struct kqicc_devicen_entry {
    kqicc_profile* iccprofile;   // counted, or none when its load failed
    kqicc_devicen_entry* next;
};
struct kqicc_devicen {
    kqicc_devicen_entry* head;
    kqicc_devicen_entry* final;
    int count;
};

struct kqicc_smask_set {
    kqicc_profile* smask_gray;
    kqicc_profile* smask_rgb;
    kqicc_profile* smask_cmyk;
    kq_memory_t* memory;
};

// The default profiles of an imager state, counted and shared by its copies.
// Every profile slot holds one counted reference; a slot once filled stays.
struct kqicc_manager {
    kqicc_profile* named_color_profile;   // 5
    kqicc_profile* gray_default;          // 1
    kqicc_profile* rgb_default;           // 2
    kqicc_profile* cmyk_default;          // 3
    kqicc_profile* spare_profile_4;       // 4
    kqicc_profile* spare_profile_6;       // 6
    kqicc_profile* lab_default;           // 7
    kqicc_devicen* devicen_profiles;
    kqicc_smask_set* softmask_set;
    char* profile_dir;                    // optional prefix of profile names, owned
    int profile_dir_len;
    kq_memory_t* memory;                  // stable memory
    rc_header rc;
};
static_assert(std::is_trivially_copyable_v<kqicc_manager>);
extern const kq_struct_type_t st_icc_manager;   // "kqicc_manager"

// The rendering parameters of a link request; all three key the link.
struct kqicc_rendering_param {
    int rendering_intent;
    int object_class;   // 4 images and groups, 8 single colours and shadings
    int mask_end;       // 1 for the conversion ending a soft mask
};

struct kqiccmanage_link;
// The device colours of one link key at the corners of its source space
// (icc_link_cache.h): corner c has input i at 65535 when bit i of c is set.
struct kqicc_corner_table {
    std::uint64_t src_hash, dst_hash, rend_hash;
    int valid;
    std::uint16_t out[16][KQICC_MAX_CHAN];
};
// The link cache: at most 50 shared links (icc_link_cache.h).
struct kqiccmanage_linkcache {
    kqiccmanage_link* head;
    int num_links;
    rc_header rc;
    kq_memory_t* memory;   // stable memory
    kx_monitor* lock;
    kx_semaphore* full_wait;
    int full_waiters;
    kqicc_corner_table corners[4];   // under the lock; replaced in turn
    int next_corner;
};
static_assert(std::is_trivially_copyable_v<kqiccmanage_linkcache>);
extern const kq_struct_type_t st_icc_linkcache;   // "kqiccmanage_linkcache"

// Colour spaces made for profiles, most recently used first.
struct kqicc_profile_entry {
    kq_color_space* color_space;   // counted
    kqicc_profile_entry* next;
    std::uint64_t key;
};
struct kqicc_profile_cache {
    kqicc_profile_entry* head;
    int num_entries;
    rc_header rc;
    kq_memory_t* memory;
};
static_assert(std::is_trivially_copyable_v<kqicc_profile_cache>);
extern const kq_struct_type_t st_icc_profilecache;   // "kqicc_profile_cache"

inline constexpr int KQICC_CACHE_MAXLINKS = 50;
inline constexpr int KQICC_CACHE_MAXPROFILE = 50;

// ---- Creation and freeing ----------------------------------------------------

// Empty, counted (count 1) records; none when an allocation fails.
kqicc_manager* kqicc_manager_new(kq_memory_t* memory);
kqiccmanage_linkcache* kqicc_cache_new(kq_memory_t* memory);
kqicc_profile_cache* kqicc_profilecache_new(kq_memory_t* memory);

void rc_free_icc_profile(kq_memory_t* memory, void* object, const char* cname);
void rc_kqicc_manager_free(kq_memory_t* memory, void* object, const char* cname);

// ---- Profiles --------------------------------------------------------------------

// A new record in the non-GC memory with every header field zero and a copy
// of the first name_len bytes of name.  With a stream the whole stream
// becomes the data; a stream shorter than 128 bytes or a short read gives
// none.
kqicc_profile* kqicc_profile_new(stream* s, kq_memory_t* memory, const char* name, int name_len);
// Opens the handle from the data and fills hash, channel counts, data space
// and [0, 1] ranges; match_code becomes 0.  0, or -1 when the data cannot be
// opened.
int kqicc_init_profile_info(kqicc_profile* profile);
// The module's handle of the data; none when absent or below 128 bytes.
void* kqicc_get_profile_handle_buffer(const std::uint8_t* data, int size);
// Searches and loads a profile by name (no directory), with its information.
kqicc_profile* kqicc_get_profile_handle_file(const char* name, int name_len, kq_memory_t* memory);
// The hash: the exclusive or of the two little-endian 64-bit halves of the
// MD5 digest of the data.
void kqicc_get_icc_buff_hash(const std::uint8_t* data, std::uint64_t* hash, unsigned size);
// Opens a profile file: in the manager's directory, then (for names that are
// not the program's own profiles) as given, then under "%rom%iccprofiles/".
stream* kqicc_open_search(const char* name, int name_len, kq_memory_t* memory, kqicc_manager* manager);
// The profile's hash, computed and kept on first use (safe to call from
// several threads at once).
std::uint64_t kqicc_profile_hash(kqicc_profile* profile);
// Whether the profile is one of the program's own: it bears the name of one
// and holds exactly that profile's bytes.  Found out once per profile.
bool kqicc_is_own_profile(kqicc_profile* profile);
// The profile's module handle, opened from its data on first use; when two
// threads open it at once one handle stays and the other is closed.  None
// without data or when the module refuses it.
void* kqicc_profile_cmm_handle(kqicc_profile* profile);
// Adds delta to a present profile's count and frees it at zero.
void kqicc_profile_reference(kqicc_profile* profile, int delta);
int kqicc_getsrc_channel_count(kqicc_profile* profile);
// The first four bytes of ICC data as a big-endian size.
unsigned kqicc_getprofilesize(const std::uint8_t* data);
// Colour-space type index a profile stands for (0 DeviceGray, 1 DeviceRGB,
// 2 DeviceCMYK, 5-8 CIE-based, 12 ICC).
int kqicc_get_default_type(const kqicc_profile* profile);

// ---- The manager --------------------------------------------------------------------

// Loads the four default profiles into the state's manager; 0 or the first
// negative result.
int kqicc_init_iccmanager(kq_state* pgs);
// Loads one default profile (type kqicc_match_default_gray, _rgb, _cmyk or
// kqicc_match_lab) into a manager; 0 or a negative code.
int kqicc_manager_load_default(kqicc_manager* manager, int type);
// Fills the slot of `type` (1-8) from the named file; see the .cpp.
int kqicc_set_profile(kqicc_manager* manager, const char* name, int name_len, int type);
int kqicc_set_icc_directory(kq_state* pgs, const char* directory, int length);
int kqicc_initialize_iccsmask(kqicc_manager* manager);
kqicc_smask_set* kqicc_new_iccsmask(kq_memory_t* memory);
// Gives the device its output profile; 0 or a negative code.
int kqicc_init_device_profile(kq_state* pgs, kx_device* dev);
int kqicc_set_device_profile(kqicc_manager* manager, kx_device* dev, kq_memory_t* memory);
// Gives a device without an output profile the one its name (or, without a
// name, its component count) asks for; 0 or a negative code.
int kqicc_ensure_device_profile(kqicc_manager* manager, kx_device* dev);
// Marks a profile whose hash equals a default's with match codes 9-12.
void kqicc_init_hash_cs(kqicc_profile* profile, const kq_imager_state* pis);

// The profile a colour space converts with: its own, else the manager's
// default for a device space (not counted, not attached); none otherwise.
kqicc_profile* kqicc_get_kqcs_profile(kq_color_space* pcs, kqicc_manager* manager);
// Replaces the space's profile (the old one released by its count, the new
// one stored without a new reference); -1 without a space.
int kqicc_set_kqcs_profile(kq_color_space* pcs, kqicc_profile* profile, kq_memory_t* memory);

// ---- Band-list form -----------------------------------------------------------------

void kqicc_profile_serialize(kqicc_serialized_profile* header, const kqicc_profile* profile);
// A record (no data) built from a header read back from the band list.
kqicc_profile* kqicc_profile_from_serial(const kqicc_serialized_profile* header, kq_memory_t* memory);
// The band list's side (base/clist/clist_device.cpp).
struct clist_icctable;
// The position of the serialised profile with that hash in a band list's ICC
// table, with its size (header included) in size_out; -1 (size 0) when absent.
std::int64_t kqicc_search_icc_table(clist_icctable* table, std::uint64_t hash, std::int64_t* size_out);
// A profile record (no data) made from the header the band list holds for
// that hash, remembering the band device; none when absent.
kqicc_profile* kqicc_read_serial_icc(kx_device* band_device, std::uint64_t hash);
// Fetches a band-list profile's data from its band device and opens it; none
// without a band device or when the data is missing or refused.
void* kqicc_get_profile_handle_clist(kqicc_profile* profile, kq_memory_t* memory);

// ---- Profile cache ------------------------------------------------------------------

kq_color_space* kqicc_find_cs(std::uint64_t key, kq_imager_state* pis);
void kqicc_add_cs(kq_imager_state* pis, kq_color_space* pcs, std::uint64_t key);

}  // namespace corvane
