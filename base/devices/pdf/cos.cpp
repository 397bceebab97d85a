// The PDF writer's object model: values, arrays, dictionaries and streams,
// their comparison and serialisation.
#include "base/devices/pdf/cos.h"

#include <charconv>
#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/param/param_print.h"
#include "base/platform/kp_unix.h"
#include "base/stream/stream_print.h"

namespace corvane {

namespace {

// Builds PDF objects in memory and writes them in PDF syntax. One structure serves arrays,
// dictionaries and streams, and its table of kind procedures decides how it is released, written
// and compared. An object numbered 0 belongs to the value holding it, is written in place and is
// freed with it; a numbered one is written separately and referred to elsewhere. Stream data lies
// either in pieces of a streams file shared through the device or in a buffer of the object
// itself. Writing goes to the device's output_stream, which cos_elements_write replaces for the
// length of its walk.
kq_memory_t* mem_of(const cos_object_t* pco) { return pco->device->output_memory; }

const cos_array_element_t* array_head(const cos_object_t* pco) {
    return static_cast<const cos_array_element_t*>(pco->elements);
}
const cos_dict_element_t* dict_head(const cos_object_t* pco) {
    return static_cast<const cos_dict_element_t*>(pco->elements);
}

// Tells which half of the value's contents is in use: chars for these two kinds, object for the
// others. The scalar kind owns its bytes, the constant kind merely points at them.
bool is_string_kind(int kind) { return kind == COS_VALUE_SCALAR || kind == COS_VALUE_CONST; }

bool bytes_equal(const std::uint8_t* a, std::uint32_t asize, const std::uint8_t* b,
                 std::uint32_t bsize) {
    // The size test comes first, so two empty strings are equal whatever their pointers are and
    // memcmp is not called for them.
    return asize == bsize && (asize == 0 || std::memcmp(a, b, asize) == 0);
}

// An owned string's bytes are copied into the memory; other kinds as they are.
int copy_value(cos_value_t* pcv, kq_memory_t* mem, const char* cname) {
    if (pcv->kind != COS_VALUE_SCALAR) return 0;
    const std::uint32_t size = pcv->contents.chars.size;
    // An empty string still gets one byte, so that a null result can mean nothing but failure.
    // Every free of such a string has to use the same size rule, as cos_value_free and free_key
    // do.
    std::uint8_t* data = kq_alloc_string(mem, size ? size : 1, cname);
    if (!data) return_error(kq_error_vmerror);
    if (size) std::memcpy(data, pcv->contents.chars.data, size);
    pcv->contents.chars.data = data;
    return 0;
}

void free_key(const cos_dict_element_t* pcde, kq_memory_t* mem, const char* cname) {
    // Keys put through cos_dict_put_c_key belong to the caller and must not be freed here.
    if (pcde->key_owned)
        kq_free_string(mem, const_cast<std::uint8_t*>(pcde->key.data),
                       pcde->key.size ? pcde->key.size : 1, cname);
}

// ---- PDF/A size limits ------------------------------------------------------------

// count: the number of the element about to be written (1-based).
int pdfa_size_check(kx_device_pdf* pdev, std::int64_t count, bool is_array) {
    if (!pdev->PDFA) return 0;
    const std::int64_t limit = is_array ? 8191 : 4095;
    // The limit itself is allowed: element 8191 of an array passes and element 8192 triggers the
    // policy.
    if (count <= limit) return 0;
    const kq_memory_t* mem = pdev->memory;
    const char* what = is_array ? "array" : "dictionary";
    emprintf_program_ident(mem, kq_program_name(), kq_revision_number());
    switch (pdev->PDFACompatibilityPolicy) {
    case 0:
        errprintf(mem, "Too many entries in %s,\n max %d in PDF/A, reverting to normal PDF output\n",
                  what, static_cast<int>(limit));
        break;
    case 1:
        errprintf(mem,
                  "Too many entries in %s,\n max %d in PDF/A. Cannot simply elide dictionary, "
                  "reverting to normal output\n",
                  what, static_cast<int>(limit));
        break;
    case 2:
        errprintf(mem, "Too many entries in %s,\n max %d in PDF/A. aborting conversion\n", what,
                  static_cast<int>(limit));
        // This policy alone stops the writing; the others fall out of the switch and go on without
        // PDF/A.
        return_error(kq_error_limitcheck);
    default:
        errprintf(mem,
                  "Too many entries in %s,\n max %d in PDF/A. Unrecognised "
                  "PDFACompatibilityLevel,\nreverting to normal PDF output\n",
                  what, static_cast<int>(limit));
        break;
    }
    // Clearing PDFA also turns off this check, so the message appears once and the elements that
    // follow are written without a limit.
    pdev->PDFA = 0;
    pdev->pdfax_abandoned = 1;
    return 0;
}

// ---- Kind procedures ------------------------------------------------------------------

void cos_generic_release(cos_object_t*, const char*) {}
// A generic object has no content to write or compare. It must be given a real kind with
// cos_become before it reaches either procedure.
int cos_generic_write(const cos_object_t*, kx_device_pdf*, std::int64_t) {
    return_error(kq_error_Fatal);
}
int cos_generic_equal(const cos_object_t*, const cos_object_t*, kx_device_pdf*) {
    return_error(kq_error_Fatal);
}

// Frees each value before its element and reads the next pointer before either goes. Direct
// objects are freed along with their holders, while numbered ones survive, as cos_value_free
// decides.
void cos_array_release(cos_object_t* pco, const char* cname) {
    kq_memory_t* mem = mem_of(pco);
    cos_element_t* e = pco->elements;
    while (e) {
        cos_element_t* next = e->next;
        cos_value_free(&static_cast<cos_array_element_t*>(e)->value, mem, cname);
        kq_free_object(mem, e, cname);
        e = next;
    }
    pco->elements = nullptr;
}

// Reverses a singly linked element list in place.
cos_element_t* reverse_elements(cos_element_t* head) {
    // Turns the links round without allocating, so it cannot fail, and a second call on the result
    // restores the first order: 3, 1, 0 becomes 0, 1, 3 and back again.
    cos_element_t* prev = nullptr;
    while (head) {
        cos_element_t* next = head->next;
        head->next = prev;
        prev = head;
        head = next;
    }
    return prev;
}

// The elements are kept with the highest index first, while PDF needs them in ascending order
// without gaps. The list is relinked during the walk although the object is passed as const, so
// nothing may read or change this array until it has been restored.
int cos_array_write(const cos_object_t* pco, kx_device_pdf* pdev, std::int64_t object_number) {
    stream* s = pdev->output_stream;
    auto* self = const_cast<cos_object_t*>(pco);
    // Ascending index order: the list is reversed for the walk and restored.
    cos_element_t* first = reverse_elements(self->elements);
    int code = 0;
    std::int64_t last_index = 0, count = 0;
    stream_puts(s, "[");
    for (const cos_element_t* e = first; e; e = e->next) {
        const auto* pcae = static_cast<const cos_array_element_t*>(e);
        // The check comes before the element is written, and an error leaves by break, not by
        // return, so that the list is put back in order below.
        if ((code = pdfa_size_check(pdev, ++count, true)) < 0) break;
        if (e != first) sputc(s, '\n');
        // PDF arrays have no indices, so missing ones are filled with null. With elements 0 and 3,
        // last_index is 1 after the first, and two nulls stand in for 1 and 2.
        for (; pcae->index > last_index; ++last_index) stream_puts(s, "null\n");
        if ((code = cos_value_write_spaced(&pcae->value, pdev, false, object_number)) < 0) break;
        last_index = pcae->index + 1;
    }
    // Must run on the error paths too; otherwise the array would stay in ascending order and later
    // puts and adds would take the wrong element for the last one.
    self->elements = reverse_elements(first);
    if (code < 0) return code;
    stream_puts(s, "]");
    if (pdev->PDFA) stream_puts(s, "\n");
    return 0;
}

// Walks both lists in step, which is enough because each is sorted by index. A gap in one array
// and not in the other shows up as differing indices, so a missing element does not equal a stored
// null.
int cos_array_equal(const cos_object_t* a, const cos_object_t* b, kx_device_pdf* pdev) {
    const cos_array_element_t* ea = array_head(a);
    const cos_array_element_t* eb = array_head(b);
    for (; ea && eb; ea = static_cast<const cos_array_element_t*>(ea->next),
                     eb = static_cast<const cos_array_element_t*>(eb->next)) {
        if (ea->index != eb->index) return 0;
        const int code = cos_value_equal(&ea->value, &eb->value, pdev);
        if (code <= 0) return code;
    }
    return !ea && !eb ? 1 : 0;
}

// As for arrays, with the key freed as well when the dictionary owns it. The element is freed last
// since it holds both.
void cos_dict_release(cos_object_t* pco, const char* cname) {
    kq_memory_t* mem = mem_of(pco);
    cos_element_t* e = pco->elements;
    while (e) {
        cos_element_t* next = e->next;
        auto* pcde = static_cast<cos_dict_element_t*>(e);
        cos_value_free(&pcde->value, mem, cname);
        free_key(pcde, mem, cname);
        kq_free_object(mem, e, cname);
        e = next;
    }
    pco->elements = nullptr;
}

int cos_dict_write(const cos_object_t* pco, kx_device_pdf* pdev, std::int64_t object_number) {
    stream* s = pdev->output_stream;
    stream_puts(s, "<<");
    // The elements are written without a newline after the last one, so the closing brackets
    // follow it directly.
    const int code = cos_elements_write(s, dict_head(pco), pdev, false, object_number);
    if (code < 0) return code;
    stream_puts(s, ">>");
    if (pdev->PDFA) stream_puts(s, "\n");
    return 0;
}

// A linear search by bytes. Keys are stored with their leading slash when callers give them one,
// and the same spelling is needed to find them.
const cos_dict_element_t* find_element(const cos_object_t* pcd, const std::uint8_t* key,
                                       std::uint32_t size) {
    for (const cos_dict_element_t* e = dict_head(pcd); e;
         e = static_cast<const cos_dict_element_t*>(e->next))
        if (bytes_equal(e->key.data, e->key.size, key, size)) return e;
    return nullptr;
}

// The order of the keys does not count. The first loop finds keys that only b has, the second
// finds those only a has and compares the values, so a difference in keys is seen before any value
// of a stream or nested object is read.
int cos_dict_equal(const cos_object_t* a, const cos_object_t* b, kx_device_pdf* pdev) {
    for (const cos_dict_element_t* e = dict_head(b); e;
         e = static_cast<const cos_dict_element_t*>(e->next))
        if (!find_element(a, e->key.data, e->key.size)) return 0;
    for (const cos_dict_element_t* e = dict_head(a); e;
         e = static_cast<const cos_dict_element_t*>(e->next)) {
        const cos_dict_element_t* other = find_element(b, e->key.data, e->key.size);
        if (!other) return 0;
        const int code = cos_value_equal(&e->value, &other->value, pdev);
        if (code <= 0) return code;
    }
    return 1;
}

// Releases the data in both forms and then the dictionary part, which lives in the same structure.
// The bytes in the streams file are not touched; just the records of where they lie are freed.
void cos_stream_release(cos_object_t* pco, const char* cname) {
    kq_memory_t* mem = mem_of(pco);
    cos_stream_piece_t* p = pco->pieces;
    while (p) {
        cos_stream_piece_t* next = p->next;
        kq_free_object(mem, p, cname);
        p = next;
    }
    pco->pieces = nullptr;
    if (pco->memory_data) kq_free_object(mem, pco->memory_data, cname);
    pco->memory_data = nullptr;
    pco->memory_capacity = 0;
    cos_dict_release(pco, cname);
}

// The MD5 of the stream's pieces in list order, read back from the
// streams file.  0, or -12 when the file cannot be read.
int hash_cos_stream(const cos_object_t* pcs, std::uint8_t digest[16]) {
    // Data kept in memory needs no file access. The length test avoids passing the null buffer of
    // an empty stream to the digest.
    if (pcs->in_memory) {
        kq_md5_state md5;
        kq_md5_init(&md5);
        if (pcs->stream_length > 0)
            kq_md5_append(&md5, pcs->memory_data, static_cast<std::uint32_t>(pcs->stream_length));
        kq_md5_finish(&md5, digest);
        return 0;
    }
    kx_device_pdf* pdev = pcs->device;
    std::FILE* file = pdev->streams_file.file;
    // Bytes still in the stream's buffer would be missing from the file when it is read directly
    // below.
    if (sflush(pdev->streams_file.strm) < 0) return_error(kq_error_ioerror);
    // The streams file is also being written, so its position is noted here and put back after the
    // reads. Without that, later output would land in the middle of earlier data.
    const std::int64_t saved = kp_ftell_64(file);
    kq_md5_state md5;
    kq_md5_init(&md5);
    kq_memory_t* mem = mem_of(pcs);
    int code = 0;
    for (const cos_stream_piece_t* p = pcs->pieces; p && code >= 0; p = p->next) {
        auto* buf = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, p->size ? p->size : 1,
                                                               "hash_cos_stream"));
        if (!buf) {
            code = kq_error_vmerror;
            break;
        }
        if (kp_fseek_64(file, p->position, SEEK_SET) != 0 ||
            std::fread(buf, 1, p->size, file) != p->size)
            code = kq_error_ioerror;
        else
            kq_md5_append(&md5, buf, p->size);
        kq_free_object(mem, buf, "hash_cos_stream");
    }
    // The position is restored even after a failed read, and the earlier error is the one that is
    // reported.
    if (kp_fseek_64(file, saved, SEEK_SET) != 0 && code >= 0) code = kq_error_ioerror;
    if (code < 0) return code;
    kq_md5_finish(&md5, digest);
    return 0;
}

