// Diagnostic output through a library context, program identification,
// source prefixes, debug flags and debug dumps.
#include "base/core/diag.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/core/lib_ctx.h"
#include "base/memory/memory.h"

namespace corvane {

// Shared by the whole process. Valid indexes are 0 to 127, so the functions below reduce a
// character to that range before they index.
std::uint8_t kq_debug[128];

namespace {

// A null memory, or one without a context, gives null, and the writers below then fall back to the
// process's own streams.
kq_lib_ctx* ctx_of(const kq_memory_t* memory) { return memory ? memory->lib_ctx : nullptr; }

std::FILE* err_file(const kq_lib_ctx* ctx) { return ctx && ctx->fstderr ? ctx->fstderr : stderr; }

// Writes a formatted text through `write`: whole when it fits the buffer,
// else its first 1023 bytes and the truncation notice.  Returns the full
// formatted length.
template <class Write>
int format_and_write(Write write, const char* format, va_list args) {
    // The buffer is local to the call, so a write callback that itself prints through these
    // functions does not overwrite the text being sent.
    char buffer[kq_diag_buffer_size];
    const int count = std::vsnprintf(buffer, sizeof buffer, format, args);
    // A negative count means vsnprintf failed: nothing is written and the caller gets the negative
    // value.
    if (count < 0) return count;
    // The count leaves out the terminating zero, so 1023 still fits the 1024 bytes, while 1024
    // takes the cutting branch.
    if (count < kq_diag_buffer_size) {
        write(buffer, count);
    } else {
        write(buffer, kq_diag_buffer_size - 1);
        write(kq_diag_truncation_notice, static_cast<int>(sizeof kq_diag_truncation_notice - 1));
    }
    return count;
}

}  // namespace

int errwrite(const kq_memory_t* memory, const char* bytes, int length) {
    if (length <= 0) return 0;
    kq_lib_ctx* ctx = ctx_of(memory);
    // The callback replaces the file completely: its result is returned unchanged and no flush
    // follows.
    if (ctx && ctx->stderr_fn) return ctx->stderr_fn(ctx->caller_handle, bytes, length);
    std::FILE* f = err_file(ctx);
    const int written = static_cast<int>(std::fwrite(bytes, 1, static_cast<std::size_t>(length), f));
    std::fflush(f);
    return written;
}

int errwrite_nomem(const char* bytes, int length) { return errwrite(mem_err_print, bytes, length); }

int outwrite(const kq_memory_t* memory, const char* bytes, int length) {
    if (length <= 0) return 0;
    kq_lib_ctx* ctx = ctx_of(memory);
    std::FILE* f = stdout;
    if (ctx) {
        // Redirection is tested before the callback, so stdout_fn is bypassed while
        // stdout_is_redirected is set.
        if (ctx->stdout_is_redirected) {
            // Going through errwrite means redirected text follows the error output's own choice
            // of callback or file.
            if (ctx->stdout_to_stderr) return errwrite(memory, bytes, length);
            f = ctx->fstdout2;
        } else if (ctx->stdout_fn) {
            return ctx->stdout_fn(ctx->caller_handle, bytes, length);
        } else {
            f = ctx->fstdout;
        }
    }
    // A context whose chosen file is null drops the text and reports 0. Unlike error output, there
    // is no fallback to the process's stream.
    if (!f) return 0;
    const int written = static_cast<int>(std::fwrite(bytes, 1, static_cast<std::size_t>(length), f));
    std::fflush(f);
    return written;
}

void errflush(const kq_memory_t* memory) {
    kq_lib_ctx* ctx = ctx_of(memory);
    // With an error callback there is no file to flush, since errwrite hands the bytes straight
    // over.
    if (!(ctx && ctx->stderr_fn)) std::fflush(err_file(ctx));
}

void errflush_nomem() { errflush(mem_err_print); }
void dflush() { errflush(mem_err_print); }

void outflush(const kq_memory_t* memory) {
    // The branches follow the same order as outwrite, so the flush reaches the stream that the
    // last write used. Keep the two in step.
    kq_lib_ctx* ctx = ctx_of(memory);
    if (!ctx) {
        std::fflush(stdout);
    } else if (ctx->stdout_is_redirected) {
        if (ctx->stdout_to_stderr)
            errflush(memory);
        else if (ctx->fstdout2)
            std::fflush(ctx->fstdout2);
    } else if (!ctx->stdout_fn && ctx->fstdout) {
        std::fflush(ctx->fstdout);
    }
}

int errprintf(const kq_memory_t* memory, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The lambda drops errwrite's result, so the caller gets the formatted length even when fewer
    // bytes were written.
    const int n = format_and_write([memory](const char* b, int n) { errwrite(memory, b, n); }, format, args);
    va_end(args);
    return n;
}

int errprintf_nomem(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // mem_err_print is read at each write rather than captured, so a change of the process-wide
    // memory takes effect at once.
    const int n = format_and_write([](const char* b, int n) { errwrite(mem_err_print, b, n); }, format, args);
    va_end(args);
    return n;
}

int outprintf(const kq_memory_t* memory, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = format_and_write([memory](const char* b, int n) { outwrite(memory, b, n); }, format, args);
    va_end(args);
    return n;
}

void emprintf_program_ident(const kq_memory_t* memory, const char* program_name, long revision_number) {
    if (!program_name) return;
    // The last two decimal digits are the minor part: 1205 gives 12 and 05, and 7 gives 0 and 07.
    if (revision_number)
        errprintf(memory, "%s %ld.%02ld: ", program_name, revision_number / 100, revision_number % 100);
    else
        errprintf(memory, "%s: ", program_name);
}

void eprintf_program_ident(const char* program_name, long revision_number) {
    emprintf_program_ident(mem_err_print, program_name, revision_number);
}

void printf_program_ident(const kq_memory_t* memory, const char* program_name, long revision_number) {
    // Name and number are independent here: either may be missing, and the space is added only
    // when a number follows the name.
    if (program_name) outprintf(memory, revision_number ? "%s " : "%s", program_name);
    if (revision_number) outprintf(memory, "%ld.%02ld", revision_number / 100, revision_number % 100);
}

void lprintf_file_and_line(const char* file, int line) { errprintf_nomem("%s(%d): ", file, line); }

void dprintf_file_and_line(const char* file, int line) {
    if (!kq_debug[static_cast<unsigned char>('/')]) return;
    // The base name is the longest tail made of letters, digits, '.' and '_'.
    const char* tail = file + std::strlen(file);
    // Scans back from the terminating zero and stops at the first other character. For
    // "dir/some-file.cpp" the hyphen stops it, leaving "file.cpp".
    while (tail > file) {
        const unsigned char c = static_cast<unsigned char>(tail[-1]);
        if (!(std::isalnum(c) || c == '.' || c == '_')) break;
        --tail;
    }
    errprintf_nomem("%10s(%4d): ", tail, line);
}

int eprintf_fault(const char* file, int line, const char* format, ...) {
    // Identification, position and message are formatted separately, so the 1023-byte limit
    // applies to the message without its prefixes.
    eprintf_program_ident(kq_program_name(), kq_revision_number());
    lprintf_file_and_line(file, line);
    va_list args;
    va_start(args, format);
    const int n = format_and_write([](const char* b, int n) { errwrite(mem_err_print, b, n); }, format, args);
    va_end(args);
    return n;
}

int emprintf_fault(const kq_memory_t* memory, const char* file, int line, const char* format, ...) {
    emprintf_program_ident(memory, kq_program_name(), kq_revision_number());
    // Written with errprintf because lprintf_file_and_line prints through mem_err_print, which may
    // belong to another context than this memory.
    errprintf(memory, "%s(%d): ", file, line);
    va_list args;
    va_start(args, format);
    const int n = format_and_write([memory](const char* b, int n) { errwrite(memory, b, n); }, format, args);
    va_end(args);
    return n;
}

// ---- Debug flags ----------------------------------------------------------

int kq_debug_c(int c) {
    // Masking keeps the index inside the table for any int, negative ones included.
    c &= 127;
    int flag = kq_debug[c];
    // The folding works one way: asking for 'a' also reads the flag of 'A', but asking for 'A'
    // does not read that of 'a'.
    if (c >= 'a' && c <= 'z') flag |= kq_debug[c - 'a' + 'A'];
    return flag;
}

void kq_debug_set_flags(const char* chars, bool on) {
    // The cast to unsigned char comes before the remainder; a negative char would otherwise give a
    // negative index.
    for (const char* p = chars; *p; ++p) kq_debug[static_cast<unsigned char>(*p) % 128] = on ? 255 : 0;
}

void kq_debug_clear_all() { std::memset(kq_debug, 0, sizeof kq_debug); }

// ---- Debug dumps ------------------------------------------------------------

void debug_print_string(const std::uint8_t* bytes, unsigned count) {
    // The count decides the length, not a terminator: a zero byte formats to length 1 and is
    // written like the others.
    for (unsigned i = 0; i < count; ++i) errprintf_nomem("%c", bytes[i]);
    dflush();
}

void debug_print_string_hex(const std::uint8_t* bytes, unsigned count) {
    for (unsigned i = 0; i < count; ++i) errprintf_nomem("%02x", bytes[i]);
    dflush();
}

void debug_dump_bytes(const std::uint8_t* from, const std::uint8_t* to, const char* title) {
    if (from < to && title) errprintf_nomem("%s:\n", title);
    for (const std::uint8_t* p = from; p < to;) {
        // Ends the row after 16 bytes or at the end of the range, so 20 bytes give rows of 16 and
        // 4.
        const std::uint8_t* end = (to - p > 16) ? p + 16 : to;
        errprintf_nomem("0x%lx:", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p)));
        for (; p < end; ++p) errprintf_nomem(" %02x", *p);
        errprintf_nomem("\n");
    }
}

void debug_dump_bitmap(const std::uint8_t* bits, unsigned raster, unsigned height, const char* title) {
    const char* msg = title;
    for (unsigned y = 0; y < height; ++y, bits += raster) {
        debug_dump_bytes(bits, bits + raster, msg);
        // Clearing the title after the first row prints it once for the whole bitmap.
        msg = nullptr;
    }
}

}  // namespace corvane
