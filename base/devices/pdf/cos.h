// The PDF writer's object model: values, arrays, dictionaries and streams
// held in memory, each optionally carrying a PDF object number, compared
// for equality and serialised to exact bytes.
//
// A value is PDF text in the form it is written ("/Type", "(abc)", "12",
// "3 0 R", a whole array as text ...), an object, or an object written as a
// resource name.  Containers own what they hold: an owned string and a
// direct (unnumbered) object are freed with their container; a numbered
// object is owned elsewhere and only referred to.  A stream's data never
// normally lies in the writer's streams temporary file, and the stream keeps
// the (position, size) pieces, their total length and an MD5 digest of the
// data.  A stream asked to keep its data in memory (a small inline image,
// copied into a content stream at once) holds the bytes itself instead.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/devices/pdf/pdf_device.h"
#include "base/param/param_list.h"
#include "base/stream/filter_md5.h"
#include "base/stream/stream.h"

namespace corvane {

struct cos_object_t;
struct cos_element_t;
struct cos_stream_piece_t;
struct pdf_resource_t;

// ---- Values -------------------------------------------------------------------

enum cos_value_kind : int {
    COS_VALUE_SCALAR = 0,     // owned string
    COS_VALUE_CONST = 1,      // constant string, never copied or freed
    COS_VALUE_OBJECT = 2,
    COS_VALUE_RESOURCE = 3,   // an object written as its resource name
};

struct cos_value_t {
    int kind;   // cos_value_kind
    union {
        struct {
            const std::uint8_t* data;
            std::uint32_t size;
        } chars;
        cos_object_t* object;
    } contents;
};
static_assert(std::is_trivially_copyable_v<cos_value_t>);

// ---- Objects ------------------------------------------------------------------

struct cos_kind_procs {
    void (*release)(cos_object_t* pco, const char* cname);
    int (*write)(const cos_object_t* pco, kx_device_pdf* pdev, std::int64_t object_number);
    // 1 equal, 0 different, negative error.
    int (*equal)(const cos_object_t* a, const cos_object_t* b, kx_device_pdf* pdev);
};
extern const cos_kind_procs cos_generic_procs;
extern const cos_kind_procs cos_array_procs;
extern const cos_kind_procs cos_dict_procs;
extern const cos_kind_procs cos_stream_procs;

struct cos_object_t {
    const cos_kind_procs* kind_procs;
    std::int64_t object_number;        // 0: a direct object
    cos_element_t* elements;           // array or dictionary elements
    cos_stream_piece_t* pieces;        // a stream's pieces, newest first
    kx_device_pdf* device;
    pdf_resource_t* resource;          // the resource the object belongs to, or none
    std::uint8_t open_flag;
    std::uint8_t form_flag;
    std::uint8_t written_flag;
    std::uint8_t image_open_flag;      // a named image whose image is being written into it
    std::int64_t stream_length;        // total bytes of a stream's pieces
    stream* feeding_stream;            // a filter chain still writing into the stream, or none
    kq_md5_state digest_state;         // running MD5 of the stream's data
    int digest_valid;
    std::uint8_t digest[16];
    int in_memory;                     // the data lies in memory_data, not in the streams file
    std::uint8_t* memory_data;
    std::uint32_t memory_capacity;
};
static_assert(std::is_trivially_copyable_v<cos_object_t>);
extern const kq_struct_type_t st_cos_object;   // "cos_object_t"

struct cos_element_t {
    cos_element_t* next;
};
extern const kq_struct_type_t st_cos_element;   // "cos_element_t"

struct cos_array_element_t : cos_element_t {
    std::int64_t index;
    cos_value_t value;
};
extern const kq_struct_type_t st_cos_array_element;   // "cos_array_element_t"

struct cos_dict_element_t : cos_element_t {
    struct {
        const std::uint8_t* data;
        std::uint32_t size;
    } key;                               // with its slash: "/Type"
    int key_owned;                       // the element frees the key bytes
    cos_value_t value;
};
extern const kq_struct_type_t st_cos_dict_element;   // "cos_dict_element_t"

struct cos_stream_piece_t {
    cos_stream_piece_t* next;
    std::int64_t position;               // in the streams temporary file
    std::uint32_t size;
};
extern const kq_struct_type_t st_cos_stream_piece;   // "cos_stream_piece_t"

using cos_array_t = cos_object_t;
using cos_dict_t = cos_object_t;
using cos_stream_t = cos_object_t;

// ---- Objects: making, freeing, writing ------------------------------------------

cos_object_t* cos_object_alloc(kx_device_pdf* pdev, const char* cname);
cos_array_t* cos_array_alloc(kx_device_pdf* pdev, const char* cname);
cos_dict_t* cos_dict_alloc(kx_device_pdf* pdev, const char* cname);
cos_stream_t* cos_stream_alloc(kx_device_pdf* pdev, const char* cname);
void cos_object_init(cos_object_t* pco, kx_device_pdf* pdev, const cos_kind_procs* procs);
// Gives a generic object its kind; -20 when it has one already.
int cos_become(cos_object_t* pco, const cos_kind_procs* procs);
void cos_release(cos_object_t* pco, const char* cname);
void cos_free(cos_object_t* pco, const char* cname);
kq_memory_t* cos_object_memory(const cos_object_t* pco);
// The object's body into the device's current output stream.
int cos_write(const cos_object_t* pco, kx_device_pdf* pdev, std::int64_t object_number);
// A numbered, not yet written object as an indirect object; -100 when it
// has no number or was written already.
int cos_write_object(cos_object_t* pco, kx_device_pdf* pdev, int kind);
int cos_value_write(const cos_value_t* pcv, kx_device_pdf* pdev);
int cos_value_write_spaced(const cos_value_t* pcv, kx_device_pdf* pdev, bool do_space,
                           std::int64_t object_number);
int cos_value_equal(const cos_value_t* a, const cos_value_t* b, kx_device_pdf* pdev);
void cos_value_free(const cos_value_t* pcv, kq_memory_t* mem, const char* cname);

// ---- Values ------------------------------------------------------------------------

const cos_value_t* cos_string_value(cos_value_t* pcv, const std::uint8_t* data,
                                    std::uint32_t size);
const cos_value_t* cos_c_string_value(cos_value_t* pcv, const char* str);
const cos_value_t* cos_object_value(cos_value_t* pcv, cos_object_t* pco);
const cos_value_t* cos_resource_value(cos_value_t* pcv, cos_object_t* pco);

// ---- Arrays -------------------------------------------------------------------------

// The largest distance past the current end at which an element may be put.
inline constexpr std::int64_t cos_array_max_gap = 65535;

int cos_array_put(cos_array_t* pca, std::int64_t index, const cos_value_t* pvalue);
int cos_array_put_no_copy(cos_array_t* pca, std::int64_t index, const cos_value_t* pvalue);
int cos_array_add(cos_array_t* pca, const cos_value_t* pvalue);
int cos_array_add_no_copy(cos_array_t* pca, const cos_value_t* pvalue);
int cos_array_add_c_string(cos_array_t* pca, const char* str);
int cos_array_add_int(cos_array_t* pca, int i);
int cos_array_add_real(cos_array_t* pca, double r);
int cos_array_add_object(cos_array_t* pca, cos_object_t* pco);
cos_array_t* cos_array_from_floats(kx_device_pdf* pdev, const float* values, std::uint32_t count,
                                   const char* cname);
int cos_array_unadd(cos_array_t* pca, cos_value_t* pvalue);
const cos_array_element_t* cos_array_element_first(const cos_array_t* pca);
const cos_array_element_t* cos_array_element_next(const cos_array_element_t* pca,
                                                  std::int64_t* pindex,
                                                  const cos_value_t** ppvalue);

// ---- Dictionaries ----------------------------------------------------------------------

int cos_dict_put(cos_dict_t* pcd, const std::uint8_t* key_data, std::uint32_t key_size,
                 const cos_value_t* pvalue);
int cos_dict_put_no_copy(cos_dict_t* pcd, const std::uint8_t* key_data, std::uint32_t key_size,
                         const cos_value_t* pvalue);
int cos_dict_put_c_key(cos_dict_t* pcd, const char* key, const cos_value_t* pvalue);
int cos_dict_put_c_key_string(cos_dict_t* pcd, const char* key, const std::uint8_t* data,
                              std::uint32_t size);
int cos_dict_put_c_strings(cos_dict_t* pcd, const char* key, const char* value);
int cos_dict_put_string(cos_dict_t* pcd, const std::uint8_t* key_data, std::uint32_t key_size,
                        const std::uint8_t* value_data, std::uint32_t value_size);
int cos_dict_put_string_copy(cos_dict_t* pcd, const char* key, const char* value);
int cos_dict_put_c_key_int(cos_dict_t* pcd, const char* key, int value);
int cos_dict_put_c_key_real(cos_dict_t* pcd, const char* key, double value);
int cos_dict_put_c_key_bool(cos_dict_t* pcd, const char* key, bool value);
int cos_dict_put_c_key_floats(cos_dict_t* pcd, const char* key, const float* values,
                              std::uint32_t count);
int cos_dict_put_c_key_object(cos_dict_t* pcd, const char* key, cos_object_t* pco);
int cos_stream_put_c_strings(cos_stream_t* pcs, const char* key, const char* value);
const cos_value_t* cos_dict_find(const cos_dict_t* pcd, const std::uint8_t* key_data,
                                 std::uint32_t key_size);
const cos_value_t* cos_dict_find_c_key(const cos_dict_t* pcd, const char* key);
int cos_dict_forall(const cos_dict_t* pcd, void* client_data,
                    int (*proc)(void* client_data, const std::uint8_t* key_data,
                                std::uint32_t key_size, const cos_value_t* v));
// Moves the elements of `from` whose keys `to` lacks to the front of `to`;
// frees the others; `from` ends empty.
void cos_dict_move_all(cos_dict_t* to, cos_dict_t* from);
int cos_dict_objects_write(const cos_dict_t* pcd, kx_device_pdf* pdev);
int cos_dict_objects_delete(cos_dict_t* pcd);
int cos_dict_elements_write(const cos_dict_t* pcd, kx_device_pdf* pdev);
int cos_stream_elements_write(const cos_stream_t* pcs, kx_device_pdf* pdev);
// Writes the elements to `s` (made the output for the time), each followed
// by a newline except the last (which gets one only with do_newline).
int cos_elements_write(stream* s, const cos_dict_element_t* pcde, kx_device_pdf* pdev,
                       bool do_newline, std::int64_t object_number);

// ---- Streams ----------------------------------------------------------------------------

cos_dict_t* cos_stream_dict(cos_stream_t* pcs);
std::int64_t cos_stream_length(const cos_stream_t* pcs);
// Records that the last `size` bytes of the streams file belong to the stream.
int cos_stream_add(cos_stream_t* pcs, std::uint32_t size);
int cos_stream_add_bytes(cos_stream_t* pcs, const std::uint8_t* data, std::uint32_t size);
int cos_stream_add_stream_contents(cos_stream_t* pcs, stream* s);
// Makes an empty stream keep its data in memory from now on; -20 when it
// already holds data.
int cos_stream_keep_in_memory(cos_stream_t* pcs);
// Drops the stream's pieces that end the streams file and gives their space
// back; -12 when the file cannot be positioned.
int cos_stream_release_pieces(cos_stream_t* pcs);
// The stream's data (pieces oldest first) into the current output stream.
int cos_stream_contents_write(const cos_stream_t* pcs, kx_device_pdf* pdev);

// A write stream (512-byte buffer) whose bytes are appended to the stream,
// its MD5 kept on the fly; none when memory runs out.
stream* cos_write_stream_alloc(cos_stream_t* pcs, kx_device_pdf* pdev, const char* cname);
stream* cos_write_stream_from_pipeline(stream* s);
cos_stream_t* cos_stream_from_pipeline(stream* s);

struct cos_write_stream_state_t : stream_state {
    cos_stream_t* pcs;
    kx_device_pdf* pdev;
    stream* s;       // the write stream itself
    stream* target;  // the streams file's stream
    stream* save_strm;   // the device's output stream before an aside made this the output
};
extern const kq_struct_type_t st_cos_write_stream_state;   // "cos_write_stream_state_t"
extern const stream_template cos_write_stream_template;

// ---- A parameter list whose writes become dictionary entries ----------------------------

struct cos_param_list_writer : kq_param_list {
    cos_dict_t* pcd;
    int print_ok;   // print flags handed to the parameter printer
};
extern const kq_param_list_procs cos_param_list_writer_procs;
int cos_param_list_writer_init(cos_param_list_writer* pclist, cos_dict_t* pcd, int print_ok);

}  // namespace corvane