// Compares the dictionaries first, which is cheap and settles most differences without reading
// stream data. The data is then compared by digest, so neither stream has to be loaded as a whole.
int cos_stream_equal(const cos_object_t* a, const cos_object_t* b, kx_device_pdf* pdev) {
    int code = cos_dict_equal(a, b, pdev);
    if (code <= 0) return code;
    // Digests of streams written directly are computed afresh each time;
    // a read failure is an error, never "equal".
    std::uint8_t da[16], db[16];
    if (a->digest_valid) {
        std::memcpy(da, a->digest, 16);
    } else if ((code = hash_cos_stream(a, da)) < 0) {
        return code;
    }
    if (b->digest_valid) {
        std::memcpy(db, b->digest, 16);
    } else if ((code = hash_cos_stream(b, db)) < 0) {
        return code;
    }
    return std::memcmp(da, db, 16) == 0 ? 1 : 0;
}

int cos_stream_write(const cos_object_t* pco, kx_device_pdf* pdev, std::int64_t object_number) {
    stream* s = pdev->output_stream;
    auto* self = const_cast<cos_object_t*>(pco);
    // Filters still feeding this stream may hold bytes back. They are closed before the dictionary
    // is written, because closing them can add data and so change the length printed below.
    if (self->feeding_stream) {
        const int code = s_close_filters(&self->feeding_stream, pdev->streams_file.strm);
        if (code < 0) return_error(kq_error_ioerror);
        self->feeding_stream = nullptr;
    }
    stream_puts(s, "<<");
    int code = cos_elements_write(s, dict_head(pco), pdev, false, object_number);
    if (code < 0) return code;
    // The count is of the bytes as stored. It also holds for encrypted output, since RC4 gives as
    // many bytes as it takes.
    pprintld1(s, "/Length %ld>>stream\n", static_cast<long>(pco->stream_length));
    code = cos_stream_contents_write(pco, pdev);
    if (code < 0) return code;
    stream_puts(s, "\nendstream\n");
    return 0;
}

// ---- Dictionary put ----------------------------------------------------------------------

enum : int { put_copy_key = 1, put_copy_value = 2, put_key_owned = 4 };

