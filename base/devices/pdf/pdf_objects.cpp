// Indirect objects of the PDF writer: object numbers, the positions
// recorded in the xref temporary file, objects written aside into the
// asides file, per-object encryption of streams, and copying of temporary
// files into the output.
#include <cstring>

#include "base/core/errors.h"
#include "base/devices/pdf/pdf_device.h"
#include "base/param/param_print.h"
#include "base/stream/stream.h"
#include "base/stream/stream_print.h"

namespace corvane {

namespace {

// The DSC comment line written before an object of each kind in ps2write's
// DSC mode; none for pages and unlabelled objects.
const char* pdf_dsc_line(int kind) {
    // The strings are formats for pprintld1: "%%%%" prints as two percent signs and %ld takes the
    // object number, so a font with number 12 gives "%%BeginResource: font (PDF Font obj_12)". A
    // null result also tells pdf_end_obj to leave out the closing line, so a kind added here
    // affects both ends.
    switch (kind) {
    case rt_color_space: return "%%%%BeginResource: file (PDF Color Space obj_%ld)\n";
    case rt_ext_gstate: return "%%%%BeginResource: file (PDF Extended Graphics State obj_%ld)\n";
    case rt_pattern: return "%%%%BeginResource: pattern (PDF Pattern obj_%ld)\n";
    case rt_shading: return "%%%%BeginResource: file (PDF Shading obj_%ld)\n";
    case rt_xobject: return "%%%%BeginResource: file (PDF XObject obj_%ld)\n";
    case rt_font:
    case rt_cid_font: return "%%%%BeginResource: font (PDF Font obj_%ld)\n";
    case rt_char_proc: return "%%%%BeginResource: file (PDF CharProc obj_%ld)\n";
    case rt_cmap: return "%%%%BeginResource: file (PDF CMap obj_%ld)\n";
    case rt_font_descriptor: return "%%%%BeginResource: file (PDF FontDescriptor obj_%ld)\n";
    case rt_group: return "%%%%BeginResource: file (PDF Group obj_%ld)\n";
    case rt_soft_mask: return "%%%%BeginResource: file (PDF SoftMask obj_%ld)\n";
    case rt_function: return "%%%%BeginResource: file (PDF Function obj_%ld)\n";
    case rt_page:
    case rt_none: return nullptr;
    case rt_encoding: return "%%%%BeginResource: encoding (PDF Encoding obj_%ld)\n";
    case rt_cid_system_info: return "%%%%BeginResource: file (PDF CIDSystemInfo obj_%ld)\n";
    case rt_halftone: return "%%%%BeginResource: file (PDF Halftone obj_%ld)\n";
    case rt_length: return "%%%%BeginResource: file (PDF Length obj_%ld)\n";
    case rt_stream: return "%%%%BeginResource: file (PDF stream obj_%ld)\n";
    case rt_outline: return "%%%%BeginResource: file (PDF Outline obj_%ld)\n";
    case rt_article: return "%%%%BeginResource: file (PDF Article obj_%ld)\n";
    case rt_dests: return "%%%%BeginResource: file (PDF Dests obj_%ld)\n";
    case rt_page_labels: return "%%%%BeginResource: file (PDF Page Labels obj_%ld)\n";
    case rt_thread: return "%%%%BeginResource: file (PDF Thread obj_%ld)\n";
    case rt_catalog: return "%%%%BeginResource: file (PDF Catalog obj_%ld)\n";
    case rt_encrypt: return "%%%%BeginResource: file (PDF Encryption obj_%ld)\n";
    case rt_pages_tree: return "%%%%BeginResource: file (PDF Pages Tree obj_%ld)\n";
    case rt_metadata: return "%%%%BeginResource: file (PDF Metadata obj_%ld)\n";
    case rt_icc_profile: return "%%%%BeginResource: file (PDF ICC Profile obj_%ld)\n";
    case rt_annotation: return "%%%%BeginResource: file (PDF Annotation obj_%ld)\n";
    default: return "%%%%BeginResource: file (PDF object obj_%ld)\n";   // 5, 15, 33 and above
    }
}

bool pdf_dsc_mode(const kx_device_pdf* pdev) { return pdev->ForOPDFRead && pdev->ProduceDSC; }

// Writes at the file's current position, which the caller has to set. An entry is the 8 raw bytes
// of the position, so entry k lies at byte k * 8.
void pdf_xref_write_entry(kx_device_pdf* pdev, std::int64_t pos) {
    std::fwrite(&pos, sizeof pos, 1, pdev->xref_file.file);
}

// Writes the oldest `count` entries kept in the device into the xref file.
void pdf_xref_write_oldest(kx_device_pdf* pdev, int count) {
    if (count <= 0) return;
    std::FILE* tfile = pdev->xref_file.file;
    // xref_window_start is the index of the first entry still in the device, and so also the place
    // in the file where that entry belongs.
    kp_fseek_64(tfile, pdev->xref_window_start * 8, SEEK_SET);
    std::fwrite(pdev->xref_window, sizeof pdev->xref_window[0], static_cast<std::size_t>(count), tfile);
    // The start moves up by what the count loses, so their sum, the index of the next entry, stays
    // the same. The entries left are then moved to the front; the ranges can overlap, hence
    // memmove.
    pdev->xref_window_start += count;
    pdev->xref_window_count -= count;
    std::memmove(pdev->xref_window, pdev->xref_window + count,
                 static_cast<std::size_t>(pdev->xref_window_count) * sizeof pdev->xref_window[0]);
}

// The entry of the number just taken, kept in the device.  A full window
// sends its older half to the file: the newer entries, those of objects
// reserved for the page being drawn, stay.
void pdf_xref_append(kx_device_pdf* pdev, std::int64_t pos) {
    if (pdev->xref_window_count == pdf_xref_window_size)
        pdf_xref_write_oldest(pdev, pdf_xref_window_size / 2);
    // The entry's index is implied by its place, so there has to be exactly one append for each
    // number taken, in the same order.
    pdev->xref_window[pdev->xref_window_count++] = pos;
}

// Marks object `id` as begun.
void pdf_mark_opened(kx_device_pdf* pdev, std::int64_t id) {
    // The bit of an object is found from its distance to the first object number: a distance of 13
    // is bit 5 of byte 1. Numbers below the first one are not recorded, and nothing more is once
    // the record is marked lost.
    const std::int64_t k = id - pdev->FirstObjectNumber;
    if (k < 0 || pdev->ids_opened_lost) return;
    const std::int64_t byte = k / 8;
    if (byte >= pdev->ids_opened_size) {
        // Starts at 64 bytes, enough for 512 objects, and doubles until the byte fits: byte 200
        // takes it from 64 over 128 to 256.
        std::int64_t size = pdev->ids_opened_size ? pdev->ids_opened_size * 2 : 64;
        while (size <= byte) size *= 2;
        // The allocator is given a 32-bit size. Beyond this limit the record is given up, not the
        // object, which is still written.
        if (size > INT32_MAX) {
            pdev->ids_opened_lost = 1;
            return;
        }
        kq_memory_t* mem = pdev->output_memory;
        auto* bits = static_cast<std::uint8_t*>(
            pdev->ids_opened
                ? kq_resize_object(mem, pdev->ids_opened, static_cast<std::uint32_t>(size), "pdf_ids_opened")
                : kq_alloc_bytes(mem, static_cast<std::uint32_t>(size), "pdf_ids_opened"));
        // The device's pointer and size are replaced only after this check, so a failed allocation
        // leaves the old array in place with the bits set so far.
        if (!bits) {
            pdev->ids_opened_lost = 1;
            return;
        }
        // The added part has to be cleared, since pdf_obj_was_opened would take leftover bits for
        // objects already begun.
        std::memset(bits + pdev->ids_opened_size, 0,
                    static_cast<std::size_t>(size - pdev->ids_opened_size));
        pdev->ids_opened = bits;
        pdev->ids_opened_size = size;
    }
    pdev->ids_opened[byte] |= static_cast<std::uint8_t>(1u << (k % 8));
}

}  // namespace

// Afterwards the window is empty and starts at the next index, so appending can go on and
// pdf_open_obj finds the earlier entries in the file.
void pdf_xref_flush(kx_device_pdf* pdev) { pdf_xref_write_oldest(pdev, pdev->xref_window_count); }

// Drops the entries in the window without writing them and starts again at index 0; entries that
// are still needed have to be flushed first.
void pdf_xref_reset(kx_device_pdf* pdev) {
    pdev->xref_window_start = 0;
    pdev->xref_window_count = 0;
}

// An object beyond the end of the array, or any object while there is no array, counts as not
// begun. Once ids_opened_lost is set, false no longer proves that, so callers have to look at the
// flag as well.
bool pdf_obj_was_opened(const kx_device_pdf* pdev, std::int64_t id) {
    const std::int64_t k = id - pdev->FirstObjectNumber;
    if (k < 0 || k / 8 >= pdev->ids_opened_size) return false;
    return (pdev->ids_opened[k / 8] >> (k % 8)) & 1;
}

// Takes a number without an xref entry. The two functions that reserve objects append the entry
// right after it, which keeps entry k paired with object FirstObjectNumber + k.
std::int64_t pdf_next_id(kx_device_pdf* pdev) { return pdev->next_id++; }

std::int64_t pdf_stell(kx_device_pdf* pdev) {
    stream* s = pdev->output_stream;
    const std::int64_t pos = stell(s);
    // A position in the asides file counts from the start of that file. The added bit tells it
    // from a position in the output, so the xref entries of both can share one table.
    if (s == pdev->asides_file.strm)
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(pos) | pdf_aside_bit);
    return pos;
}

