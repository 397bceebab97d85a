// ICC profiles and the ICC manager: loading, searching, default and device
// profiles, soft-mask profiles, hashing and the band-list header.
#include "base/color/icc_manager.h"

#include <cstring>

#include "base/color/cmm_lcms.h"
#include "base/color/icc_link_cache.h"
#include "base/color/icc_manager_cspace.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/platform/kp_file_name.h"
#include "base/state/gstate.h"
#include "base/stream/file_stream.h"
#include "base/stream/filter_md5.h"

namespace corvane {

// Turns profile names into counted profile records and hands them to the manager's slots, to
// devices, soft masks and colour spaces. A name goes through kqicc_open_search to a stream,
// kqicc_profile_new reads the bytes, and profile_handle opens them in the colour module; the hash,
// channel counts and data space follow. The manager's defaults must be loaded before
// kqicc_init_hash_cs and kqicc_get_kqcs_profile can answer from them. Handles, hashes and the
// own-profile answer are worked out on first use and published atomically, since several threads
// may ask at once; slots and the colour space cache are changed here without a lock.
const kq_struct_type_t st_icc_profile = kq_make_struct_type<kqicc_profile>("kqicc_profile");
const kq_struct_type_t st_icc_manager = kq_make_struct_type<kqicc_manager>("kqicc_manager");
const kq_struct_type_t st_icc_profilecache = kq_make_struct_type<kqicc_profile_cache>("kqicc_profile_cache");
static const kq_struct_type_t st_icc_devicen = kq_make_struct_type<kqicc_devicen>("kqicc_devicen");
static const kq_struct_type_t st_icc_devicen_entry =
    kq_make_struct_type<kqicc_devicen_entry>("kqicc_devicen_entry");
static const kq_struct_type_t st_icc_colorname = kq_make_struct_type<kqicc_colorname>("kqicc_colorname");
static const kq_struct_type_t st_icc_colorname_list =
    kq_make_struct_type<kqicc_colorname_list>("kqicc_colorname_list");
static const kq_struct_type_t st_icc_smask_set = kq_make_struct_type<kqicc_smask_set>("kqicc_smask_set");
static const kq_struct_type_t st_icc_profile_entry =
    kq_make_struct_type<kqicc_profile_entry>("kqicc_profile_entry");

namespace {

constexpr const char* trace_file = "base/kqicc_manage";

// Reports an error and yields the value that callers return as their own result. It is a macro so
// that __func__ and __LINE__ name the place of the error.
#define ICC_TRACE(code, ...) kq_throw_imp(__func__, trace_file, __LINE__, 1, (code), __VA_ARGS__)

// `type` picks the manager slot in kqicc_set_profile, and for the first three rows also the data
// space the file must have.
struct default_profile_param {
    const char* path;
    int type;
};
// The default profiles, in loading order.
constexpr default_profile_param default_profile_params[] = {
    {"default_gray.icc", kqicc_match_default_gray},
    {"default_rgb.icc", kqicc_match_default_rgb},
    {"default_cmyk.icc", kqicc_match_default_cmyk},
    {"lab.icc", kqicc_match_lab},
};

// An array, not a pointer, so that sizeof gives its length. That counts the terminator, hence the
// "sizeof rom_prefix - 1" (17 of 18 bytes) wherever a name is joined to it.
constexpr const char rom_prefix[] = "%rom%iccprofiles/";

// The profiles the program carries.  Such a name is never opened relative to
// the working directory: a file planted there must not replace them.
constexpr const char* own_profile_names[] = {
    "default_gray.icc", "default_rgb.icc", "default_cmyk.icc", "lab.icc", "ps_gray.icc",
    "ps_rgb.icc",       "ps_cmyk.icc",     "sgray.icc",        "srgb.icc",
};

// Compares whole names, so a name that already has a directory in front, such as "icc/lab.icc",
// does not match. The name need not be terminated.
bool is_own_profile_name(const char* name, size_t len) {
    for (const char* own : own_profile_names)
        if (std::strlen(own) == len && std::memcmp(own, name, len) == 0) return true;
    return false;
}

// Length of a name given with a length that may count its terminator.
size_t text_length(const char* name, int name_len) {
    // The default table passes "lab.icc" with length 8, the soft-mask loader would pass the same
    // name with 7; both must come out as 7 for the comparison with the own names to work. An
    // absent or empty name gives 0.
    if (!name || name_len <= 0) return 0;
    const void* nul = std::memchr(name, 0, size_t(name_len));
    return nul ? size_t(static_cast<const char*>(nul) - name) : size_t(name_len);
}

// Opens "prefix + name" for reading through the I/O devices.
stream* open_joined(const char* prefix, size_t prefix_len, const char* name, size_t name_len,
                    kq_memory_t* memory) {
    // Summed in size_t and checked with the terminator included, because the allocation size is
    // narrowed to 32 bits below.
    const size_t total = prefix_len + name_len;
    if (total + 1 > UINT32_MAX) return nullptr;
    kq_memory_t* mem = memory->non_gc_memory;
    auto* buf = static_cast<char*>(kq_alloc_bytes(mem, uint32_t(total + 1), "kqicc_open_search"));
    if (!buf) return nullptr;
    if (prefix_len) std::memcpy(buf, prefix, prefix_len);
    std::memcpy(buf + prefix_len, name, name_len);
    buf[total] = 0;
    stream* s = sfopen(buf, "rb", memory);
    kq_free_object(mem, buf, "kqicc_open_search");
    return s;
}

// `mem` must be the profile's own memory, from which read_colorant_names took the list, the nodes
// and the texts. The next node is read before the current one is freed.
void free_colorant_names(kqicc_colorname_list* list, kq_memory_t* mem) {
    if (!list) return;
    for (kqicc_colorname* n = list->head; n;) {
        kqicc_colorname* next = n->next;
        if (n->name) kq_free_object(mem, n->name, "rc_free_icc_profile");
        kq_free_object(mem, n, "rc_free_icc_profile");
        n = next;
    }
    kq_free_object(mem, list, "rc_free_icc_profile");
}

// The profile's handle, opened from its data on first use.  When two threads
// open it at once the first one published stays and the other is closed.
void* profile_handle(kqicc_profile* p) {
    // Acquire pairs with the exchange below: a thread that sees the pointer also sees everything
    // written while the handle was opened.
    void* h = __atomic_load_n(&p->cmm_handle, __ATOMIC_ACQUIRE);
    if (h) return h;
    // A profile read back from a band list fetches its data from there.
    void* made = p->data || !p->band_device ? kqicc_get_profile_handle_buffer(p->data, p->data_size)
                                            : kqicc_get_profile_handle_clist(p, p->memory);
    // A failed opening is not remembered, so the next call tries again.
    if (!made) return nullptr;
    void* expected = nullptr;
    // When another thread was first, the exchange stores that thread's handle in `expected`, which
    // is then the one to return. The losing handle was never visible to anyone else and can be
    // closed.
    if (__atomic_compare_exchange_n(&p->cmm_handle, &expected, made, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return made;
    kqcms_release_profile(made);
    return expected;
}

void set_unit_ranges(kqicc_profile* p) {
    // Loops over channels_in, so read_profile_description has to run first; channels past
    // KQICC_MAX_CHAN have no range.
    for (int i = 0; i < p->channels_in && i < KQICC_MAX_CHAN; ++i) p->ranges[i] = {0.0f, 1.0f};
}

// Channel counts and data space from the open handle.
void read_profile_description(kqicc_profile* p, void* handle) {
    p->channels_in = static_cast<std::uint8_t>(kqcms_get_input_channel_count(handle));
    p->channels_out = static_cast<std::uint8_t>(kqcms_get_output_channel_count(handle));
    p->data_space = kqcms_get_profile_data_space(handle);
}

// Releases a slot's profile and empties the slot.
void release_slot(kqicc_profile*& slot, const char* cname) {
    rc_decrement(slot, cname);
    slot = nullptr;
}

}  // namespace

// ---- Hash --------------------------------------------------------------------------

void kqicc_get_icc_buff_hash(const std::uint8_t* data, std::uint64_t* hash, unsigned size) {
    // Folds the 16-byte digest to 64 bits: bytes 0-7 and bytes 8-15 are each read with the lowest
    // index as the least significant byte, then combined by exclusive or. A digest with byte 0
    // equal to 1, byte 8 equal to 2 and zeros elsewhere gives 1 ^ 2 = 3.
    kq_md5_state md5;
    std::uint8_t digest[16];
    kq_md5_init(&md5);
    kq_md5_append(&md5, data, size);
    kq_md5_finish(&md5, digest);
    std::uint64_t lo = 0, hi = 0;
    for (int i = 7; i >= 0; --i) {
        lo = (lo << 8) | digest[i];
        hi = (hi << 8) | digest[i + 8];
    }
    *hash = lo ^ hi;
}

// The value is stored before the flag, and the flag with release order, so a reader that finds the
// flag set also finds the value. Nothing resets the flag while the record lives, so the data must
// not change once the hash has been taken.
std::uint64_t kqicc_profile_hash(kqicc_profile* p) {
    if (__atomic_load_n(&p->hash_valid, __ATOMIC_ACQUIRE)) return __atomic_load_n(&p->hash, __ATOMIC_RELAXED);
    std::uint64_t h = 0;
    // Without data the hash of zero bytes results, the same for each such record. A record
    // restored from a band list avoids this when its header brought a valid hash along.
    kqicc_get_icc_buff_hash(p->data, &h, p->data ? unsigned(p->data_size) : 0);
    // Threads computing it at once store the same value.
    __atomic_store_n(&p->hash, h, __ATOMIC_RELAXED);
    __atomic_store_n(&p->hash_valid, 1, __ATOMIC_RELEASE);
    return h;
}

void* kqicc_profile_cmm_handle(kqicc_profile* p) { return profile_handle(p); }

// Tells whether the record holds the program's own profile, by name and by content: a file of the
// same name found in the profile directory has the right name but fails the byte comparison.
// own_state keeps the answer: 0 not yet known, 1 own, -1 not.
bool kqicc_is_own_profile(kqicc_profile* p) {
    if (!p) return false;
    const int known = __atomic_load_n(&p->own_state, __ATOMIC_ACQUIRE);
    if (known) return known > 0;
    bool own = false;
    const size_t len = text_length(p->name, p->name_len);
    if (p->data && p->data_size > 0 && is_own_profile_name(p->name, len)) {
        // The program's profile of that name, read back whole (one byte more
        // than the record's data, to see that it is not longer).
        stream* s = open_joined(rom_prefix, sizeof rom_prefix - 1, p->name, len, p->memory);
        auto* buf = s ? static_cast<std::uint8_t*>(kq_alloc_bytes(p->memory, uint32_t(p->data_size) + 1,
                                                                  "kqicc_is_own_profile"))
                      : nullptr;
        if (buf) {
            // Asking for data_size + 1 bytes makes a longer file show itself: for a record of 500
            // bytes a 600-byte file returns 501, which is not 500. The comparison of contents runs
            // only when the counts agree, so it stays within both buffers.
            const size_t got = sfread(buf, 1, size_t(p->data_size) + 1, s);
            own = got == size_t(p->data_size) && std::memcmp(buf, p->data, got) == 0;
            kq_free_object(p->memory, buf, "kqicc_is_own_profile");
        }
        if (s) sfclose(s);
    }
    // Threads finding it out at once store the same answer.
    __atomic_store_n(&p->own_state, own ? 1 : -1, __ATOMIC_RELEASE);
    return own;
}

// ---- Profile records --------------------------------------------------------------------

kqicc_profile* kqicc_profile_new(stream* s, kq_memory_t* memory, const char* name, int name_len) {
    // Builds a record with one reference, which belongs to the caller. The stream stays the
    // caller's to close, and without one the record is returned with no data. Fields not set here
    // must start out clear, because rc_free_icc_profile tests them, also for a half-built record.
    kq_memory_t* mem = memory->non_gc_memory;
    auto* p = kq_alloc_struct_object<kqicc_profile>(mem, &st_icc_profile, "kqicc_profile_new");
    if (!p) return nullptr;
    p->memory = mem;
    rc_init_free(p, mem, 1, rc_free_icc_profile);
    if (name && name_len > 0) {
        p->name = static_cast<char*>(kq_alloc_bytes(mem, uint32_t(name_len), "kqicc_profile_new"));
        if (!p->name) {
            // The record is freed directly here since nothing hangs on it yet; the later failures
            // go through rc_decrement, which also frees the name and data.
            kq_free_object(mem, p, "kqicc_profile_new");
            return nullptr;
        }
        std::memcpy(p->name, name, size_t(name_len));
        p->name_len = name_len;
    }
    if (s) {
        srewind(s);
        // The size is found by seeking to the end. A stream that cannot seek leaves -1, which the
        // range check turns away.
        int64_t size = -1;
        if (sfseek(s, 0, 2) == 0) size = sftell(s);
        srewind(s);
        // Shorter than a header is no profile; the size must fit data_size.
        if (size < 128 || size > INT32_MAX - 1) {
            rc_decrement(p, "kqicc_profile_new");
            return nullptr;
        }
        p->data = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, uint32_t(size), "kqicc_profile_new"));
        // A short read counts as failure, so a record never leaves here with partly filled data.
        if (!p->data || sfread(p->data, 1, size_t(size), s) != size_t(size)) {
            rc_decrement(p, "kqicc_profile_new");
            return nullptr;
        }
        p->data_size = int(size);
    }
    return p;
}

// Frees with the memory kept in the record, not the one passed in, and reads it before the record
// goes. It returns without freeing while more than one reference is counted.
void rc_free_icc_profile(kq_memory_t*, void* object, const char* cname) {
    auto* p = static_cast<kqicc_profile*>(object);
    if (rc_count(p) > 1) return;
    kq_memory_t* mem = p->memory;
    if (p->data) kq_free_object(mem, p->data, cname);
    p->data = nullptr;
    // data_space decides which routine frees cmm_handle, so it must still be what it was when the
    // slot was filled.
    if (p->cmm_handle) {
        // Named-colour data keeps its parsed table where a handle would be.
        if (p->data_space == kqicc_space_named)
            kqicc_named_table_free(p->cmm_handle, mem);
        else
            kqcms_release_profile(p->cmm_handle);
        p->cmm_handle = nullptr;
    }
    if (p->name) kq_free_object(mem, p->name, cname);
    p->name = nullptr;
    p->name_len = 0;
    p->hash_valid = 0;
    free_colorant_names(p->colorant_names, mem);
    p->colorant_names = nullptr;
    kq_free_object(mem, p, cname);
}

void* kqicc_get_profile_handle_buffer(const std::uint8_t* data, int size) {
    // Anything shorter than the 128-byte ICC header is refused before the module sees it.
    if (!data || size < 128) return nullptr;
    return kqcms_get_profile_handle_mem(data, std::uint32_t(size));
}

// Completes a record made by kqicc_profile_new. It resets match_code to none, so a caller that
// wants another code must set it afterwards, as kqicc_initialize_iccsmask does. On -1 the record
// is still the caller's to release.
int kqicc_init_profile_info(kqicc_profile* p) {
    void* h = profile_handle(p);
    if (!h) return -1;
    kqicc_profile_hash(p);
    read_profile_description(p, h);
    set_unit_ranges(p);
    p->match_code = kqicc_match_none;
    return 0;
}

// Tries three places in order: the manager's directory, the name as given, and the built-in
// profiles. With directory "icc/" the name "x.icc" is tried as "icc/x.icc", "x.icc" and
// "%rom%iccprofiles/x.icc"; "lab.icc" skips the middle step. The directory is joined as it stands,
// so it must end in its separator. The caller closes the stream.
stream* kqicc_open_search(const char* name, int name_len, kq_memory_t* memory, kqicc_manager* manager) {
    const size_t len = text_length(name, name_len);
    if (len == 0) return nullptr;
    stream* s = nullptr;
    if (manager && manager->profile_dir && manager->profile_dir_len > 0)
        s = open_joined(manager->profile_dir, text_length(manager->profile_dir, manager->profile_dir_len), name,
                        len, memory);
    if (!s && !is_own_profile_name(name, len)) s = open_joined("", 0, name, len, memory);
    if (!s) s = open_joined(rom_prefix, sizeof rom_prefix - 1, name, len, memory);
    if (!s) {
        // The name may lack a terminator, so the message uses a copy, cut at 260 characters.
        char shown[261];
        const size_t n = len < 260 ? len : 260;
        std::memcpy(shown, name, n);
        shown[n] = 0;
        kq_throw_imp(__func__, trace_file, __LINE__, 3, 0, "Could not find %s ", shown);
    }
    return s;
}

kqicc_profile* kqicc_get_profile_handle_file(const char* name, int name_len, kq_memory_t* memory) {
    // Without a manager there is no directory step: the file is looked for under its given name
    // and then among the built-in profiles.
    stream* s = kqicc_open_search(name, name_len, memory, nullptr);
    if (!s) return nullptr;
    kqicc_profile* p = kqicc_profile_new(s, memory, name, name_len);
    sfclose(s);
    if (!p) return nullptr;
    if (kqicc_init_profile_info(p) < 0) {
        rc_decrement(p, "kqicc_get_profile_handle_file");
        return nullptr;
    }
    return p;
}

void kqicc_profile_reference(kqicc_profile* profile, int delta) {
    if (profile) rc_adjust(profile, delta, "kqicc_profile_reference");
}

// Opens the handle if need be; 0 means the profile could not be opened.
int kqicc_getsrc_channel_count(kqicc_profile* profile) {
    void* h = profile_handle(profile);
    return h ? kqcms_get_input_channel_count(h) : 0;
}

unsigned kqicc_getprofilesize(const std::uint8_t* data) {
    // The first four bytes of an ICC profile hold its size, most significant byte first: 00 00 0C
    // 48 gives 3144. The caller must have at least four bytes.
    return (unsigned(data[0]) << 24) | (unsigned(data[1]) << 16) | (unsigned(data[2]) << 8) | data[3];
}

// Only the default and CIE codes have a number of their own. Everything else gives 12, including
// the codes kqicc_init_hash_cs assigns to a profile that merely equals a default.
int kqicc_get_default_type(const kqicc_profile* profile) {
    switch (profile->match_code) {
        case kqicc_match_default_gray: return 0;
        case kqicc_match_default_rgb: return 1;
        case kqicc_match_default_cmyk: return 2;
        case kqicc_match_cie_a: return 8;
        case kqicc_match_cie_abc: return 7;
        case kqicc_match_cie_def: return 6;
        case kqicc_match_cie_defg: return 5;
        default: return 12;
    }
}

// ---- The manager ----------------------------------------------------------------------

kqicc_manager* kqicc_manager_new(kq_memory_t* memory) {
    // The manager and its lists come from stable memory, and m->memory records it so that the free
    // routine returns them to the same place.
    kq_memory_t* stable = kq_memory_stable(memory);
    auto* m = kq_alloc_struct_object<kqicc_manager>(stable, &st_icc_manager, "kqicc_manager_new");
    if (!m) return nullptr;
    rc_init_free(m, stable, 1, rc_kqicc_manager_free);
    m->memory = stable;
    return m;
}

// Drops one reference per held profile, so a profile also used by a device or colour space
// outlives the manager. The manager goes last because its memory field is needed until then.
void rc_kqicc_manager_free(kq_memory_t*, void* object, const char* cname) {
    auto* m = static_cast<kqicc_manager*>(object);
    release_slot(m->cmyk_default, cname);
    release_slot(m->gray_default, cname);
    release_slot(m->rgb_default, cname);
    release_slot(m->named_color_profile, cname);
    release_slot(m->spare_profile_6, cname);
    release_slot(m->spare_profile_4, cname);
    release_slot(m->lab_default, cname);
    if (kqicc_devicen* list = m->devicen_profiles) {
        for (kqicc_devicen_entry* e = list->head; e;) {
            kqicc_devicen_entry* next = e->next;
            rc_decrement(e->iccprofile, cname);
            kq_free_object(m->memory, e, cname);
            e = next;
        }
        kq_free_object(m->memory, list, cname);
        m->devicen_profiles = nullptr;
    }
    if (kqicc_smask_set* set = m->softmask_set) {
        release_slot(set->smask_gray, cname);
        release_slot(set->smask_rgb, cname);
        release_slot(set->smask_cmyk, cname);
        // The set itself is freed with its manager here (it has no other owner).
        kq_free_object(set->memory, set, cname);
        m->softmask_set = nullptr;
    }
    // The directory was allocated from the non-collected memory in kqicc_set_icc_directory and has
    // to go back there, unlike the other parts.
    if (m->profile_dir) kq_free_object(m->memory->non_gc_memory, m->profile_dir, cname);
    kq_free_object(m->memory, m, cname);
}

// The slot of a type code 1-7.
static kqicc_profile** manager_slot(kqicc_manager* m, int type) {
    switch (type) {
        case kqicc_match_default_gray: return &m->gray_default;
        case kqicc_match_default_rgb: return &m->rgb_default;
        case kqicc_match_default_cmyk: return &m->cmyk_default;
        case kqicc_match_spare_4: return &m->spare_profile_4;
        case kqicc_match_named_color: return &m->named_color_profile;
        case kqicc_match_spare_6: return &m->spare_profile_6;
        case kqicc_match_lab: return &m->lab_default;
        default: return nullptr;
    }
}

// Reads the colorant names of a DeviceN profile in the module's order.
static int read_colorant_names(kqicc_profile* p, void* handle) {
    const int count = kqcms_get_numberclrtnames(handle);
    // A profile that names no colorants is no error; it just gets no list.
    if (count <= 0) return 0;
    kq_memory_t* mem = p->memory;
    auto* list = kq_alloc_struct_object<kqicc_colorname_list>(mem, &st_icc_colorname_list, "kqicc_set_profile");
    if (!list) return kq_error_vmerror;
    // `tail` points at the link to fill next, so names are appended and keep the module's order
    // without a special case for the first one.
    kqicc_colorname** tail = &list->head;
    for (int k = 0; k < count; ++k) {
        char buf[256];
        const int len = kqcms_get_clrtname(handle, k, buf, sizeof buf);
        if (len < 0) break;
        // The module may report a length beyond the buffer: for 300 only the 255 characters that
        // fit are kept.
        const int kept = len < int(sizeof buf) ? len : int(sizeof buf) - 1;
        auto* n = kq_alloc_struct_object<kqicc_colorname>(mem, &st_icc_colorname, "kqicc_set_profile");
        // At least one byte is asked for, so an empty name does not become a zero-size allocation.
        // The text has no terminator; `length` is its only bound.
        char* text = static_cast<char*>(kq_alloc_bytes(mem, uint32_t(kept ? kept : 1), "kqicc_set_profile"));
        // Either allocation may have failed alone, so each is freed on its own, then the names
        // read so far. The profile gets the list only when the loop is done, so it never points at
        // a freed one.
        if (!n || !text) {
            if (n) kq_free_object(mem, n, "kqicc_set_profile");
            if (text) kq_free_object(mem, text, "kqicc_set_profile");
            free_colorant_names(list, mem);
            return kq_error_vmerror;
        }
        std::memcpy(text, buf, size_t(kept));
        n->name = text;
        n->length = kept;
        *tail = n;
        tail = &n->next;
        ++list->count;
    }
    p->colorant_names = list;
    return 0;
}

// Reads a whole named-colour file, whatever its size, into a new record.
static kqicc_profile* load_named_data(stream* s, kq_memory_t* memory, const char* name, int name_len) {
    // Creates the record without a stream to get round the 128-byte minimum that kqicc_profile_new
    // puts on profile data; a small name table is valid here.
    kqicc_profile* p = kqicc_profile_new(nullptr, memory, name, name_len);
    if (!p) return nullptr;
    srewind(s);
    int64_t size = -1;
    if (sfseek(s, 0, 2) == 0) size = sftell(s);
    srewind(s);
    if (size <= 0 || size > INT32_MAX - 1) {
        rc_decrement(p, "kqicc_set_profile");
        return nullptr;
    }
    p->data = static_cast<std::uint8_t*>(kq_alloc_bytes(p->memory, uint32_t(size), "kqicc_set_profile"));
    if (!p->data || sfread(p->data, 1, size_t(size), s) != size_t(size)) {
        rc_decrement(p, "kqicc_set_profile");
        return nullptr;
    }
    p->data_size = int(size);
    // This marks the record's cmm_handle as a parsed table, which rc_free_icc_profile must free as
    // such and not as a module handle.
    p->data_space = kqicc_space_named;
    return p;
}

// Loads a named profile into the slot of `type`, or appends it to the DeviceN list. An unknown
// type, a filled slot and a DeviceN name already listed all give 0 without reading anything.
// Profiles failing any check are released before they reach the slot.
int kqicc_set_profile(kqicc_manager* manager, const char* name, int name_len, int type) {
    if (!manager || type <= 0 || type > kqicc_match_devicen) return 0;
    kqicc_profile** slot = nullptr;
    kqicc_devicen_entry* entry = nullptr;
    if (type == kqicc_match_devicen) {
        kqicc_devicen* list = manager->devicen_profiles;
        if (list) {
            for (kqicc_devicen_entry* e = list->head; e; e = e->next) {
                const kqicc_profile* q = e->iccprofile;
                // An entry is linked before its profile is loaded, so one without a profile can be
                // in the list. Names match by raw length, so "a.icc" given as 5 and as 6
                // characters are different.
                if (q && q->name_len == name_len && std::memcmp(q->name, name, size_t(name_len)) == 0) return 0;
            }
        } else {
            // The list itself is made with the first DeviceN request.
            list = kq_alloc_struct_object<kqicc_devicen>(manager->memory, &st_icc_devicen, "kqicc_set_profile");
            if (!list) return ICC_TRACE(-1, "insufficient memory to allocate device n profile");
            manager->devicen_profiles = list;
        }
        entry = kq_alloc_struct_object<kqicc_devicen_entry>(manager->memory, &st_icc_devicen_entry,
                                                            "kqicc_set_profile");
        if (!entry) return ICC_TRACE(-1, "insufficient memory to allocate device n profile");
        if (list->final)
            list->final->next = entry;
        else
            list->head = entry;
        list->final = entry;
        ++list->count;
        slot = &entry->iccprofile;
    } else {
        slot = manager_slot(manager, type);
        // The first profile set for a slot stays: defaults are read once.
        if (*slot) return 0;
    }

    stream* s = kqicc_open_search(name, name_len, manager->memory, manager);
    if (!s) return -1;
    // Taken now for the error messages below, which need terminated text.
    char shown[261];
    {
        const size_t n = text_length(name, name_len) < 260 ? text_length(name, name_len) : 260;
        std::memcpy(shown, name, n);
        shown[n] = 0;
    }
    kqicc_profile* p = kqicc_profile_new(s, manager->memory, name, name_len);
    // The failed attempt rewound the stream, and load_named_data rewinds it again, so the whole
    // file can be read a second time.
    if (!p && type == kqicc_match_named_color) {
        // Named-colour data is not an ICC profile: read it whole.  Data that
        // cannot be read is an error, and nothing is stored.
        p = load_named_data(s, manager->memory, name, name_len);
        sfclose(s);
        if (!p) return ICC_TRACE(-1, "problems with profile %s", shown);
        p->match_code = kqicc_match_named_color;
        *slot = p;
        return 0;
    }
    sfclose(s);
    if (!p) return ICC_TRACE(-1, "problems with profile %s", shown);

    void* h = profile_handle(p);
    if (!h) {
        // A profile the module cannot open stays out of the slot, so every
        // later request fails the same way instead of answering 0.
        rc_decrement(p, "kqicc_set_profile");
        return ICC_TRACE(-1, "allocation of profile %s handle failed", shown);
    }
    kqicc_profile_hash(p);
    p->match_code = type;
    read_profile_description(p, h);
    // Relies on the codes of the three defaults being one above the data space codes: the RGB
    // default must have data space type - 1, so a CMYK file under that name is refused. Other
    // types may have any space.
    if (type <= kqicc_match_default_cmyk && p->data_space != type - 1) {
        rc_decrement(p, "kqicc_set_profile");
        return ICC_TRACE(-1, "A default profile has an incorrect color space");
    }
    set_unit_ranges(p);
    if (type == kqicc_match_lab) p->lab_flag = 1;
    if (type == kqicc_match_devicen) {
        // The names come from the open handle, so this waits until profile_handle has succeeded.
        const int code = read_colorant_names(p, h);
        if (code < 0) {
            rc_decrement(p, "kqicc_set_profile");
            return code;
        }
    }
    *slot = p;
    return 0;
}

// Loads a single default, for a caller that needs one slot only. A type outside the table gives
// the range error, while a slot already filled counts as success.
int kqicc_manager_load_default(kqicc_manager* manager, int type) {
    if (!manager) return -1;
    for (const auto& row : default_profile_params) {
        if (row.type != type) continue;
        // The length counts the terminator, and the record keeps that length as its name_len;
        // text_length takes it off again for the search.
        const int code = kqicc_set_profile(manager, row.path, int(std::strlen(row.path) + 1), row.type);
        return code < 0 ? ICC_TRACE(code, "cannot find default icc profile") : 0;
    }
    return kq_error_rangecheck;
}

// Stops at the first default that fails, keeping those already loaded. A repeated call passes over
// the filled slots and goes on with the missing ones.
int kqicc_init_iccmanager(kq_state* pgs) {
    kqicc_manager* manager = pgs ? pgs->icc_manager : nullptr;
    if (!manager) return -1;
    for (const auto& row : default_profile_params) {
        const int code = kqicc_set_profile(manager, row.path, int(std::strlen(row.path) + 1), row.type);
        if (code < 0) return ICC_TRACE(code, "cannot find default icc profile");
    }
    return 0;
}

// Affects later searches only: profiles already in slots stay, since kqicc_set_profile does not
// replace them.
int kqicc_set_icc_directory(kq_state* pgs, const char* directory, int length) {
    kqicc_manager* m = pgs ? pgs->icc_manager : nullptr;
    if (!m || !directory || length <= 0) return -1;
    kq_memory_t* mem = m->memory->non_gc_memory;
    // The copy is made before the old directory is freed, so a failed allocation leaves the old
    // one in force, and the argument may even be the current directory.
    auto* dir = static_cast<char*>(kq_alloc_bytes(mem, uint32_t(length), "kqicc_set_icc_directory"));
    if (!dir) return kq_error_vmerror;
    std::memcpy(dir, directory, size_t(length));
    if (m->profile_dir) kq_free_object(mem, m->profile_dir, "kqicc_set_icc_directory");
    m->profile_dir = dir;
    m->profile_dir_len = length;
    return 0;
}

kqicc_smask_set* kqicc_new_iccsmask(kq_memory_t* memory) {
    kq_memory_t* stable = kq_memory_stable(memory);
    auto* set = kq_alloc_struct_object<kqicc_smask_set>(stable, &st_icc_smask_set, "kqicc_new_iccsmask");
    if (set) set->memory = stable;
    return set;
}

int kqicc_initialize_iccsmask(kqicc_manager* manager) {
    // The new set is allocated before the old one is released, so running out of memory here
    // leaves the old set usable.
    kqicc_smask_set* set = kqicc_new_iccsmask(manager->memory);
    if (!set) return ICC_TRACE(-1, "insufficient memory to allocate smask profiles");
    if (kqicc_smask_set* old = manager->softmask_set) {
        release_slot(old->smask_gray, "kqicc_initialize_iccsmask");
        release_slot(old->smask_rgb, "kqicc_initialize_iccsmask");
        release_slot(old->smask_cmyk, "kqicc_initialize_iccsmask");
        kq_free_object(old->memory, old, "kqicc_initialize_iccsmask");
    }
    manager->softmask_set = set;
    struct {
        const char* name;
        kqicc_profile** slot;
        const char* failure;
    } rows[3] = {
        {"ps_gray.icc", &set->smask_gray, "failed to load gray smask profile"},
        {"ps_rgb.icc", &set->smask_rgb, "failed to load rgb smask profile"},
        {"ps_cmyk.icc", &set->smask_cmyk, "failed to load cmyk smask profile"},
    };
    // A row that fails ends the load with the new set already installed and the remaining slots
    // empty, so callers must look at the result before using the set.
    for (auto& row : rows) {
        const int len = int(std::strlen(row.name));
        stream* s = kqicc_open_search(row.name, len, manager->memory, manager);
        kqicc_profile* p = s ? kqicc_profile_new(s, manager->memory, row.name, len) : nullptr;
        if (s) sfclose(s);
        if (!p || kqicc_init_profile_info(p) < 0) {
            rc_decrement(p, "kqicc_initialize_iccsmask");
            return ICC_TRACE(-1, "%s", row.failure);
        }
        *row.slot = p;
    }
    // Set only now because kqicc_init_profile_info resets match_code. The codes let the soft-mask
    // profiles pass for the defaults of their colour spaces.
    set->smask_gray->match_code = kqicc_match_default_gray;
    set->smask_rgb->match_code = kqicc_match_default_rgb;
    set->smask_cmyk->match_code = kqicc_match_default_cmyk;
    return 0;
}

// ---- Device profiles -------------------------------------------------------------------

// "<dir>default_xxx.icc" for a device of `components` components.
static void set_default_device_name(kx_device* dev, const kqicc_manager* m) {
    // One component means gray and three RGB; any other number, 2 or 6 as well as 4, gets the CMYK
    // default.
    const int n = dev->color_info.num_components;
    const char* def = n == 1 ? "default_gray.icc" : n == 3 ? "default_rgb.icc" : "default_cmyk.icc";
    char* out = dev->color_info.icc_profile_name;
    const size_t cap = sizeof dev->color_info.icc_profile_name;
    size_t used = 0;
    if (m && m->profile_dir && m->profile_dir_len > 0) {
        const size_t dl = text_length(m->profile_dir, m->profile_dir_len);
        // The directory is added only if the full name and its terminator fit. "icc/" with three
        // components gives "icc/default_rgb.icc"; with a directory that is too long the bare name
        // remains, which kqicc_open_search can still find among the built-in profiles.
        if (dl + std::strlen(def) < cap) {
            std::memcpy(out, m->profile_dir, dl);
            used = dl;
        }
    }
    std::snprintf(out + used, cap - used, "%s", def);
}

// Loads the profile named in the device, giving up the old one first, so after a failure the
// device has none. `name` points into the device and must stay unchanged until the call ends.
int kqicc_set_device_profile(kqicc_manager* manager, kx_device* dev, kq_memory_t* memory) {
    rc_decrement(dev->icc_profile, "kqicc_set_device_profile");
    dev->icc_profile = nullptr;
    const char* name = dev->color_info.icc_profile_name;
    // The name is stored without its terminator, which kqicc_init_device_profile relies on when it
    // compares the stored name with the device's.
    const int len = int(strnlen(name, sizeof dev->color_info.icc_profile_name));
    stream* s = kqicc_open_search(name, len, memory, manager);
    if (!s) return ICC_TRACE(-1, "cannot find device profile");
    kqicc_profile* p = kqicc_profile_new(s, memory, name, len);
    sfclose(s);
    // A file too short to be a profile, or one the module cannot open, leaves
    // the device without a profile.
    if (!p) return ICC_TRACE(-1, "problems with profile %s", name);
    void* h = profile_handle(p);
    if (!h) {
        rc_decrement(p, "kqicc_set_device_profile");
        return ICC_TRACE(-1, "allocation of profile %s handle failed", name);
    }
    kqicc_profile_hash(p);
    read_profile_description(p, h);
    dev->icc_profile = p;
    return 0;
}

// Only fills a gap: an existing profile is kept even if the device's name or component count has
// changed since. kqicc_init_device_profile makes those comparisons.
int kqicc_ensure_device_profile(kqicc_manager* m, kx_device* dev) {
    if (!m || !dev) return -1;
    if (dev->icc_profile) return 0;
    if (dev->color_info.icc_profile_name[0] == 0) set_default_device_name(dev, m);
    return kqicc_set_device_profile(m, dev, m->memory);
}

// Brings the device's profile in line with its name and component count. With no profile yet it
// simply loads one; otherwise it first settles the name, then reloads if the name or the channel
// count no longer agrees.
int kqicc_init_device_profile(kq_state* pgs, kx_device* dev) {
    if (!pgs) {
        errprintf_nomem("pgs is NULL in kqicc_init_device_profile\n");
        return 0;
    }
    kqicc_manager* m = pgs->icc_manager;
    if (!m || !dev) return -1;
    kq_memory_t* memory = m->memory;
    char* name = dev->color_info.icc_profile_name;
    const size_t cap = sizeof dev->color_info.icc_profile_name;
    if (name[0] == 0) set_default_device_name(dev, m);
    if (!dev->icc_profile) return kqicc_set_device_profile(m, dev, memory);

    const size_t len = strnlen(name, cap);
    // A relative name gets the directory in front, unless it has it already, the result would not
    // fit, or a file opens under the name as it stands. Own names skip that last test and take the
    // directory at once.
    if (m->profile_dir && m->profile_dir_len > 0 && !kp_file_name_is_absolute(name, uint32_t(len))) {
        const size_t dl = text_length(m->profile_dir, m->profile_dir_len);
        const bool prefixed = len >= dl && std::memcmp(name, m->profile_dir, dl) == 0;
        if (!prefixed && dl + len < cap) {
            stream* s = is_own_profile_name(name, len) ? nullptr : sfopen(name, "rb", memory);
            if (s) {
                sfclose(s);
            } else {
                // The text moves up by the directory's length within the same buffer, hence
                // memmove, and len + 1 brings the terminator along. With "icc/" and "a.icc", 6
                // bytes move to offset 4 and the result is "icc/a.icc".
                std::memmove(name + dl, name, len + 1);
                std::memcpy(name, m->profile_dir, dl);
            }
        }
    }
    const kqicc_profile* p = dev->icc_profile;
    const int comps = dev->color_info.num_components;
    const size_t now_len = strnlen(name, cap);
    // The length is compared first, so memcmp never reads past the stored name.
    const bool name_differs = size_t(p->name_len) != now_len || std::memcmp(p->name, name, now_len) != 0;
    // For more than four components a differing channel count alone does not cause a reload; a
    // changed name does.
    if ((p->channels_in != comps && comps <= 4) || name_differs) {
        int code = kqicc_set_device_profile(m, dev, memory);
        // Here the count is checked for any number of components. The default loaded in its place
        // is not checked again, so a device of 6 components ends up with the CMYK default.
        if (code < 0 || !dev->icc_profile || dev->icc_profile->channels_in != comps) {
            // The named profile does not fit the device: its default does.
            set_default_device_name(dev, m);
            code = kqicc_set_device_profile(m, dev, memory);
        }
        return code;
    }
    return 0;
}

void kqicc_init_hash_cs(kqicc_profile* profile, const kq_imager_state* pis) {
    // The hash is computed even when the early return follows, so callers can count on it being
    // set afterwards.
    const std::uint64_t h = kqicc_profile_hash(profile);
    if (profile->match_code != kqicc_match_none || !pis || !pis->icc_manager) return;
    const kqicc_manager* m = pis->icc_manager;
    const kqicc_profile* def = nullptr;
    int code = 0;
    // Only the default of the same data space can be equal. The code given differs from the
    // default's own, so a profile that equals a default stays distinguishable from the manager's
    // record.
    switch (profile->data_space) {
        case kqicc_space_gray: def = m->gray_default; code = kqicc_match_gray_hash; break;
        case kqicc_space_rgb: def = m->rgb_default; code = kqicc_match_rgb_hash; break;
        case kqicc_space_cmyk: def = m->cmyk_default; code = kqicc_match_cmyk_hash; break;
        case kqicc_space_lab: def = m->lab_default; code = kqicc_match_lab_hash; break;
        default: return;
    }
    // The default's hash was taken when kqicc_set_profile loaded it; without a match the code
    // stays none.
    if (def && def->hash_valid && def->hash == h) profile->match_code = code;
}

// ---- Colour spaces and profiles ----------------------------------------------------------

kqicc_profile* kqicc_get_kqcs_profile(kq_color_space* pcs, kqicc_manager* manager) {
    if (!pcs) return nullptr;
    if (pcs->icc_profile) return pcs->icc_profile;
    if (!manager) return nullptr;
    switch (pcs->type->index) {
        case kq_color_space_index_DeviceGray: return manager->gray_default;
        case kq_color_space_index_DeviceRGB: return manager->rgb_default;
        case kq_color_space_index_DeviceCMYK: return manager->cmyk_default;
        default: return nullptr;
    }
}

// The count of the new profile is not raised here, so the space takes over a reference the caller
// has counted.
int kqicc_set_kqcs_profile(kq_color_space* pcs, kqicc_profile* profile, kq_memory_t*) {
    if (!pcs) return -1;
    // The old profile loses the space's reference (freed only at zero).
    if (pcs->icc_profile != profile) rc_decrement(pcs->icc_profile, "kqicc_set_kqcs_profile");
    pcs->icc_profile = profile;
    return 0;
}

// ---- Band-list header ---------------------------------------------------------------------

void kqicc_profile_serialize(kqicc_serialized_profile* header, const kqicc_profile* profile) {
    // Clearing first gives unused ranges and padding a fixed value. The header holds neither the
    // name nor the profile bytes, only their size, so the data has to travel separately.
    std::memset(header, 0, sizeof *header);
    header->data_size = profile->data_size;
    header->data_space = profile->data_space;
    header->match_code = profile->match_code;
    header->hash_valid = profile->hash_valid;
    header->hash = profile->hash;
    header->lab_flag = profile->lab_flag;
    header->channels_in = profile->channels_in;
    for (int i = 0; i < profile->channels_in && i < KQICC_MAX_CHAN; ++i) header->ranges[i] = profile->ranges[i];
}

// Copies the header over the front of a new record, which works only while the serialized struct
// matches the record's leading fields in order and layout, and the count and memory lie behind
// them. The record has a data size but no data yet; profile_handle fetches it from the band list
// once band_device is set.
kqicc_profile* kqicc_profile_from_serial(const kqicc_serialized_profile* header, kq_memory_t* memory) {
    kqicc_profile* p = kqicc_profile_new(nullptr, memory, nullptr, 0);
    if (p) std::memcpy(static_cast<void*>(p), header, sizeof *header);
    return p;
}

// ---- Profile cache --------------------------------------------------------------------------

static void profile_cache_free(kq_memory_t*, void* object, const char* cname) {
    auto* c = static_cast<kqicc_profile_cache*>(object);
    kq_memory_t* stable = kq_memory_stable(c->memory);
    for (kqicc_profile_entry* e = c->head; e;) {
        kqicc_profile_entry* next = e->next;
        rc_decrement(e->color_space, cname);
        kq_free_object(stable, e, cname);
        --c->num_entries;
        e = next;
    }
    kq_free_object(stable, c, cname);
}

kqicc_profile_cache* kqicc_profilecache_new(kq_memory_t* memory) {
    kq_memory_t* stable = kq_memory_stable(memory);
    auto* c = kq_alloc_struct_object<kqicc_profile_cache>(stable, &st_icc_profilecache, "kqicc_profilecache_new");
    if (!c) return nullptr;
    rc_init_free(c, stable, 1, profile_cache_free);
    // Keeps the memory as given, not the stable one; each user of the cache calls kq_memory_stable
    // on it.
    c->memory = memory;
    return c;
}

// Puts a colour space at the head of the list with a reference of its own. It does not look for an
// equal key, so callers try kqicc_find_cs first; of two equal keys the newer is found.
void kqicc_add_cs(kq_imager_state* pis, kq_color_space* pcs, std::uint64_t key) {
    kqicc_profile_cache* c = pis->icc_profile_cache;
    if (!c || !pcs) return;
    kq_memory_t* stable = kq_memory_stable(c->memory);
    // Allocated before anything is evicted, so on failure the cache is unchanged and the space is
    // merely not cached.
    auto* e = kq_alloc_struct_object<kqicc_profile_entry>(stable, &st_icc_profile_entry, "kqicc_add_cs");
    if (!e) return;
    if (c->num_entries >= KQICC_CACHE_MAXPROFILE) {
        // The last entry is the least recently used one.
        kqicc_profile_entry** pp = &c->head;
        while ((*pp)->next) pp = &(*pp)->next;
        kqicc_profile_entry* last = *pp;
        *pp = nullptr;
        --c->num_entries;
        rc_decrement(last->color_space, "kqicc_add_cs");
        kq_free_object(stable, last, "kqicc_add_cs");
    }
    rc_increment(pcs);
    e->color_space = pcs;
    e->key = key;
    e->next = c->head;
    c->head = e;
    ++c->num_entries;
}

// Returns the cached space without adding a reference; a caller that keeps it beyond the next
// kqicc_add_cs, which may evict it, must count its own.
kq_color_space* kqicc_find_cs(std::uint64_t key, kq_imager_state* pis) {
    kqicc_profile_cache* c = pis->icc_profile_cache;
    if (!c) return nullptr;
    for (kqicc_profile_entry** pp = &c->head; *pp; pp = &(*pp)->next) {
        kqicc_profile_entry* e = *pp;
        if (e->key != key) continue;
        *pp = e->next;
        // Moving a found entry to the head keeps the list in order of use, on which eviction from
        // the end depends: finding C in A, B, C gives C, A, B. For an entry already at the head
        // the two steps cancel out.
        e->next = c->head;
        c->head = e;
        return e->color_space;
    }
    return nullptr;
}

}  // namespace corvane