// The one place where dictionary elements are added or replaced; flags say who owns the key and
// the value. On success the dictionary has the value, on error it is unchanged and a value that
// was not copied is still the caller's to free.
int cos_dict_put_copy(cos_dict_t* pcd, const std::uint8_t* key_data, std::uint32_t key_size,
                      const cos_value_t* pvalue, int flags) {
    kq_memory_t* mem = mem_of(pcd);
    cos_value_t value = *pvalue;
    cos_dict_element_t* last = nullptr;
    for (cos_element_t* e = pcd->elements; e; e = e->next) {
        auto* pcde = static_cast<cos_dict_element_t*>(e);
        if (bytes_equal(pcde->key.data, pcde->key.size, key_data, key_size)) {
            const cos_value_t& old = pcde->value;
            // Strings are the same when their bytes match, objects when they are the very same
            // object. Putting an equal value again then changes nothing, and an object is not
            // freed while it is still in use.
            const bool same =
                (is_string_kind(value.kind) && value.kind == old.kind &&
                 bytes_equal(value.contents.chars.data, value.contents.chars.size,
                             old.contents.chars.data, old.contents.chars.size)) ||
                (!is_string_kind(value.kind) && value.kind == old.kind &&
                 value.contents.object == old.contents.object);
            if (same) {
                // The caller gave the value away: an owned copy not taken is freed.
                if (!(flags & put_copy_value) && !is_string_kind(value.kind)) return 0;
                if (!(flags & put_copy_value) && value.kind == COS_VALUE_SCALAR &&
                    value.contents.chars.data != old.contents.chars.data)
                    cos_value_free(&value, mem, "cos_dict_put(new value)");
                return 0;
            }
            // The copy is made before the old value is freed. A failed allocation thus leaves the
            // old entry in place, and new bytes that point into the old value are still readable.
            if (flags & put_copy_value) {
                const int code = copy_value(&value, mem, "cos_copy_element_value");
                if (code < 0) return code;
            }
            cos_value_free(&pcde->value, mem, "cos_dict_put(old value)");
            pcde->value = value;
            return 0;
        }
        // Remembers the last element so that a new key can be appended, which keeps the entries in
        // the order they were put.
        last = pcde;
    }
    // Without put_copy_key the element points at the caller's bytes, so they must live as long as
    // the dictionary does.
    const std::uint8_t* key = key_data;
    if (flags & put_copy_key) {
        std::uint8_t* k = kq_alloc_string(mem, key_size ? key_size : 1, "cos_dict_put(key)");
        if (!k) return_error(kq_error_vmerror);
        if (key_size) std::memcpy(k, key_data, key_size);
        key = k;
    }
    auto* pcde = static_cast<cos_dict_element_t*>(
        kq_alloc_struct(mem, &st_cos_dict_element, "cos_dict_put(element)"));
    int code = pcde ? 0 : kq_error_vmerror;
    if (code == 0 && (flags & put_copy_value))
        code = copy_value(&value, mem, "cos_copy_element_value");
    // Undoes whatever was allocated before the failure. The element is not linked yet, so the
    // dictionary has not seen any of it.
    if (code < 0) {
        if (pcde) kq_free_object(mem, pcde, "cos_dict_put(element)");
        if (flags & put_copy_key)
            kq_free_string(mem, const_cast<std::uint8_t*>(key), key_size ? key_size : 1,
                           "cos_dict_put(key)");
        return code;
    }
    pcde->next = nullptr;
    pcde->key.data = key;
    pcde->key.size = key_size;
    pcde->key_owned = (flags & put_key_owned) ? 1 : 0;
    pcde->value = value;
    if (last)
        last->next = pcde;
    else
        pcd->elements = pcde;
    return 0;
}

// The number as "%g" writes it, into a 50-byte buffer.
std::uint32_t format_real(double r, char buf[50]) {
    stream s;
    s_init(&s, nullptr);
    // Printing into the caller's buffer leaves no terminating zero to rely on; the returned stream
    // position is the length.
    swrite_string(&s, reinterpret_cast<std::uint8_t*>(buf), 50);
    pprintg1(&s, "%g", r);
    return static_cast<std::uint32_t>(stell(&s));
}

}  // namespace

const cos_kind_procs cos_generic_procs = {cos_generic_release, cos_generic_write,
                                          cos_generic_equal};
const cos_kind_procs cos_array_procs = {cos_array_release, cos_array_write, cos_array_equal};
const cos_kind_procs cos_dict_procs = {cos_dict_release, cos_dict_write, cos_dict_equal};
const cos_kind_procs cos_stream_procs = {cos_stream_release, cos_stream_write, cos_stream_equal};

// The pointers the descriptors list (descriptive only: nothing collects).
const kq_struct_type_t st_cos_object = kq_make_struct_type<cos_object_t>("cos_object_t");
const kq_struct_type_t st_cos_element = kq_make_struct_type<cos_element_t>("cos_element_t");
const kq_struct_type_t st_cos_array_element =
    kq_make_struct_type<cos_array_element_t>("cos_array_element_t");
const kq_struct_type_t st_cos_dict_element =
    kq_make_struct_type<cos_dict_element_t>("cos_dict_element_t");
const kq_struct_type_t st_cos_stream_piece =
    kq_make_struct_type<cos_stream_piece_t>("cos_stream_piece_t");
const kq_struct_type_t st_cos_write_stream_state =
    kq_make_struct_type<cos_write_stream_state_t>("cos_write_stream_state_t");

// ---- Objects ----------------------------------------------------------------------------

void cos_object_init(cos_object_t* pco, kx_device_pdf* pdev, const cos_kind_procs* procs) {
    // A null object is accepted, so alloc_object can pass on the result of a failed allocation
    // without a test of its own.
    if (!pco) return;
    // The zero fill sets the starting state: no elements or pieces, object number 0 and hence a
    // direct object, not yet written and without a valid digest.
    std::memset(static_cast<void*>(pco), 0, sizeof *pco);
    pco->kind_procs = procs;
    pco->device = pdev;
    pco->open_flag = 1;
}

namespace {
cos_object_t* alloc_object(kx_device_pdf* pdev, const cos_kind_procs* procs, const char* cname) {
    auto* pco = static_cast<cos_object_t*>(
        kq_alloc_struct(pdev->output_memory, &st_cos_object, cname));
    cos_object_init(pco, pdev, procs);
    return pco;
}
}  // namespace

cos_object_t* cos_object_alloc(kx_device_pdf* pdev, const char* cname) {
    return alloc_object(pdev, &cos_generic_procs, cname);
}
cos_array_t* cos_array_alloc(kx_device_pdf* pdev, const char* cname) {
    return alloc_object(pdev, &cos_array_procs, cname);
}
cos_dict_t* cos_dict_alloc(kx_device_pdf* pdev, const char* cname) {
    return alloc_object(pdev, &cos_dict_procs, cname);
}
cos_stream_t* cos_stream_alloc(kx_device_pdf* pdev, const char* cname) {
    cos_stream_t* pcs = alloc_object(pdev, &cos_stream_procs, cname);
    if (pcs) kq_md5_init(&pcs->digest_state);
    return pcs;
}

// An object may be referred to before its kind is known. It can be given a kind once, from
// generic, because changing it later would leave contents that the new procedures read wrongly.
int cos_become(cos_object_t* pco, const cos_kind_procs* procs) {
    if (pco->kind_procs != &cos_generic_procs) return_error(kq_error_typecheck);
    pco->kind_procs = procs;
    if (procs == &cos_stream_procs) kq_md5_init(&pco->digest_state);
    return 0;
}

void cos_release(cos_object_t* pco, const char* cname) { pco->kind_procs->release(pco, cname); }

// Frees the contents and then the object. The memory is found through the object's device field,
// which the release procedures leave alone.
void cos_free(cos_object_t* pco, const char* cname) {
    cos_release(pco, cname);
    kq_free_object(mem_of(pco), pco, cname);
}

kq_memory_t* cos_object_memory(const cos_object_t* pco) { return mem_of(pco); }

int cos_write(const cos_object_t* pco, kx_device_pdf* pdev, std::int64_t object_number) {
    return pco->kind_procs->write(pco, pdev, object_number);
}

int cos_write_object(cos_object_t* pco, kx_device_pdf* pdev, int kind) {
    // Needs an object number, and refuses a second writing since that would put two definitions of
    // one number into the file.
    if (pco->object_number == 0 || pco->written_flag) return_error(kq_error_Fatal);
    pdf_open_separate(pdev, pco->object_number, kind);
    int code = cos_write(pco, pdev, pco->object_number);
    // The object is closed even when its contents failed, so that it pairs with the opening call.
    // An error from the contents takes precedence over one from the closing.
    const int end = pdf_end_separate(pdev, kind);
    if (code >= 0) code = end;
    // Set after a failure too, so cos_dict_objects_write will not try the same object again.
    pco->written_flag = 1;
    return code;
}

