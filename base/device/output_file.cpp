// Parsing, expanding, opening and closing of device output files.
#include "base/device/output_file.h"

#include <cerrno>
#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/device/device.h"
#include "base/platform/kp_unix.h"

namespace corvane {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool in_set(char c, const char* set) {
    for (; *set; ++set)
        if (*set == c) return true;
    return false;
}

// Adds a digit to a field width, saturating: any width that large fails the
// length rule anyway, and saturation keeps the sum from overflowing.
int add_digit(int value, char c) {
    if (value > 100000) return value;
    return value * 10 + (c - '0');
}

bool is_named(const kx_io_device* iodev, const char* dname) {
    return iodev && std::strcmp(iodev->dname, dname) == 0;
}

}  // namespace

int kx_parse_output_format(const kq_parsed_file_name* pfn, const char** pfmt) {
    *pfmt = nullptr;
    const char* p = pfn->fname;
    const std::uint32_t len = pfn->fname ? pfn->len : 0;
    bool have_format = false;
    int width = 0, precision = 0;
    bool is_long = false;
    for (std::uint32_t i = 0; i < len; ++i) {
        if (p[i] != '%') continue;
        if (i + 1 < len && p[i + 1] == '%') {  // a literal percent sign
            ++i;
            continue;
        }
        if (have_format) return_error(kq_error_undefinedfilename);  // a second conversion
        have_format = true;
        ++i;
        while (i < len && in_set(p[i], " #+-")) ++i;
        for (; i < len && is_digit(p[i]); ++i) width = add_digit(width, p[i]);
        if (i < len && p[i] == '.')
            for (++i; i < len && is_digit(p[i]); ++i) precision = add_digit(precision, p[i]);
        if (i < len && p[i] == 'l') {
            is_long = true;
            ++i;
        }
        if (i >= len || !in_set(p[i], "diuoxX")) return_error(kq_error_undefinedfilename);
        *pfmt = p + i;
    }
    if (!have_format) return 0;
    int bound = is_long ? 24 : 12;
    if (width > bound) bound = width;
    if (precision > bound) bound = precision;
    return bound + 5;
}

int kx_parse_output_file_name(kq_parsed_file_name* pfn, const char** pfmt, const char* fname,
                              std::uint32_t fnlen, kq_memory_t* memory) {
    return kx_parse_output_file_name2(pfn, pfmt, fname, fnlen, memory, kx_output_file_from_job);
}

int kx_parse_output_file_name2(kq_parsed_file_name* pfn, const char** pfmt, const char* fname,
                               std::uint32_t fnlen, kq_memory_t* memory,
                               kx_output_file_origin origin) {
    const bool trusted = origin == kx_output_file_from_command_line;
    *pfn = kq_parsed_file_name{};
    *pfmt = nullptr;
    if (fnlen == 0) return 0;

    int code = trusted ? kq_parse_file_name_command_line(pfn, fname, fnlen, memory)
                       : kq_parse_file_name(pfn, fname, fnlen, memory);
    if (code < 0) {
        // A device that exists but may not be used from here (the pipe
        // device for a job's name) is refused, never taken as a file name.
        if (fname[0] != '%' || code == kq_error_invalidfileaccess) return code;
        // A name that begins with a conversion ("%d.pbm") is a file name.
        *pfn = kq_parsed_file_name{nullptr, nullptr, fname, fnlen};
        code = kx_parse_output_format(pfn, pfmt);
        if (code < 0) return code;
    }
    if (!pfn->iodev) {
        if (pfn->len == 1 && pfn->fname[0] == '-') {
            pfn->iodev = kq_findiodevice(memory, "%stdout%", 8);
            pfn->fname = nullptr;
            pfn->len = 0;
        } else if (pfn->fname[0] == '|') {
            if (!trusted) return_error(kq_error_invalidfileaccess);
            pfn->iodev = kq_findiodevice_command_line(memory, "%pipe%", 6);
            ++pfn->fname;
            --pfn->len;
        } else {
            pfn->iodev = kq_getiodevice(memory, 0);
        }
        if (!pfn->iodev) return_error(kq_error_undefinedfilename);
    }
    if (!pfn->fname) return 0;
    code = kx_parse_output_format(pfn, pfmt);
    if (code < 0) return code;
    if (std::strlen(pfn->iodev->dname) + static_cast<std::size_t>(code) + pfn->len >=
        kx_output_file_name_size)
        return_error(kq_error_undefinedfilename);
    return 0;
}

