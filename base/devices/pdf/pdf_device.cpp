// The PDF writer's temporary files and the output helpers its object model
// writes with.
#include "base/devices/pdf/pdf_device.h"

#include <cstring>

#include "base/core/errors.h"
#include "base/stream/file_stream.h"
#include "base/stream/stream.h"
#include "base/param/param_print.h"
#include "base/stream/stream_print.h"

namespace corvane {

// Creates the scratch file and a write stream over it, both tied to output_memory, which
// pdf_close_temp_file must find unchanged to free them. The record is cleared first, so any
// earlier contents are lost, not released.
int pdf_open_temp_file(kx_device_pdf* pdev, pdf_temp_file_t* ptf, std::uint32_t buffer_size) {
    kq_memory_t* mem = pdev->output_memory;
    std::memset(static_cast<void*>(ptf), 0, sizeof *ptf);
    ptf->file = kp_open_scratch_file(mem, "kq_", ptf->file_name, "w+");
    if (!ptf->file) return_error(kq_error_ioerror);
    ptf->strm_buf = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, buffer_size, "pdf_open_temp_file(buf)"));
    ptf->strm = s_alloc(mem, "pdf_open_temp_file(strm)");
    // Both allocations are tried before either is tested, so the cleanup has to cope with just one
    // of them having succeeded.
    if (!ptf->strm_buf || !ptf->strm) {
        if (ptf->strm) kq_free_object(mem, ptf->strm, "pdf_open_temp_file(strm)");
        if (ptf->strm_buf) kq_free_object(mem, ptf->strm_buf, "pdf_open_temp_file(buf)");
        std::fclose(ptf->file);
        std::remove(ptf->file_name);
        // Clearing the record again leaves no dangling pointers: a later pdf_close_temp_file on it
        // finds neither stream nor file and returns 0.
        std::memset(static_cast<void*>(ptf), 0, sizeof *ptf);
        return_error(kq_error_vmerror);
    }
    swrite_file(ptf->strm, ptf->file, ptf->strm_buf, buffer_size);
    // Closing the stream must leave the file to pdf_close_temp_file.
    ptf->strm->procs.close = ptf->strm->procs.flush;
    return 0;
}

int pdf_close_temp_file(kx_device_pdf* pdev, pdf_temp_file_t* ptf) {
    kq_memory_t* mem = pdev->output_memory;
    int code = 0;
    if (ptf->strm) {
        // Close was redirected to flush when the stream was opened, so this pushes buffered bytes
        // into the file, which must still be open; only then can the stream and its buffer be
        // freed.
        if (sclose(ptf->strm) < 0) code = kq_error_ioerror;
        kq_free_object(mem, ptf->strm, "pdf_close_temp_file(strm)");
        kq_free_object(mem, ptf->strm_buf, "pdf_close_temp_file(buf)");
    }
    if (ptf->file) {
        if (std::ferror(ptf->file) || std::fclose(ptf->file) != 0) code = kq_error_ioerror;
        std::remove(ptf->file_name);
    }
    // Comes last because file_name is needed by the removal above.
    std::memset(static_cast<void*>(ptf), 0, sizeof *ptf);
    return code;
}

std::int64_t pdf_streams_position(const kx_device_pdf* pdev) { return stell(pdev->streams.strm); }

// ---- Output helpers -------------------------------------------------------------

void pdf_put_name_chars(kx_device_pdf* pdev, const std::uint8_t* data, std::uint32_t size) {
    stream* s = pdev->strm;
    for (std::uint32_t i = 0; i < size; ++i) {
        const std::uint8_t c = data[i];
        switch (c) {
        case 0:
            // A PDF name cannot hold a null character even as #00, so a plain-letter marker takes
            // its place.
            stream_puts(s, "BnZr");
            break;
        case '#': case '%': case '(': case ')': case '/': case '<': case '>':
        case '[': case ']': case '{': case '}': {
            char hex[4];
            // '#' is escaped too, or a reader would take it for the start of an escape. The four
            // bytes hold '#', two digits and the terminator.
            std::snprintf(hex, sizeof hex, "#%02x", c);
            stream_puts(s, hex);
            break;
        }
        default:
            // A space becomes #20 and byte 0xE9 becomes #e9, so "A B" is written as A#20B.
            if (c < '!' || c > '~') {
                char hex[4];
                std::snprintf(hex, sizeof hex, "#%02x", c);
                stream_puts(s, hex);
            } else {
                sputc(s, c);
            }
        }
    }
}