// With do_space a blank is put between a key and its value, but just where the value does not
// begin with a delimiter. Thus /Length and 12 give "/Length 12", while /Type and /Page give
// "/Type/Page".
int cos_value_write_spaced(const cos_value_t* pcv, kx_device_pdf* pdev, bool do_space,
                           std::int64_t object_number) {
    stream* s = pdev->output_stream;
    switch (pcv->kind) {
    case COS_VALUE_SCALAR:
    case COS_VALUE_CONST: {
        const std::uint8_t* data = pcv->contents.chars.data;
        const std::uint32_t size = pcv->contents.chars.size;
        if (do_space && size > 0 && data[0] != '(' && data[0] != '/' && data[0] != '<')
            sputc(s, ' ');
        return pdf_write_value(pdev, data, size, object_number);
    }
    case COS_VALUE_OBJECT: {
        const cos_object_t* pco = pcv->contents.object;
        // A numbered object is written as a reference, such as "7 0 R", whatever its kind. An
        // unnumbered one is written out here, with the number of the object around it passed down.
        if (pco->object_number) {
            if (do_space) sputc(s, ' ');
            pprintld1(s, "%ld 0 R", static_cast<long>(pco->object_number));
            return 0;
        }
        // Direct arrays and dictionaries open with a bracket and so need no blank.
        if (do_space && pco->kind_procs != &cos_array_procs &&
            pco->kind_procs != &cos_dict_procs)
            sputc(s, ' ');
        return pco->kind_procs->write(pco, pdev, object_number);
    }
    case COS_VALUE_RESOURCE:
        // The name is made from the object's number, so the resource with number 12 is written as
        // "/R12".
        pprintld1(s, "/R%ld", static_cast<long>(pcv->contents.object->object_number));
        return 0;
    default:
        return_error(kq_error_Fatal);
    }
}

int cos_value_write(const cos_value_t* pcv, kx_device_pdf* pdev) {
    return cos_value_write_spaced(pcv, pdev, false, 0);
}

// Values of different kinds are unequal, even an owned and a constant string with the same bytes.
// Returns 1, 0 or a negative error; callers must test for the error before taking the result as
// true or false.
int cos_value_equal(const cos_value_t* a, const cos_value_t* b, kx_device_pdf* pdev) {
    if (a->kind != b->kind) return 0;
    switch (a->kind) {
    case COS_VALUE_SCALAR:
    case COS_VALUE_CONST:
        return bytes_equal(a->contents.chars.data, a->contents.chars.size,
                           b->contents.chars.data, b->contents.chars.size)
                   ? 1
                   : 0;
    case COS_VALUE_OBJECT: {
        const cos_object_t* oa = a->contents.object;
        const cos_object_t* ob = b->contents.object;
        // The same object needs no comparison of contents, which for a stream may save reading its
        // data.
        if (oa == ob) return 1;
        if (oa->kind_procs != ob->kind_procs) return 0;
        const int code = oa->kind_procs->equal(oa, ob, pdev);
        return code < 0 ? code : code > 0 ? 1 : 0;
    }
    case COS_VALUE_RESOURCE:
        return a->contents.object == b->contents.object ? 1 : 0;
    default:
        return 0;
    }
}

// Frees what the value owns and nothing more: the bytes of a scalar and an object without a
// number. Constant strings, resources and numbered objects have other holders. The value itself is
// not reset, so the caller must overwrite or discard it.
void cos_value_free(const cos_value_t* pcv, kq_memory_t* mem, const char* cname) {
    switch (pcv->kind) {
    case COS_VALUE_SCALAR:
        kq_free_string(mem, const_cast<std::uint8_t*>(pcv->contents.chars.data),
                       pcv->contents.chars.size ? pcv->contents.chars.size : 1, cname);
        break;
    case COS_VALUE_OBJECT:
        if (pcv->contents.object->object_number == 0) cos_free(pcv->contents.object, cname);
        break;
    default:
        break;
    }
}

// ---- Values --------------------------------------------------------------------------------

const cos_value_t* cos_string_value(cos_value_t* pcv, const std::uint8_t* data,
                                    std::uint32_t size) {
    // Nothing is copied here, so a scalar made from a local buffer has to go through a copying
    // put. Handing it to a no_copy put would give that buffer to the container to free.
    pcv->kind = COS_VALUE_SCALAR;
    pcv->contents.chars.data = data;
    pcv->contents.chars.size = size;
    return pcv;
}
const cos_value_t* cos_c_string_value(cos_value_t* pcv, const char* str) {
    // The constant kind is stored by pointer even by the copying puts, which suits string
    // literals. The text must outlive whatever holds the value.
    pcv->kind = COS_VALUE_CONST;
    pcv->contents.chars.data = reinterpret_cast<const std::uint8_t*>(str);
    pcv->contents.chars.size = static_cast<std::uint32_t>(std::strlen(str));
    return pcv;
}
const cos_value_t* cos_object_value(cos_value_t* pcv, cos_object_t* pco) {
    pcv->kind = COS_VALUE_OBJECT;
    pcv->contents.object = pco;
    return pcv;
}
const cos_value_t* cos_resource_value(cos_value_t* pcv, cos_object_t* pco) {
    // The resource kind marks an object that is written by name and is not freed through this
    // value.
    pcv->kind = COS_VALUE_RESOURCE;
    pcv->contents.object = pco;
    return pcv;
}

// ---- Arrays ----------------------------------------------------------------------------------

int cos_array_put_no_copy(cos_array_t* pca, std::int64_t index, const cos_value_t* pvalue) {
    // Stores the value as it is. On success the array owns it, so scalar bytes must come from the
    // array's own memory; on error it is still the caller's.
    kq_memory_t* mem = mem_of(pca);
    // Indices come from job input (the pdfmark PUT operator): a put far past the end of
    // the array, or before its start, is refused.
    const std::int64_t end = pca->elements ? array_head(pca)->index + 1 : 0;
    // The gap is measured from one past the highest index. An empty array has end 0, so an index
    // equal to cos_array_max_gap is still accepted there and the next one is refused. The limit
    // also bounds the nulls cos_array_write fills in.
    if (index < 0 || index - end > cos_array_max_gap) return_error(kq_error_rangecheck);
    cos_element_t** pprev = &pca->elements;
    cos_array_element_t* e;
    // Walks down to the first index not above the new one, keeping the address of the link to
    // change. For 5, 3, 0 and a new 4 it stops at 3 and inserts between 5 and 3. Adding at the end
    // stops at once at the head.
    while ((e = static_cast<cos_array_element_t*>(*pprev)) != nullptr && e->index > index)
        pprev = &e->next;
    if (e && e->index == index) {
        // Putting the very same value again must not free it.
        const bool same = e->value.kind == pvalue->kind &&
                          (is_string_kind(pvalue->kind)
                               ? e->value.contents.chars.data == pvalue->contents.chars.data
                               : e->value.contents.object == pvalue->contents.object);
        if (!same) cos_value_free(&e->value, mem, "cos_array_put(old value)");
        e->value = *pvalue;
        return 0;
    }
    auto* pcae = static_cast<cos_array_element_t*>(
        kq_alloc_struct(mem, &st_cos_array_element, "cos_array_put(element)"));
    if (!pcae) return_error(kq_error_vmerror);
    pcae->index = index;
    pcae->value = *pvalue;
    pcae->next = e;
    *pprev = pcae;
    return 0;
}

int cos_array_put(cos_array_t* pca, std::int64_t index, const cos_value_t* pvalue) {
    cos_value_t value = *pvalue;
    // Just scalars are duplicated. An object is stored by pointer, so the array then holds the
    // same object the caller passed.
    int code = copy_value(&value, mem_of(pca), "cos_copy_element_value");
    if (code < 0) return code;
    code = cos_array_put_no_copy(pca, index, &value);
    if (code < 0) cos_value_free(&value, mem_of(pca), "cos_copy_element_value");
    return code;
}

namespace {
// The head has the highest index, so one look gives the place after the last element; gaps in the
// array are not filled.
std::int64_t next_index(const cos_array_t* pca) {
    return pca->elements ? array_head(pca)->index + 1 : 0;
}
}  // namespace

int cos_array_add(cos_array_t* pca, const cos_value_t* pvalue) {
    return cos_array_put(pca, next_index(pca), pvalue);
}
int cos_array_add_no_copy(cos_array_t* pca, const cos_value_t* pvalue) {
    return cos_array_put_no_copy(pca, next_index(pca), pvalue);
}
int cos_array_add_c_string(cos_array_t* pca, const char* str) {
    cos_value_t v;
    return cos_array_add(pca, cos_c_string_value(&v, str));
}
int cos_array_add_int(cos_array_t* pca, int i) {
    // Twenty characters hold any 32-bit int, the longest being the 11 of -2147483648. The local
    // buffer may go out of scope afterwards because cos_array_add copies the digits.
    char buf[20];
    const auto n = static_cast<std::uint32_t>(std::to_chars(buf, buf + sizeof buf, i).ptr - buf);
    cos_value_t v;
    return cos_array_add(pca, cos_string_value(&v, reinterpret_cast<const std::uint8_t*>(buf), n));
}
int cos_array_add_real(cos_array_t* pca, double r) {
    char buf[50];
    const std::uint32_t n = format_real(r, buf);
    cos_value_t v;
    return cos_array_add(pca, cos_string_value(&v, reinterpret_cast<const std::uint8_t*>(buf), n));
}
int cos_array_add_object(cos_array_t* pca, cos_object_t* pco) {
    cos_value_t v;
    return cos_array_add(pca, cos_object_value(&v, pco));
}

