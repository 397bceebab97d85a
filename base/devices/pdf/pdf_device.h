// The PDF writer's device record, first cut: the members its object model
// (cos.h) reads, and the few output helpers the object model writes with.
//
// The writer keeps stream data in a temporary "streams" file and writes
// indirect objects through the device's current output stream `strm`.
//
// Encryption goes through one hook, `encrypt_init`, which keys an RC4 state
// for an object.  The security code that computes object keys sets it; until
// then it is none, and asking to encrypt (KeyLength not 0) is an error
// rather than output written in the clear.
#pragma once

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "base/devices/vector/vector_device.h"
#include "base/param/param_list.h"
#include "base/platform/kp_unix.h"
#include "base/stream/filter_rc4.h"

namespace corvane {

struct stream;

// A temporary file of the writer with a write stream over it.
struct pdf_temp_file_t {
    std::FILE* file;
    stream* strm;
    std::uint8_t* strm_buf;
    stream* save_strm;                    // the output stream while this one is the output
    char file_name[kp_file_name_sizeof];
};
static_assert(std::is_trivially_copyable_v<pdf_temp_file_t>);

struct kx_device_pdf : kx_device_vector {
    stream* strm;                         // the current output stream
    pdf_temp_file_t streams;              // stream data of COS streams
    int PDFA;                             // PDF/A output requested (cleared when given up)
    int PDFACompatibilityPolicy;          // 0, 1 or 2
    int pdfax_abandoned;                  // PDF/A output was given up
    kq_param_string NoEncrypt;            // a key whose value is never encrypted
    int KeyLength;                        // 0: no encryption
    // Keys an RC4 state for the object; none until the security code sets it.
    int (*encrypt_init)(kx_device_pdf* pdev, std::int64_t object_number,
                        stream_arcfour_state* state);
    int substream_stack_depth;            // nested content streams in progress
};
static_assert(std::is_trivially_copyable_v<kx_device_pdf>);

// Opens a temporary file ("kq_" prefix, mode "w+") with a write stream of
// `buffer_size` bytes from the device's output memory.  0, -12 when the
// file cannot be created, -25.
int pdf_open_temp_file(kx_device_pdf* pdev, pdf_temp_file_t* ptf, std::uint32_t buffer_size);
// Closes the stream and the file and removes the file; 0 or -12.
int pdf_close_temp_file(kx_device_pdf* pdev, pdf_temp_file_t* ptf);

// Byte position in the streams file's write stream.
std::int64_t pdf_streams_position(const kx_device_pdf* pdev);

// ---- Output helpers -------------------------------------------------------------

// Name characters: 0 as "BnZr"; '#', '%', '(', ')', '/', '<', '>', '[',
// ']', '{', '}' and bytes outside '!'..'~' as "#%02x"; the rest as is.
void pdf_put_name_chars(kx_device_pdf* pdev, const std::uint8_t* data, std::uint32_t size);
// "/" and the name characters.
void pdf_put_name(kx_device_pdf* pdev, const std::uint8_t* data, std::uint32_t size);
// Keys the state for the object through the device's hook; -100 when
// encryption is asked for and no hook is set.
int pdf_encrypt_init(kx_device_pdf* pdev, std::int64_t object_number, stream_arcfour_state* state);
// Writes a stored value: a name ("/..." or the binary form "\0\0/...\0")
// through pdf_put_name, anything else as it is.  object_number is the
// encryption number (-1 for none): with encryption on, a literal string
// of an object is not written in the clear; it is refused with -100 until
// string encryption exists.
int pdf_write_value(kx_device_pdf* pdev, const std::uint8_t* data, std::uint32_t size,
                    std::int64_t object_number);
// "%ld 0 obj\n" and "endobj\n" around an indirect object written to the
// current output stream; the object number is returned.
std::int64_t pdf_open_separate(kx_device_pdf* pdev, std::int64_t object_number, int kind);
int pdf_end_separate(kx_device_pdf* pdev, int kind);
// Copies count bytes from the file's current position to the stream in
// chunks of at most 512, each enciphered when a state is given; stops
// early at a short read.
int pdf_copy_data(stream* s, std::FILE* file, std::int64_t count, stream_arcfour_state* state);
// The same from `position` of a file still being appended to: each chunk is
// read at its place and the file position put back; the stream is flushed
// after each chunk.
int pdf_copy_data_safe(stream* s, std::FILE* file, std::int64_t position, std::int64_t count);

}  // namespace corvane
