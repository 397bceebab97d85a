// Error names and the error trace and log writers.
#include "base/core/errors.h"

#include <cstdarg>
#include <cstdio>

#include "base/core/diag.h"

namespace corvane {

const char* kq_errstr(int code) {
    switch (code) {
    case kq_error_interrupt:         return "interrupt";
    case kq_error_invalidaccess:     return "invalidaccess";
    case kq_error_invalidfileaccess: return "invalidfileaccess";
    case kq_error_invalidfont:       return "invalidfont";
    case kq_error_ioerror:           return "ioerror";
    case kq_error_limitcheck:        return "limitcheck";
    case kq_error_nocurrentpoint:    return "nocurrentpoint";
    case kq_error_rangecheck:        return "rangecheck";
    case kq_error_typecheck:         return "typecheck";
    case kq_error_undefined:         return "undefined";
    case kq_error_undefinedfilename: return "undefinedfilename";
    case kq_error_undefinedresult:   return "undefinedresult";
    case kq_error_vmerror:           return "vmerror";
    case kq_error_unregistered:      return "unregistered";
    case kq_error_hit_detected:      return "hit_detected";
    case kq_error_Fatal:             return "Fatal";
    default:                         return "unknownerror";
    }
}

int kq_throw_imp(const char* function, const char* file, int line, int kind, int code, const char* format, ...) {
    // Kinds 0-3 mark their lines with '+', '|', '-' and ' '.
    static const char markers[4] = {'+', '|', '-', ' '};
    if (kind < 0 || kind > 3) return code;
    // The message alone is cut at the buffer size; the whole line then goes
    // through the error writer, which cuts it again if it has grown too long.
    char message[kq_diag_buffer_size];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    errprintf_nomem("%c %s:%d: %s(): %s\n", markers[kind], file ? file : "", line, function ? function : "",
                    message);
    return code;
}

int kq_log_error(int code, const char* file, int line) {
    if (kq_debug[static_cast<unsigned char>('#')]) {
        if (file)
            errprintf_nomem("%s(%d): Returning error %d.\n", file, line, code);
        else
            errprintf_nomem("Returning error %d.\n", code);
    }
    return code;
}

int kq_return_check_interrupt(kq_memory_t*, int code) { return code; }

}  // namespace corvane