namespace {

// The reason is the system's, when it gave one ("No such file or
// directory", "Is a directory", ...).
void report_open_failure(kq_memory_t* memory, const char* name, int reason) {
    emprintf_program_ident(memory, kq_program_name(), kq_revision_number());
    if (reason != 0)
        errprintf(memory, "**** Could not open the file %s: %s.\n", name, std::strerror(reason));
    else
        errprintf(memory, "**** Could not open the file %s .\n", name);
}

// Expands the page-number conversion (or passes a name holding '%' through
// the formatter once, so "%%" becomes "%") into `out`.  The parse has
// checked that the format holds at most one conversion of an integer type
// and that the result fits.
void expand_name(const kq_parsed_file_name& pfn, const char* fmt, std::int64_t page,
                 char (&out)[kx_output_file_name_size]) {
    char pattern[kx_output_file_name_size];
    std::memcpy(pattern, pfn.fname, pfn.len);
    pattern[pfn.len] = 0;
    out[0] = 0;
    if (!std::memchr(pattern, '%', pfn.len)) {
        std::memcpy(out, pattern, pfn.len + 1);
        return;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (!fmt)
        std::snprintf(out, sizeof out, pattern, 0);
    else if (fmt[-1] == 'l')
        std::snprintf(out, sizeof out, pattern, static_cast<long>(page));
    else
        std::snprintf(out, sizeof out, pattern, static_cast<int>(page));
#pragma GCC diagnostic pop
}

}  // namespace

int kx_device_open_output_file(const kx_device* dev, const char* fname, bool binary,
                               bool positionable, std::FILE** pfile) {
    return kx_device_open_output_file2(dev, fname, binary, positionable, pfile,
                                       kx_output_file_from_job);
}

int kx_device_open_output_file2(const kx_device* dev, const char* fname, bool binary,
                                bool positionable, std::FILE** pfile,
                                kx_output_file_origin origin) {
    *pfile = nullptr;
    kq_memory_t* memory = dev->memory;
    kq_parsed_file_name parsed;
    const char* fmt;
    const auto fnlen = static_cast<std::uint32_t>(std::strlen(fname));
    int code = kx_parse_output_file_name2(&parsed, &fmt, fname, fnlen, memory, origin);
    if (code < 0) return code;

    if (is_named(parsed.iodev, "%stdout%")) {
        if (parsed.fname) return_error(kq_error_undefinedfilename);
        kq_lib_ctx* ctx = memory ? memory->lib_ctx : nullptr;
        if (!ctx || !ctx->fstdout) return_error(kq_error_undefinedfilename);
        *pfile = ctx->fstdout;
        return kp_setmode_binary(*pfile, true);
    }
    if (is_named(parsed.iodev, "%pipe%")) positionable = false;

    char expanded[kx_output_file_name_size];
    expanded[0] = 0;
    if (parsed.fname) expand_name(parsed, fmt, dev->PageCount + 1, expanded);

    kx_io_device* os = kq_getiodevice(memory, 0);
    if (positionable || (parsed.iodev && parsed.iodev != os)) {
        if (!parsed.fname || expanded[0] == 0) return_error(kq_error_undefinedfilename);
        errno = 0;
        code = parsed.iodev->procs.fopen(parsed.iodev, expanded, positionable ? "w+" : "w", pfile,
                                         nullptr, 0);
        if (code < 0) {
            *pfile = nullptr;
            report_open_failure(memory, expanded, errno);
        }
        return code;
    }
    // A bare "%os%" names no file; it is never taken as a file name.
    if (!parsed.fname || expanded[0] == 0) return_error(kq_error_undefinedfilename);
    const char* name = expanded;
    errno = 0;
    *pfile = kp_open_printer(memory, name, binary ? 1 : 0);
    if (!*pfile) {
        report_open_failure(memory, name, errno);
        return_error(kq_error_invalidfileaccess);
    }
    return 0;
}

int kx_device_close_output_file(const kx_device* dev, const char* fname, std::FILE* file) {
    kq_memory_t* memory = dev->memory;
    kq_parsed_file_name parsed;
    const char* fmt;
    // Closing starts nothing, so the name is parsed with every device
    // reachable: a pipe opened from the command line must be waited for.
    const int code = kx_parse_output_file_name2(&parsed, &fmt, fname,
                                                static_cast<std::uint32_t>(std::strlen(fname)),
                                                memory, kx_output_file_from_command_line);
    if (code < 0) return code;
    if (is_named(parsed.iodev, "%stdout%")) return 0;
    if (parsed.iodev && parsed.iodev != kq_getiodevice(memory, 0))
        return parsed.iodev->procs.fclose(parsed.iodev, file);
    // A failed close can mean the last buffered data never reached the
    // file: report it.
    if (kp_close_printer(memory, file, parsed.fname ? parsed.fname : fname) != 0)
        return_error(kq_error_ioerror);
    return 0;
}

}  // namespace corvane