// Gives either a complete array or null; a partly filled one is freed together with the numbers
// already added.
cos_array_t* cos_array_from_floats(kx_device_pdf* pdev, const float* values, std::uint32_t count,
                                   const char* cname) {
    cos_array_t* pca = cos_array_alloc(pdev, cname);
    if (!pca) return nullptr;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (cos_array_add_real(pca, values[i]) < 0) {
            cos_free(pca, cname);
            return nullptr;
        }
    }
    return pca;
}

// Takes the last element off and hands its value to the caller, who then owns it. This is why the
// element is freed without a call to cos_value_free.
int cos_array_unadd(cos_array_t* pca, cos_value_t* pvalue) {
    auto* head = static_cast<cos_array_element_t*>(pca->elements);
    if (!head) return_error(kq_error_rangecheck);
    const auto* next = static_cast<const cos_array_element_t*>(head->next);
    // Accepts just an element placed directly after the one before it, as adding does. With 0 and
    // 3 stored it refuses, since removing 3 would also take away the two nulls between them. A
    // sole element must have index 0.
    if (next ? head->index != next->index + 1 : head->index != 0)
        return_error(kq_error_rangecheck);
    *pvalue = head->value;
    pca->elements = head->next;
    kq_free_object(mem_of(pca), head, "cos_array_unadd");
    return 0;
}

const cos_array_element_t* cos_array_element_first(const cos_array_t* pca) {
    return array_head(pca);
}
// Hands out the contents of the current element and returns the one to visit next, so a loop goes
// from the highest index to the lowest. The value pointer refers into the array and is valid while
// that element exists.
const cos_array_element_t* cos_array_element_next(const cos_array_element_t* pca,
                                                  std::int64_t* pindex,
                                                  const cos_value_t** ppvalue) {
    *pindex = pca->index;
    *ppvalue = &pca->value;
    return static_cast<const cos_array_element_t*>(pca->next);
}

// ---- Dictionaries -------------------------------------------------------------------------------

int cos_dict_put(cos_dict_t* pcd, const std::uint8_t* key_data, std::uint32_t key_size,
                 const cos_value_t* pvalue) {
    // Key and value are both copied, so the caller's buffers are free for reuse after the call.
    return cos_dict_put_copy(pcd, key_data, key_size, pvalue,
                             put_copy_key | put_copy_value | put_key_owned);
}
int cos_dict_put_no_copy(cos_dict_t* pcd, const std::uint8_t* key_data, std::uint32_t key_size,
                         const cos_value_t* pvalue) {
    // The key is copied but the value is taken over. An owned string must therefore come from the
    // dictionary's memory and must not be freed by the caller after success.
    return cos_dict_put_copy(pcd, key_data, key_size, pvalue, put_copy_key | put_key_owned);
}
int cos_dict_put_c_key(cos_dict_t* pcd, const char* key, const cos_value_t* pvalue) {
    // The key is kept by pointer and marked as not owned, which suits literals; a key built in a
    // local buffer would be left dangling. The value is copied.
    return cos_dict_put_copy(pcd, reinterpret_cast<const std::uint8_t*>(key),
                             static_cast<std::uint32_t>(std::strlen(key)), pvalue,
                             put_copy_value);
}
int cos_dict_put_c_key_string(cos_dict_t* pcd, const char* key, const std::uint8_t* data,
                              std::uint32_t size) {
    cos_value_t v;
    return cos_dict_put_c_key(pcd, key, cos_string_value(&v, data, size));
}
int cos_dict_put_c_strings(cos_dict_t* pcd, const char* key, const char* value) {
    cos_value_t v;
    // Neither string is copied, as the value is of the constant kind. Both have to outlive the
    // dictionary; cos_dict_put_string_copy is for a value that does not.
    return cos_dict_put_c_key(pcd, key, cos_c_string_value(&v, value));
}
int cos_dict_put_string(cos_dict_t* pcd, const std::uint8_t* key_data, std::uint32_t key_size,
                        const std::uint8_t* value_data, std::uint32_t value_size) {
    cos_value_t v;
    return cos_dict_put(pcd, key_data, key_size, cos_string_value(&v, value_data, value_size));
}
int cos_dict_put_string_copy(cos_dict_t* pcd, const char* key, const char* value) {
    return cos_dict_put_c_key_string(pcd, key, reinterpret_cast<const std::uint8_t*>(value),
                                     static_cast<std::uint32_t>(std::strlen(value)));
}
int cos_dict_put_c_key_int(cos_dict_t* pcd, const char* key, int value) {
    char buf[20];
    const auto n = static_cast<std::uint32_t>(std::to_chars(buf, buf + sizeof buf, value).ptr - buf);
    return cos_dict_put_c_key_string(pcd, key, reinterpret_cast<const std::uint8_t*>(buf), n);
}
int cos_dict_put_c_key_real(cos_dict_t* pcd, const char* key, double value) {
    char buf[50];
    const std::uint32_t n = format_real(value, buf);
    return cos_dict_put_c_key_string(pcd, key, reinterpret_cast<const std::uint8_t*>(buf), n);
}
int cos_dict_put_c_key_bool(cos_dict_t* pcd, const char* key, bool value) {
    return cos_dict_put_c_strings(pcd, key, value ? "true" : "false");
}
int cos_dict_put_c_key_floats(cos_dict_t* pcd, const char* key, const float* values,
                              std::uint32_t count) {
    cos_array_t* pca = cos_array_from_floats(pcd->device, values, count,
                                             "cos_dict_put_c_key_floats");
    if (!pca) return_error(kq_error_vmerror);
    const int code = cos_dict_put_c_key_object(pcd, key, pca);
    // A failed put does not take the array over, so it is freed here. After success it is a direct
    // object and goes with the dictionary.
    if (code < 0) cos_free(pca, "cos_dict_put_c_key_floats");
    return code;
}
int cos_dict_put_c_key_object(cos_dict_t* pcd, const char* key, cos_object_t* pco) {
    cos_value_t v;
    return cos_dict_put_c_key(pcd, key, cos_object_value(&v, pco));
}
int cos_stream_put_c_strings(cos_stream_t* pcs, const char* key, const char* value) {
    // A stream and its dictionary are one object, so the dictionary functions work on it as they
    // are.
    return cos_dict_put_c_strings(cos_stream_dict(pcs), key, value);
}

// Returns a pointer into the dictionary, or null for an unknown key. A later put under the same
// key may change the value seen through it, and releasing the dictionary ends its life.
const cos_value_t* cos_dict_find(const cos_dict_t* pcd, const std::uint8_t* key_data,
                                 std::uint32_t key_size) {
    const cos_dict_element_t* e = find_element(pcd, key_data, key_size);
    return e ? &e->value : nullptr;
}
const cos_value_t* cos_dict_find_c_key(const cos_dict_t* pcd, const char* key) {
    return cos_dict_find(pcd, reinterpret_cast<const std::uint8_t*>(key),
                         static_cast<std::uint32_t>(std::strlen(key)));
}

int cos_dict_forall(const cos_dict_t* pcd, void* client_data,
                    int (*proc)(void* client_data, const std::uint8_t* key_data,
                                std::uint32_t key_size, const cos_value_t* v)) {
    for (const cos_dict_element_t* e = dict_head(pcd); e;
         e = static_cast<const cos_dict_element_t*>(e->next)) {
        // Any result other than zero ends the walk and is returned, so a callback can use a
        // positive value to stop early. The next link is read after the callback, which must leave
        // the current element in place.
        const int code = proc(client_data, e->key.data, e->key.size, &e->value);
        if (code != 0) return code;
    }
    return 0;
}