void pdf_put_name(kx_device_pdf* pdev, const std::uint8_t* data, std::uint32_t size) {
    // The slash is written directly because pdf_put_name_chars would turn it into #2f.
    sputc(pdev->strm, '/');
    pdf_put_name_chars(pdev, data, size);
}

int pdf_encrypt_init(kx_device_pdf* pdev, std::int64_t object_number, stream_arcfour_state* state) {
    if (!pdev->encrypt_init) return_error(kq_error_Fatal);
    return pdev->encrypt_init(pdev, object_number, state);
}

int pdf_write_value(kx_device_pdf* pdev, const std::uint8_t* data, std::uint32_t size,
                    std::int64_t object_number) {
    stream* s = pdev->strm;
    if (size == 0) return 0;
    if (data[0] == '/') {
        // The stored slash is skipped since pdf_put_name writes its own.
        pdf_put_name(pdev, data + 1, size - 1);
        return 0;
    }
    // With size 7 the name is the 3 bytes from offset 3; the smallest match, size 4, gives an
    // empty name.
    if (size > 3 && data[0] == 0 && data[1] == 0 && data[size - 1] == 0) {
        // The binary name form: two zero bytes, "/", the name, a zero byte.
        pdf_put_name(pdev, data + 3, size - 4);
        return 0;
    }
    // An object number of -1 exempts the value from encryption, so its string is written as it
    // stands.
    if (data[0] == '(' && size >= 2 && pdev->KeyLength != 0 && object_number != -1)
        return_error(kq_error_Fatal);   // never in the clear
    std::uint32_t written = 0;
    sputs(s, data, size, &written);
    return 0;
}

std::int64_t pdf_open_separate(kx_device_pdf* pdev, std::int64_t object_number, int) {
    // The generation is always 0. No position is recorded and no stream is switched here, so
    // pdev->strm must already be the intended output.
    pprintld1(pdev->strm, "%ld 0 obj\n", static_cast<long>(object_number));
    return object_number;
}

int pdf_end_separate(kx_device_pdf* pdev, int) {
    stream_puts(pdev->strm, "endobj\n");
    return 0;
}

int pdf_copy_data(stream* s, std::FILE* file, std::int64_t count, stream_arcfour_state* state) {
    std::uint8_t buf[512];
    while (count > 0) {
        // A count of 1300 is copied as 512, 512 and 276 bytes.
        const std::size_t want = count < 512 ? static_cast<std::size_t>(count) : 512;
        const std::size_t got = std::fread(buf, 1, want, file);
        // The state carries over from chunk to chunk, so the cipher runs as one continuous
        // sequence over the whole copy.
        if (state) s_arcfour_process_buffer(state, buf, static_cast<std::uint32_t>(got));
        std::uint32_t written = 0;
        sputs(s, buf, static_cast<std::uint32_t>(got), &written);
        // Without this exit, reading at end of file would return 0 bytes forever and count would
        // never fall.
        if (got != want) break;
        count -= static_cast<std::int64_t>(got);
    }
    return 0;
}

int pdf_copy_data_safe(stream* s, std::FILE* file, std::int64_t position, std::int64_t count) {
    std::uint8_t buf[512];
    while (count > 0) {
        const std::size_t want = count < 512 ? static_cast<std::size_t>(count) : 512;
        // The append position is saved and restored around each read, so later writes land where
        // they would have. The seeks also satisfy the C rule that reads and writes on an update
        // file be separated by repositioning.
        const std::int64_t here = kp_ftell_64(file);
        kp_fseek_64(file, position, SEEK_SET);
        const std::size_t got = std::fread(buf, 1, want, file);
        kp_fseek_64(file, here, SEEK_SET);
        std::uint32_t written = 0;
        sputs(s, buf, static_cast<std::uint32_t>(got), &written);
        // If the stream writes to this same file, its bytes must go out at the restored position
        // before the next pass seeks away.
        sflush(s);
        if (got != want) break;
        position += static_cast<std::int64_t>(got);
        count -= static_cast<std::int64_t>(got);
    }
    return 0;
}

}  // namespace corvane