// Records the current position at once, which suits an object begun right here. If it is begun
// later, pdf_open_obj replaces the entry.
std::int64_t pdf_obj_ref(kx_device_pdf* pdev) {
    const std::int64_t id = pdf_next_id(pdev);
    pdf_xref_append(pdev, pdf_stell(pdev));
    return id;
}

std::int64_t pdf_obj_forward_ref(kx_device_pdf* pdev) {
    const std::int64_t id = pdf_next_id(pdev);
    // The 0 holds the object's place in the table until pdf_open_obj records where it really
    // begins.
    pdf_xref_append(pdev, 0);
    return id;
}

std::int64_t pdf_open_obj(kx_device_pdf* pdev, std::int64_t id, int kind) {
    stream* s = pdev->output_stream;
    if (id <= 0) {
        id = pdf_obj_ref(pdev);
    } else {
        const std::int64_t pos = pdf_stell(pdev);
        std::FILE* tfile = pdev->xref_file.file;
        // With a first number of 1 and a window starting at index 100, object 131 has index 130:
        // byte 1040 of the file, or slot 30 of the window.
        const std::int64_t index = id - pdev->FirstObjectNumber;
        const std::int64_t at = index * 8;
        const std::int64_t in_window = index - pdev->xref_window_start;
        // An entry still kept in the device is set there.  One already in
        // the file is written in place, the file's position left at its
        // end: seeking a buffered file there and back costs several calls
        // into the system for each object.  Where that fails, the seeks
        // are tried (and an error stays on the file).
        if (in_window >= 0 && in_window < pdev->xref_window_count) {
            pdev->xref_window[in_window] = pos;
        } else if (kp_fwrite_at(tfile, &pos, sizeof pos, at) != 0) {
            // The old position is put back after the entry is rewritten, so the file is left where
            // it stood before the detour.
            const std::int64_t tpos = kp_ftell_64(tfile);
            kp_fseek_64(tfile, at, SEEK_SET);
            pdf_xref_write_entry(pdev, pos);
            kp_fseek_64(tfile, tpos, SEEK_SET);
        }
    }
    // Done for new and reserved numbers alike, so a reserved object that was never begun can be
    // told from one that was.
    pdf_mark_opened(pdev, id);
    if (pdf_dsc_mode(pdev)) {
        if (const char* line = pdf_dsc_line(kind)) pprintld1(s, line, static_cast<long>(id));
    }
    pprintld1(s, "%ld 0 obj\n", static_cast<long>(id));
    return id;
}

