// The parameter printer and the PostScript string writer.
#include "base/param/param_print.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/core/errors.h"
#include "base/stream/filter_ascii.h"
#include "base/stream/filter_pstring.h"
#include "base/stream/stream_print.h"

namespace corvane {

// Turns parameters written to a list into PostScript source on a stream, each item going out as it
// arrives. A caller sets up a printer around a stream, writes parameters through the list
// procedures, which land in param_print_typed, and then releases the printer. The `any` field ties
// these steps together: the first item sets it and brings out the prefix, and release consults it
// for the suffix. String values go through s_write_ps_string, which picks a literal or hexadecimal
// form by length and flags.
const param_printer_params_t param_printer_params_default = {
    nullptr,   // prefix
    nullptr,   // suffix
    nullptr,   // item_prefix
    "\n",      // item_suffix
    0,         // print_flags
};

const kq_struct_type_t st_printer_param_list = kq_make_struct_type<printer_param_list_t>("printer_param_list_t");

// Write-only: there is no next_key, and serialize_list calls that slot directly, so a printer
// cannot be its source. unserialize_list checks the two collection slots and refuses a dictionary
// when they are null.
const kq_param_list_procs printer_param_list_procs = {
    param_print_typed,            // xmit_typed
    nullptr,                      // begin_xmit_collection
    nullptr,                      // end_xmit_collection
    nullptr,                      // next_key
    kq_param_request_default,     // request
    kq_param_requested_default,   // requested
    nullptr,                      // get_policy
    nullptr,                      // signal_error
    nullptr,                      // commit
};

// ---- Stream conveniences -------------------------------------------------------------

std::uint32_t stream_write(stream* s, const void* ptr, std::uint32_t count) {
    std::uint32_t written = 0;
    sputs(s, static_cast<const std::uint8_t*>(ptr), count, &written);
    return written;
}

int stream_puts(stream* s, const char* str) {
    const auto len = static_cast<std::uint32_t>(std::strlen(str));
    return stream_write(s, str, len) == len ? 0 : -1;
}

int s_alloc_position_stream(stream** ps, kq_memory_t* memory) {
    stream* s = s_alloc(memory, "s_alloc_position_stream");
    if (!s) return kq_error_vmerror;
    swrite_position_only(s);
    *ps = s;
    return 0;
}

// ---- PostScript strings ---------------------------------------------------------------

void s_write_ps_string(stream* s, const std::uint8_t* str, std::uint32_t size, int print_flags) {
    // With raw bytes allowed, the hexadecimal form is not considered and print_hex_not_ok plays no
    // part. Line ends are still escaped, because a PostScript reader turns a raw return inside a
    // literal into a newline.
    if (print_flags & print_binary_ok) {
        sputc(s, '(');
        for (std::uint32_t i = 0; i < size; ++i) {
            const std::uint8_t c = str[i];
            switch (c) {
            case '\n': stream_puts(s, "\\n"); break;
            case '\r': stream_puts(s, "\\r"); break;
            case '(': case ')': case '\\':
                sputc(s, '\\');
                sputc(s, c);
                break;
            default: sputc(s, c); break;
            }
        }
        sputc(s, ')');
        return;
    }
    // What the escapes of the literal form would add.
    std::uint64_t added = 0;
    for (std::uint32_t i = 0; i < size; ++i) {
        const std::uint8_t c = str[i];
        // Zero is tested first because strchr would match the terminator of its own search string.
        // An octal escape such as \001 takes four characters for one byte, hence 3 extra.
        if (c == 0 || c >= 127)
            added += 3;
        else if (std::strchr("()\\\n\r\t\b\f", c))
            added += 1;
        else if (c < 32)
            added += 3;
    }
    // Both encoders are plain state records here: neither allocates.
    stream_state plain;
    stream_AXE_state hex;
    stream_state* st;
    const stream_template* templat;
    // Between the delimiters a literal takes size + added characters and hexadecimal 2 * size,
    // line breaks aside, so the literal wins while added < size. Three bytes of 0x80 add 9 and
    // become hexadecimal. A tie goes to hexadecimal, and so does an empty string unless the flag
    // forbids it.
    if (added < size || (print_flags & print_hex_not_ok)) {
        sputc(s, '(');
        templat = &s_PSSE_template;
        st = &plain;
    } else {
        sputc(s, '<');
        templat = &s_AXE_template;
        st = &hex;
    }
    s_init_state(st, templat, nullptr);
    if (templat->init) templat->init(st);
    // An empty string (possibly with no data at all) reads from a byte of
    // our own, so no pointer is formed from null.
    static const std::uint8_t empty = 0;
    if (size == 0) str = &empty;
    // A stream cursor points one byte before the next byte to use, and its limit is the last byte
    // itself, so both ends shift down by one.
    stream_cursor_read r{str - 1, str + size - 1};
    // 100 bytes of output room; area[0] is the cursor's byte before them.
    std::uint8_t area[101];
    std::uint8_t* const buf = area + 1;
    int status;
    do {
        stream_cursor_write w{area, area + 100};
        // The final true says that no more input follows, which lets the encoder finish with its
        // closing delimiter. A return of 1 means the area filled up first, so the loop goes on
        // with a fresh area while r and st keep their place.
        status = templat->process(st, &r, &w, true);
        stream_write(s, buf, static_cast<std::uint32_t>(w.ptr - area));
    } while (status == 1);
}

// "%g" of a float, as the C library writes it.
static void print_float(stream* s, const char* format, float f) {
    char text[64];
    const int n = std::snprintf(text, sizeof text, format, static_cast<double>(f));
    // snprintf returns the length the full text would have had, so it is cut to the 63 characters
    // the buffer can hold.
    if (n > 0) stream_write(s, text, static_cast<std::uint32_t>(std::min<int>(n, sizeof text - 1)));
}

// ---- The printer ----------------------------------------------------------------------

void s_init_param_printer(printer_param_list_t* prlist, const param_printer_params_t* params, stream* s) {
    kq_param_list_init(prlist, &printer_param_list_procs, nullptr);
    prlist->strm = s;
    prlist->params = *params;
    prlist->any = 0;
}

int s_alloc_param_printer(printer_param_list_t** pplist, const param_printer_params_t* params, stream* s,
                          kq_memory_t* memory) {
    void* p = kq_alloc_struct(memory, &st_printer_param_list, "s_alloc_param_printer");
    if (!p) return kq_error_vmerror;
    auto* prlist = ::new (p) printer_param_list_t{};
    s_init_param_printer(prlist, params, s);
    // Set after the shared initialisation, because s_free_param_printer frees the record through
    // this field.
    prlist->memory = memory;
    *pplist = prlist;
    return 0;
}

void s_release_param_printer(printer_param_list_t* prlist) {
    // `any` stays set, so a second release after output writes the suffix again.
    // s_free_param_printer already releases; do not call both once something is printed.
    if (prlist->any && prlist->params.suffix) stream_puts(prlist->strm, prlist->params.suffix);
}

void s_free_param_printer(printer_param_list_t* prlist) {
    if (!prlist) return;
    s_release_param_printer(prlist);
    kq_free_object(prlist->memory, prlist, "s_free_param_printer");
}

int param_print_typed(kq_param_list* list, const char* key, kq_param_typed_value* value) {
    auto* prlist = static_cast<printer_param_list_t*>(list);
    stream* s = prlist->strm;
    if (!prlist->any) {
        if (prlist->params.prefix) stream_puts(s, prlist->params.prefix);
        prlist->any = 1;
    }
    if (prlist->params.item_prefix) stream_puts(s, prlist->params.item_prefix);
    pprints1(s, "/%s", key);
    const kq_param_value& v = value->value;
    switch (value->type) {
    case kq_param_type_null: stream_puts(s, " null"); break;
    case kq_param_type_bool: stream_puts(s, v.b ? " true" : " false"); break;
    case kq_param_type_int: pprintd1(s, " %d", v.i); break;
    case kq_param_type_long: pprintld1(s, " %ld", static_cast<long>(v.l)); break;
    case kq_param_type_float: print_float(s, " %g", v.f); break;
    case kq_param_type_string: s_write_ps_string(s, v.s.data, v.s.size, prlist->params.print_flags); break;
    case kq_param_type_name:
        sputc(s, '/');
        stream_write(s, v.n.data, v.n.size);
        break;
    case kq_param_type_int_array:
        sputc(s, '[');
        for (std::uint32_t i = 0; i < v.ia.size; ++i)
            pprintd1(s, v.ia.size < 11 ? "%d " : "%d\n", v.ia.data[i]);
        sputc(s, ']');
        break;
    case kq_param_type_float_array:
        sputc(s, '[');
        for (std::uint32_t i = 0; i < v.fa.size; ++i)
            print_float(s, v.fa.size < 11 ? "%g " : "%g\n", v.fa.data[i]);
        sputc(s, ']');
        break;
    default:
        // The key is already on the stream, and the item suffix is skipped, so a refused value
        // leaves a bare key behind.
        return kq_error_typecheck;
    }
    if (prlist->params.item_suffix) stream_puts(s, prlist->params.item_suffix);
    return 0;
}

}  // namespace corvane