// Moves the elements themselves, without copying. Entries already in the target win, and the
// source is left empty. Moved elements are later freed from the target's memory, so both
// dictionaries must use the same one.
void cos_dict_move_all(cos_dict_t* to, cos_dict_t* from) {
    kq_memory_t* mem = mem_of(from);
    cos_element_t* head = to->elements;
    cos_element_t* e = from->elements;
    while (e) {
        cos_element_t* next = e->next;
        auto* pcde = static_cast<cos_dict_element_t*>(e);
        // A key that is in both would appear twice in the output, so the source's entry is freed
        // in full.
        if (find_element(to, pcde->key.data, pcde->key.size)) {
            cos_value_free(&pcde->value, mem, "cos_dict_move_all_from");
            free_key(pcde, mem, "cos_dict_move_all_from");
            kq_free_object(mem, e, "cos_dict_move_all_from");
        } else {
            // Each moved element goes to the front: A in the target and B, C in the source give C,
            // B, A. The target's head is updated at once, so the search above covers elements
            // moved earlier.
            e->next = head;
            head = e;
            to->elements = head;
        }
        e = next;
    }
    from->elements = nullptr;
}

int cos_dict_objects_write(const cos_dict_t* pcd, kx_device_pdf* pdev) {
    for (const cos_dict_element_t* e = dict_head(pcd); e;
         e = static_cast<const cos_dict_element_t*>(e->next)) {
        if (e->value.kind != COS_VALUE_OBJECT && e->value.kind != COS_VALUE_RESOURCE) continue;
        cos_object_t* pco = e->value.contents.object;
        // Unnumbered objects are skipped because they are written inside the dictionary, and the
        // flag keeps an object held under two keys from being written twice.
        if (pco->object_number && !pco->written_flag) {
            const int code = cos_write_object(pco, pdev, 5);
            if (code < 0) return code;
        }
    }
    return 0;
}

int cos_dict_objects_delete(cos_dict_t* pcd) {
    // Objects become direct so that releasing the dictionary frees them; an
    // object met a second time is cleared from its value so it is freed once.
    for (cos_element_t* e = pcd->elements; e; e = e->next) {
        auto* pcde = static_cast<cos_dict_element_t*>(e);
        if (pcde->value.kind != COS_VALUE_OBJECT && pcde->value.kind != COS_VALUE_RESOURCE)
            continue;
        cos_object_t* pco = pcde->value.contents.object;
        bool seen = false;
        // Looks through the elements before this one. Those already handled still carry their
        // object pointer unless they were duplicates, so the first holder is found.
        for (cos_element_t* p = pcd->elements; p != e; p = p->next) {
            const auto* prev = static_cast<const cos_dict_element_t*>(p);
            if ((prev->value.kind == COS_VALUE_OBJECT || prev->value.kind == COS_VALUE_RESOURCE) &&
                prev->value.contents.object == pco) {
                seen = true;
                break;
            }
        }
        if (seen) {
            // The constant kind owns nothing, so the second holder of an object has nothing to
            // free when the dictionary is released.
            cos_c_string_value(&pcde->value, "null");
        } else {
            // Number 0 is what makes cos_value_free free the object, and a resource has to become
            // an object value because resource values are left alone there.
            pco->object_number = 0;
            pcde->value.kind = COS_VALUE_OBJECT;
        }
    }
    return 0;
}

int cos_elements_write(stream* s, const cos_dict_element_t* pcde, kx_device_pdf* pdev,
                       bool do_newline, std::int64_t object_number) {
    if (!pcde) return 0;
    stream* save = pdev->output_stream;
    // The value writers send their output to the device's stream, so it is redirected to s for the
    // walk. Errors leave the loop by break so that the saved stream is put back in every case.
    pdev->output_stream = s;
    int code = 0;
    std::int64_t count = 0;
    for (; pcde; pcde = static_cast<const cos_dict_element_t*>(pcde->next)) {
        std::int64_t id = object_number;
        // For the key named by NoEncrypt, -1 is passed in place of the object number to both the
        // key and the value, including anything nested in it. The number is chosen anew for each
        // element, so the next key is back to normal.
        if (pdev->NoEncrypt.size != 0 &&
            bytes_equal(pdev->NoEncrypt.data, pdev->NoEncrypt.size, pcde->key.data,
                        pcde->key.size))
            id = -1;
        if ((code = pdfa_size_check(pdev, ++count, false)) < 0) break;
        if ((code = pdf_write_value(pdev, pcde->key.data, pcde->key.size, id)) < 0) break;
        if ((code = cos_value_write_spaced(&pcde->value, pdev, true, id)) < 0) break;
        // Newlines separate the elements; do_newline adds one after the last for callers that
        // write more behind it.
        if (pcde->next || do_newline) sputc(s, '\n');
    }
    pdev->output_stream = save;
    return code < 0 ? code : 0;
}

int cos_dict_elements_write(const cos_dict_t* pcd, kx_device_pdf* pdev) {
    return cos_elements_write(pdev->output_stream, dict_head(pcd), pdev, true, pcd->object_number);
}
int cos_stream_elements_write(const cos_stream_t* pcs, kx_device_pdf* pdev) {
    return cos_elements_write(pdev->output_stream, dict_head(pcs), pdev, true, pcs->object_number);
}

// ---- Streams ------------------------------------------------------------------------------------

cos_dict_t* cos_stream_dict(cos_stream_t* pcs) { return pcs; }
std::int64_t cos_stream_length(const cos_stream_t* pcs) { return pcs->stream_length; }

namespace {

// Appends bytes to a stream that keeps its data in memory, growing its
// buffer by doubling.
int cos_stream_memory_append(cos_stream_t* pcs, const std::uint8_t* data, std::uint32_t size) {
    // Added in 64 bits so that the sum cannot wrap before it is compared. The buffer sizes are
    // 32-bit, hence the limit.
    const std::uint64_t need = static_cast<std::uint64_t>(pcs->stream_length) + size;
    if (need > 0xffffffffu) return_error(kq_error_limitcheck);
    if (need > pcs->memory_capacity) {
        // Doubling keeps the number of copies low when data comes in small parts. Starting from
        // nothing, a need of 1000 bytes gives 256, 512, then 1024.
        std::uint64_t capacity = pcs->memory_capacity ? pcs->memory_capacity : 256;
        while (capacity < need) capacity *= 2;
        // Near the limit a doubled size may no longer fit in 32 bits, and the exact need is taken
        // instead: 0x80000000 would double to 0x100000000.
        if (capacity > 0xffffffffu) capacity = need;
        auto* grown = static_cast<std::uint8_t*>(kq_alloc_bytes(
            mem_of(pcs), static_cast<std::uint32_t>(capacity), "cos_stream_memory_append"));
        if (!grown) return_error(kq_error_vmerror);
        // The old bytes are copied before their buffer is freed, and the fields change after that,
        // so a failed allocation leaves the stream as it was.
        if (pcs->stream_length > 0)
            std::memcpy(grown, pcs->memory_data, static_cast<std::size_t>(pcs->stream_length));
        if (pcs->memory_data)
            kq_free_object(mem_of(pcs), pcs->memory_data, "cos_stream_memory_append");
        pcs->memory_data = grown;
        pcs->memory_capacity = static_cast<std::uint32_t>(capacity);
    }
    if (size) std::memcpy(pcs->memory_data + pcs->stream_length, data, size);
    pcs->stream_length += size;
    return 0;
}

}  // namespace

int cos_stream_keep_in_memory(cos_stream_t* pcs) {
    // The two ways of keeping data cannot be mixed in one stream, so the choice must be made while
    // it is still empty.
    if (pcs->pieces || pcs->stream_length != 0) return_error(kq_error_typecheck);
    pcs->in_memory = 1;
    return 0;
}

int cos_stream_add(cos_stream_t* pcs, std::uint32_t size) {
    // The last bytes of the streams file cannot belong to a stream kept in memory.
    if (pcs->in_memory) return_error(kq_error_typecheck);
    // The caller has just written size bytes to the streams file, so they end at its present
    // position. This must be called before anything else is written there.
    const std::int64_t position = pdf_streams_position(pcs->device);
    cos_stream_piece_t* head = pcs->pieces;
    // Bytes that directly follow the newest piece extend it. With a piece at 100 of size 50 and 30
    // more bytes ending at 180, 180 - 30 is 150, so the piece grows to 80. A sum beyond 32 bits
    // starts a new piece.
    if (head && head->position + head->size == position - size &&
        std::uint64_t{head->size} + size <= 0xffffffffu) {
        head->size += size;
    } else {
        auto* piece = static_cast<cos_stream_piece_t*>(
            kq_alloc_struct(mem_of(pcs), &st_cos_stream_piece, "cos_stream_add"));
        if (!piece) return_error(kq_error_vmerror);
        piece->position = position - size;
        piece->size = size;
        // The newest piece is the head, which lets the test above look at one piece and lets
        // cos_stream_release_pieces work back from the end of the file.
        piece->next = head;
        pcs->pieces = piece;
    }
    pcs->stream_length += size;
    return 0;
}