std::int64_t pdf_begin_obj(kx_device_pdf* pdev, int kind) { return pdf_open_obj(pdev, 0, kind); }

int pdf_end_obj(kx_device_pdf* pdev, int kind) {
    stream* s = pdev->output_stream;
    stream_puts(s, "endobj\n");
    // Only after the objects that had a BeginResource line (not pages, not
    // unlabelled objects), so that the brackets stay balanced.
    if (pdf_dsc_mode(pdev) && pdf_dsc_line(kind)) stream_puts(s, "%%EndResource\n");
    return 0;
}

// The switch of output_stream is what makes pdf_open_obj record an asides position and write
// there. The document is opened first, while the main stream is still current. There is one slot
// for the saved stream, so separate objects cannot be nested: a second call before
// pdf_end_separate would overwrite the main stream with the asides stream.
std::int64_t pdf_open_separate(kx_device_pdf* pdev, std::int64_t id, int kind) {
    pdf_open_document(pdev);
    pdev->asides_file.save_strm = pdev->output_stream;
    pdev->output_stream = pdev->asides_file.strm;
    return pdf_open_obj(pdev, id, kind);
}

std::int64_t pdf_begin_separate(kx_device_pdf* pdev, int kind) {
    return pdf_open_separate(pdev, 0, kind);
}

int pdf_end_separate(kx_device_pdf* pdev, int kind) {
    // The end of the object has to be written before the main stream is put back, or it would land
    // in the output instead of the asides file.
    const int code = pdf_end_obj(pdev, kind);
    pdev->output_stream = pdev->asides_file.save_strm;
    pdev->asides_file.save_strm = nullptr;
    return code;
}

