// Error codes of the whole system and the procedures that trace them.
//
// Every operation returns an int: 0 or more is success, a negative value is
// one of the codes below.  Nothing in the library throws; an error is passed
// back up the call chain, optionally traced on the way with kq_throw_imp (one
// line per step, marked by kind) or logged with kq_log_error (printed only
// while debug flag '#' is on).
#pragma once

#include <cstddef>

namespace corvane {

enum kq_error_code : int {
    kq_error_ok                = 0,
    kq_error_unknownerror      = -1,   // generic failure; prints as "unknownerror"
    kq_error_interrupt         = -6,
    kq_error_invalidaccess     = -7,
    kq_error_invalidfileaccess = -9,
    kq_error_invalidfont       = -10,
    kq_error_ioerror           = -12,
    kq_error_limitcheck        = -13,
    kq_error_nocurrentpoint    = -14,
    kq_error_rangecheck        = -15,
    kq_error_typecheck         = -20,
    kq_error_undefined         = -21,
    kq_error_undefinedfilename = -22,
    kq_error_undefinedresult   = -23,
    kq_error_vmerror           = -25,
    kq_error_unregistered      = -28,
    kq_error_hit_detected      = -99,
    kq_error_Fatal             = -100,
    // An interpreter's process procedure returns this when its language ends
    // (a universal exit language sequence); it is not an error name.
    kq_error_InterpreterExit   = -102,
};

// The name of an error code ("rangecheck", ...); "unknownerror" for codes
// without a name.
const char* kq_errstr(int code);

// Kinds of trace line written by kq_throw_imp.
enum : int {
    kq_throw_kind_throw   = 0,   // "+ file:line: function(): message"
    kq_throw_kind_rethrow = 1,   // "| ..."
    kq_throw_kind_warn    = 2,   // "- ..."
    kq_throw_kind_info    = 3,   // "  ..."
};

// Formats the message (cut at 1024 bytes) and writes one trace line of the
// given kind to the process-wide error output; returns code unchanged.  Any
// other kind writes nothing.
int kq_throw_imp(const char* function, const char* file, int line, int kind, int code,
                 const char* format, ...) __attribute__((format(printf, 6, 7)));

// With debug flag '#' writes "file(line): Returning error code." (or
// "Returning error code." without a file); returns code unchanged.
int kq_log_error(int code, const char* file, int line);

// No interrupt polling in this system: returns code unchanged.
struct kq_memory_t;
int kq_return_check_interrupt(kq_memory_t* memory, int code);

// Source names in diagnostics are paths relative to the repository root
// ("base/core/errors.cpp"), whatever path the compiler was given.  The root is
// found from this header's own path, known at compile time.
constexpr const char* kq_source_name(const char* file) {
    constexpr const char* self = __FILE__;
    constexpr const char* tail = "base/core/errors.h";
    std::size_t self_len = 0, tail_len = 0;
    while (self[self_len] != '\0') ++self_len;
    while (tail[tail_len] != '\0') ++tail_len;
    if (self_len < tail_len) return file;
    const std::size_t root_len = self_len - tail_len;
    for (std::size_t i = 0; i < root_len; ++i)
        if (file[i] != self[i]) return file;
    return file + root_len;
}

}  // namespace corvane

// Tracing macros: each expands to an expression whose value is the code.
#define KQ_SOURCE_FILE ::corvane::kq_source_name(__FILE__)

#define kq_throw(code, msg) \
    ::corvane::kq_throw_imp(__func__, KQ_SOURCE_FILE, __LINE__, 0, (code), "%s", (msg))
#define kq_throw_fmt(code, fmt, ...) \
    ::corvane::kq_throw_imp(__func__, KQ_SOURCE_FILE, __LINE__, 0, (code), fmt, __VA_ARGS__)
#define kq_rethrow(code, msg) \
    ::corvane::kq_throw_imp(__func__, KQ_SOURCE_FILE, __LINE__, 1, (code), "%s", (msg))
#define kq_rethrow_fmt(code, fmt, ...) \
    ::corvane::kq_throw_imp(__func__, KQ_SOURCE_FILE, __LINE__, 1, (code), fmt, __VA_ARGS__)
#define kq_warn(msg) \
    ::corvane::kq_throw_imp(__func__, KQ_SOURCE_FILE, __LINE__, 2, 0, "%s", (msg))
#define kq_warn_fmt(fmt, ...) \
    ::corvane::kq_throw_imp(__func__, KQ_SOURCE_FILE, __LINE__, 2, 0, fmt, __VA_ARGS__)
#define kq_info(msg) \
    ::corvane::kq_throw_imp(__func__, KQ_SOURCE_FILE, __LINE__, 3, 0, "%s", (msg))

// Logged error returns: `return return_error_value(kq_error_rangecheck);` or
// the statement forms below.  Logging is silent unless debug flag '#' is on.
#define kq_note_error(code) ::corvane::kq_log_error((code), KQ_SOURCE_FILE, __LINE__)
#define return_error(code) return kq_note_error(code)
// Returns a negative result of an expression (logged), else continues.
#define return_if_error(expr)                        \
    do {                                             \
        const int kq_code_ = (expr);                 \
        if (kq_code_ < 0) return kq_note_error(kq_code_); \
    } while (0)