int cos_stream_add_bytes(cos_stream_t* pcs, const std::uint8_t* data, std::uint32_t size) {
    if (pcs->in_memory) return cos_stream_memory_append(pcs, data, size);
    std::uint32_t written = 0;
    const int status = sputs(pcs->device->streams_file.strm, data, size, &written);
    // A short write is an error, and no piece is recorded for it, so the stream does not claim
    // bytes that were not written.
    if (status < 0 || written != size) return_error(kq_error_ioerror);
    return cos_stream_add(pcs, size);
}

int cos_stream_add_stream_contents(cos_stream_t* pcs, stream* s) {
    // Reads from the beginning, so the source must be able to seek, and its position is changed by
    // the call.
    if (spseek(s, 0) < 0) return_error(kq_error_ioerror);
    std::uint8_t buf[200];
    for (;;) {
        std::uint32_t got = 0;
        const int status = sgets(s, buf, sizeof buf, &got);
        // The last bytes can arrive together with the end status, so they are added before the
        // status is looked at.
        if (got) {
            const int code = cos_stream_add_bytes(pcs, buf, got);
            if (code < 0) return code;
        }
        if (status == status_eod) break;
        // An error, or a stream that stops giving bytes before its end.
        if (status < 0 || got == 0) return_error(kq_error_ioerror);
    }
    return 0;
}

// Gives back the space of pieces lying at the very end of the streams file. Pieces with other data
// behind them cannot be cut off and remain part of the stream, so the stream need not be empty
// afterwards.
int cos_stream_release_pieces(cos_stream_t* pcs) {
    if (pcs->in_memory) {
        if (pcs->memory_data) kq_free_object(mem_of(pcs), pcs->memory_data, "cos_stream_release_pieces");
        pcs->memory_data = nullptr;
        pcs->memory_capacity = 0;
        pcs->stream_length = 0;
        return 0;
    }
    stream* s = pcs->device->streams_file.strm;
    std::int64_t end = stell(s);
    bool removed = false;
    // Works from the newest piece back, moving the end each time. With the end at 350 and pieces
    // at 300 of 50, 200 of 100 and 0 of 80, the first two go and the third stays, since 80 is not
    // 200.
    while (pcs->pieces && pcs->pieces->position + pcs->pieces->size == end) {
        cos_stream_piece_t* p = pcs->pieces;
        end = p->position;
        pcs->stream_length -= p->size;
        pcs->pieces = p->next;
        kq_free_object(mem_of(pcs), p, "cos_stream_release_pieces");
        removed = true;
    }
    // Moving the stream back makes the next data overwrite the released bytes. Without a removed
    // piece the position is already right.
    if (removed && spseek(s, end) < 0) return_error(kq_error_ioerror);
    return 0;
}

int cos_stream_contents_write(const cos_stream_t* pcs, kx_device_pdf* pdev) {
    stream* s = pdev->output_stream;
    if (pcs->in_memory) {
        if (pcs->stream_length == 0) return 0;
        const auto size = static_cast<std::uint32_t>(pcs->stream_length);
        const std::uint8_t* bytes = pcs->memory_data;
        stream_arcfour_state rc4;
        std::uint8_t* copy = nullptr;
        if (pdev->KeyLength != 0) {
            const int code = pdf_encrypt_init(pdev, pcs->object_number, &rc4);
            if (code < 0) return code;
            // Encryption works in place, so it is done on a copy; the object's own bytes stay
            // plain for a later comparison or a second use.
            copy = static_cast<std::uint8_t*>(
                kq_alloc_bytes(mem_of(pcs), size, "cos_stream_contents_write"));
            if (!copy) return_error(kq_error_vmerror);
            std::memcpy(copy, bytes, size);
            s_arcfour_process_buffer(&rc4, copy, size);
            bytes = copy;
        }
        std::uint32_t written = 0;
        const int status = sputs(s, bytes, size, &written);
        if (copy) kq_free_object(mem_of(pcs), copy, "cos_stream_contents_write");
        return status < 0 || written != size ? kq_note_error(kq_error_ioerror) : 0;
    }
    std::FILE* file = pdev->streams_file.file;
    sflush(s);
    // The pieces are read from the file directly, so buffered bytes must have reached it first.
    sflush(pdev->streams_file.strm);
    stream_arcfour_state rc4;
    stream_arcfour_state* state = nullptr;
    if (pdev->KeyLength != 0) {
        const int code = pdf_encrypt_init(pdev, pcs->object_number, &rc4);
        if (code < 0) return code;
        // One cipher state runs through all the pieces, since they form a single encrypted stream.
        // The order of the pieces therefore matters for the decryption as well as for the data.
        state = &rc4;
    }
    // The pieces are linked newest first and are turned round for the copy. The cast to the
    // element type relies on both structures having their next pointer in the same place.
    auto* self = const_cast<cos_stream_t*>(pcs);
    // Oldest piece first: the list is reversed for the walk and restored.
    auto* first = reinterpret_cast<cos_stream_piece_t*>(
        reverse_elements(reinterpret_cast<cos_element_t*>(self->pieces)));
    int code = 0;
    for (const cos_stream_piece_t* p = first; p && code >= 0; p = p->next) {
        // Inside a substream the copy is given the piece's position and does its own positioning;
        // otherwise the file is positioned here.
        if (pdev->substream_stack_depth > 0) {
            code = pdf_copy_data_safe(s, file, p->position, p->size, state);
        } else {
            // The file is shared with the code that appends to it, so its position is put back
            // after each piece. A failed seek leaves by break, so that the list is still restored
            // below.
            const std::int64_t here = kp_ftell_64(file);
            if (kp_fseek_64(file, p->position, SEEK_SET) != 0) {
                code = kq_error_ioerror;
                break;
            }
            code = pdf_copy_data(s, file, p->size, state);
            kp_fseek_64(file, here, SEEK_SET);
        }
    }
    self->pieces = reinterpret_cast<cos_stream_piece_t*>(
        reverse_elements(reinterpret_cast<cos_element_t*>(first)));
    return code;
}

// ---- COS write streams ----------------------------------------------------------------------------

namespace {

// Consumes the whole input on each call or reports an error. The write cursor is unused because
// the bytes go into the object's storage and not on to a next buffer.
int cos_write_stream_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write*,
                             bool) {
    auto* ss = static_cast<cos_write_stream_state_t*>(st);
    // The read cursor points one before the next byte and its limit at the last one, so the
    // difference is the count and the data starts at ptr + 1.
    const auto count = static_cast<std::uint32_t>(pr->limit - pr->ptr);
    if (ss->pcs->in_memory) {
        // No running digest: a comparison hashes the bytes in memory, and
        // the stream (an inline image's data) is seldom compared at all.
        if (cos_stream_memory_append(ss->pcs, pr->ptr + 1, count) < 0) return status_error;
        pr->ptr = pr->limit;
        return 0;
    }
    stream* target = ss->target;
    // Taken before the write, so the difference afterwards is what went into the target.
    const std::int64_t start = stell(target);
    std::uint32_t written = 0;
    const int status = sputs(target, pr->ptr + 1, count, &written);
    if (status < 0 || written != count) return status_error;
    // The digest runs along with the writing, which spares a later comparison from reading the
    // data back.
    kq_md5_append(&ss->pcs->digest_state, pr->ptr + 1, count);
    pr->ptr = pr->limit;
    // Flushed before cos_stream_add, which takes the streams file's position as the end of the new
    // piece.
    sflush(target);
    if (cos_stream_add(ss->pcs, static_cast<std::uint32_t>(stell(target) - start)) < 0)
        return status_error;
    return 0;
}

int cos_write_stream_close(stream* s) {
    auto* ss = static_cast<cos_write_stream_state_t*>(s->state);
    // The last buffered bytes must pass through the process procedure before the digest is
    // finished, or they would be missing from it.
    sflush(s);
    // Closes filters placed over the streams file but stops at that file's own stream, which other
    // objects go on using.
    const int status = s_close_filters(&ss->target, ss->pdev->streams_file.strm);
    // Data in memory has no running digest, so its digest must not be marked valid;
    // hash_cos_stream works it out when needed.
    if (!ss->pcs->in_memory) {
        kq_md5_finish(&ss->pcs->digest_state, ss->pcs->digest);
        ss->pcs->digest_valid = 1;
    }
    return status < 0 ? status : s_std_close(s);
}

}  // namespace