// Takes the top filter off whether or not its close succeeds: *ps is moved to the target first, so
// the caller goes on with the stream below even after an error.
int pdf_close_top_filter(stream** ps) {
    stream* s = *ps;
    // Memory and buffer are read before sclose, which may clear them. A stream that is its own
    // state has no separate state to ask, so its own memory is used.
    kq_memory_t* mem = s->state && s->state != s ? s->state->memory : s->memory;
    std::uint8_t* buf = s->buffer;
    *ps = s->target;
    const int code = sclose(s);
    if (code < 0) {
        // A close that failed left the filter's state: release it here.
        stream_state* st = s->state;
        if (st && st != s) {
            if (st->filter_class && st->filter_class->release) st->filter_class->release(st);
            if (st->memory) kq_free_object(st->memory, st, "pdf_close_top_filter(state)");
        }
        s_disable(s);
    }
    // Without an allocator the buffer and the stream are not this function's to free.
    if (mem) {
        kq_free_object(mem, buf, "pdf_close_top_filter(buffer)");
        kq_free_object(mem, s, "pdf_close_top_filter(stream)");
    }
    return code < 0 ? kq_note_error(kq_error_ioerror) : 0;
}

// ---- Encryption ------------------------------------------------------------------------

int pdf_encrypt_init(kx_device_pdf* pdev, std::int64_t object_number, stream_arcfour_state* state) {
    if (!pdev->encrypt_init) return_error(kq_error_Fatal);
    return pdev->encrypt_init(pdev, object_number, state);
}

// Puts the cipher on top of *s; with a key length of 0 the stream stays as it is. The state is set
// up for one object number, so the call belongs inside that object and is repeated for the next.
// Until s_add_filter succeeds the state is owned here and freed on either failure; after that it
// goes with the filter.
int pdf_begin_encrypt(kx_device_pdf* pdev, stream** s, std::int64_t object_number) {
    if (pdev->KeyLength == 0) return 0;
    kq_memory_t* mem = pdev->output_memory;
    auto* ss = static_cast<stream_arcfour_state*>(
        s_alloc_state(mem, s_arcfour_template.stype, "psdf_encrypt"));
    if (!ss) return_error(kq_error_vmerror);
    int code = pdf_encrypt_init(pdev, object_number, ss);
    if (code < 0) {
        kq_free_object(mem, ss, "psdf_encrypt");
        return code;
    }
    if (!s_add_filter(s, &s_arcfour_template, ss, mem)) {
        kq_free_object(mem, ss, "psdf_encrypt");
        return_error(kq_error_vmerror);
    }
    return 0;
}

// Closes the top of output_stream, so the filter must have been added to that stream, anything
// stacked above it closed before, and KeyLength left unchanged since pdf_begin_encrypt.
int pdf_end_encrypt(kx_device_pdf* pdev) {
    if (pdev->KeyLength == 0) return 0;
    return pdf_close_top_filter(&pdev->output_stream);
}

// ---- Copying temporary files ---------------------------------------------------------------

int pdf_copy_data(stream* s, std::FILE* file, std::int64_t count, stream_arcfour_state* state) {
    std::uint8_t buf[512];
    while (count > 0) {
        const std::size_t want = count < 512 ? static_cast<std::size_t>(count) : 512;
        const std::size_t got = std::fread(buf, 1, want, file);
        if (state) s_arcfour_process_buffer(state, buf, static_cast<std::uint32_t>(got));
        std::uint32_t written = 0;
        sputs(s, buf, static_cast<std::uint32_t>(got), &written);
        // What a short read did deliver has been written by now; the copy ends here, since asking
        // again would not advance the count.
        if (got != want) break;
        count -= static_cast<std::int64_t>(got);
    }
    return 0;
}

int pdf_copy_data_safe(stream* s, std::FILE* file, std::int64_t position, std::int64_t count,
                       stream_arcfour_state* state) {
    std::uint8_t buf[512];
    while (count > 0) {
        const std::size_t want = count < 512 ? static_cast<std::size_t>(count) : 512;
        // The file's position is saved and restored around each read, so whoever else uses the
        // file finds it unmoved. It is asked for anew in each round because the flush below can
        // move it when the stream writes to this same file.
        const std::int64_t here = kp_ftell_64(file);
        kp_fseek_64(file, position, SEEK_SET);
        const std::size_t got = std::fread(buf, 1, want, file);
        kp_fseek_64(file, here, SEEK_SET);
        if (state) s_arcfour_process_buffer(state, buf, static_cast<std::uint32_t>(got));
        std::uint32_t written = 0;
        sputs(s, buf, static_cast<std::uint32_t>(got), &written);
        // Pushes the piece out before the next round touches the file's position, so no buffered
        // output is pending while the file is moved.
        sflush(s);
        if (got != want) break;
        position += static_cast<std::int64_t>(got);
        count -= static_cast<std::int64_t>(got);
    }
    return 0;
}

}  // namespace corvane