const stream_template cos_write_stream_template = {
    &st_cos_write_stream_state,   // stype
    nullptr,                      // init
    cos_write_stream_process,     // process
    1,                            // min_in_size
    1,                            // min_out_size
    nullptr,                      // release
    nullptr,                      // set_defaults
    nullptr,                      // reinit
};

stream* cos_write_stream_alloc(cos_stream_t* pcs, kx_device_pdf* pdev, const char* cname) {
    kq_memory_t* mem = pdev->output_memory;
    stream* s = s_alloc(mem, cname);
    auto* ss = static_cast<cos_write_stream_state_t*>(
        s_alloc_state(mem, &st_cos_write_stream_state, cname));
    auto* buf = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, 512, cname));
    // The three allocations are tested together, and those that succeeded are freed, so a null
    // result leaves nothing behind.
    if (!s || !ss || !buf) {
        if (buf) kq_free_object(mem, buf, cname);
        if (ss) kq_free_object(mem, ss, cname);
        if (s) kq_free_object(mem, s, cname);
        return nullptr;
    }
    s_init_state(ss, &cos_write_stream_template, mem);
    ss->pcs = pcs;
    // Any earlier digest no longer matches once new data is written. The flag stays 0 until the
    // stream is closed, and until then a comparison hashes the stored bytes.
    pcs->digest_valid = 0;
    kq_md5_init(&pcs->digest_state);
    std::memset(pcs->digest, 0, sizeof pcs->digest);
    ss->pdev = pdev;
    ss->s = s;
    ss->target = pdev->streams_file.strm;
    ss->save_strm = nullptr;
    if (s_init_filter(s, ss, buf, 512, pdev->streams_file.strm) < 0) {
        kq_free_object(mem, buf, cname);
        kq_free_object(mem, ss, cname);
        kq_free_object(mem, s, cname);
        return nullptr;
    }
    // The standard close would neither finish the digest nor close the filters below. Seeking is
    // refused because the data is recorded as pieces in the order it arrives.
    s->procs.close = cos_write_stream_close;
    s->procs.seek = s_std_noseek;
    s->procs.available = s_std_noavailable;
    return s;
}

stream* cos_write_stream_from_pipeline(stream* s) {
    while (s && s->state && s->state->filter_class != &cos_write_stream_template) s = s->target;
    return s;
}

cos_stream_t* cos_stream_from_pipeline(stream* s) {
    stream* ws = cos_write_stream_from_pipeline(s);
    return ws ? static_cast<cos_write_stream_state_t*>(ws->state)->pcs : nullptr;
}

// ---- The parameter-list writer --------------------------------------------------------------------

namespace {

// Turns a parameter into a dictionary entry. Number arrays become array objects, and other
// accepted values are stored as the text the parameter printer gives, so the dictionary can write
// them without knowing their type.
int cos_param_put_typed(kq_param_list* plist, const char* key, kq_param_typed_value* pvalue) {
    auto* pclist = static_cast<cos_param_list_writer*>(plist);
    cos_dict_t* pcd = pclist->pcd;
    kq_memory_t* mem = mem_of(pcd);
    const std::size_t key_len = std::strlen(key);
    // The buffer has 100 bytes and the slash takes one, so 99 is the longest name that fits.
    if (key_len > 99) return_error(kq_error_limitcheck);
    std::uint8_t key_chars[100];
    key_chars[0] = '/';
    std::memcpy(key_chars + 1, key, key_len);
    cos_value_t value;
    int code;
    switch (pvalue->type) {
    case kq_param_type_int_array:
    case kq_param_type_float_array: {
        cos_array_t* pca = cos_array_alloc(pcd->device, "cos_param_put(array)");
        if (!pca) return_error(kq_error_vmerror);
        const bool ints = pvalue->type == kq_param_type_int_array;
        const std::uint32_t n = ints ? pvalue->value.ia.size : pvalue->value.fa.size;
        code = 0;
        for (std::uint32_t i = 0; i < n && code >= 0; ++i)
            code = ints ? cos_array_add_int(pca, pvalue->value.ia.data[i])
                        : cos_array_add_real(pca, pvalue->value.fa.data[i]);
        if (code < 0) {
            cos_free(pca, "cos_param_put(array)");
            return code;
        }
        // The array has no object number, so it will be written in place and freed with the
        // dictionary entry.
        cos_object_value(&value, pca);
        break;
    }
    case kq_param_type_string_array:
    case kq_param_type_name_array:
        return_error(kq_error_typecheck);
    default: {
        // The value as the parameter printer writes it under an empty key:
        // printed into a local area when it fits there (a value that fills
        // the area may have been cut), else measured first and printed into
        // a string of that length.
        param_printer_params_t ppp = param_printer_params_default;
        ppp.prefix = ppp.suffix = ppp.item_prefix = ppp.item_suffix = nullptr;
        ppp.print_flags = pclist->print_ok;
        auto print_value = [&](stream* ps) {
            printer_param_list_t pr;
            s_init_param_printer(&pr, &ppp, ps);
            const int c = param_print_typed(&pr, "", pvalue);
            s_release_param_printer(&pr);
            return c;
        };
        std::uint8_t local[128];
        stream s;
        s_init(&s, nullptr);
        swrite_string(&s, local, sizeof local);
        code = print_value(&s);
        auto len = static_cast<std::uint32_t>(stell(&s));
        const std::uint8_t* printed = local;
        std::uint8_t* str = nullptr;
        // A length equal to the buffer's size is treated as possibly cut short. A failed first
        // print also comes here, since lack of room may have caused it; an error in the measuring
        // pass is then a real one.
        if (code < 0 || len >= sizeof local) {
            s_init(&s, nullptr);
            swrite_position_only(&s);
            code = print_value(&s);
            if (code < 0) return code;
            len = static_cast<std::uint32_t>(stell(&s));
            str = kq_alloc_string(mem, len ? len : 1, "cos_param_put(string)");
            if (!str) return_error(kq_error_vmerror);
            s_init(&s, nullptr);
            // The buffer has exactly the measured length, so both passes must print the same text;
            // they do because they share the printer settings and the value.
            swrite_string(&s, str, len);
            code = print_value(&s);
            if (code < 0) {
                kq_free_string(mem, str, len ? len : 1, "cos_param_put(string)");
                return code;
            }
            printed = str;
        }
        // Drop the key's "/" and the blank the printer may have put after it;
        // the value keeps a string of its own length.
        const std::uint32_t skip = len > 1 && printed[1] == ' ' ? 2 : len > 0 ? 1 : 0;
        const std::uint32_t rest = len - skip;
        // A fresh string is needed because it will be freed by its recorded size; one still
        // carrying the prefix would have another start and length.
        std::uint8_t* fitted = kq_alloc_string(mem, rest ? rest : 1, "cos_param_put(string)");
        if (fitted && rest) std::memcpy(fitted, printed + skip, rest);
        if (str) kq_free_string(mem, str, len ? len : 1, "cos_param_put(string)");
        if (!fitted) return_error(kq_error_vmerror);
        str = fitted;
        cos_string_value(&value, str, rest);
        break;
    }
    }
    // The put copies the key, which is in a local buffer, and takes over the value. The length
    // counts the added slash.
    code = cos_dict_put_no_copy(pcd, key_chars, static_cast<std::uint32_t>(key_len + 1), &value);
    // The put leaves the value with its caller on failure, so the string or array made above is
    // freed here.
    if (code < 0) cos_value_free(&value, mem, "cos_param_put");
    return code;
}

}  // namespace

const kq_param_list_procs cos_param_list_writer_procs = {
    cos_param_put_typed,          // xmit_typed
    nullptr,                      // begin_xmit_collection
    nullptr,                      // end_xmit_collection
    nullptr,                      // next_key
    kq_param_request_default,     // request
    kq_param_requested_default,   // requested
    nullptr,                      // get_policy
    nullptr,                      // signal_error
    nullptr,                      // commit
};

// The list borrows the dictionary and does not free it, so the dictionary must live as long as
// parameters are being written. print_ok is handed to the printer as its flags.
int cos_param_list_writer_init(cos_param_list_writer* pclist, cos_dict_t* pcd, int print_ok) {
    kq_param_list_init(pclist, &cos_param_list_writer_procs, mem_of(pcd));
    pclist->pcd = pcd;
    pclist->print_ok = print_ok;
    return 0;
}

}  // namespace corvane
