// The command line: the options that stand before each input file, turned
// into driver settings, device parameters, debug flags, the output device
// and PJL commands.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <string_view>

#include <strings.h>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/memory/heap.h"
#include "base/param/param_list.h"
#include "pl/pl_main.h"

namespace corvane {

namespace {

// Parameter names are kept in a buffer of this size (127 characters).
constexpr std::size_t param_name_size = 128;

// Copies the first `len` characters of `text` as a parameter name; false with
// a message when the name does not fit.
bool copy_param_name(char (&name)[param_name_size], const char* text, std::size_t len)
{
    if (len >= param_name_size) {
        errprintf_nomem("Parameter name too long: %.*s...\n", 32, text);
        return false;
    }
    std::memcpy(name, text, len);
    name[len] = '\0';
    return true;
}

// The leading decimal integer of text, as "%d" reads it (white space and a
// sign allowed, the rest ignored); false when there is none or it does not
// fit an int.
bool read_leading_int(const char* text, int* value)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    *value = static_cast<int>(v);
    return true;
}

// A decimal integer that is the whole text (white space and a sign allowed
// in front); false for anything else or a number that does not fit an int.
bool read_whole_int(const char* text, int* value)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    *value = static_cast<int>(v);
    return true;
}

// The leading float of text, as "%f" reads it; `end` receives where it stopped.
bool read_leading_float(const char* text, float* value, const char** end = nullptr)
{
    char* stop = nullptr;
    const float v = std::strtof(text, &stop);
    if (stop == text)
        return false;
    *value = v;
    if (end)
        *end = stop;
    return true;
}

// A non-negative decimal number that fits an int, then whatever follows.
bool read_dimension(const char* text, int* value, const char** end)
{
    if (*text < '0' || *text > '9')
        return false;
    long long v = 0;
    while (*text >= '0' && *text <= '9') {
        v = v * 10 + (*text++ - '0');
        if (v > INT_MAX)
            return false;
    }
    *value = static_cast<int>(v);
    *end = text;
    return true;
}

int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    return -1;
}

// "-d" name=value (or name#value): a typed device parameter or the page range.
int define_param(pl_main_instance_t* pmi, kq_param_list* params, const char* arg, const char* sep)
{
    char name[param_name_size];
    if (!copy_param_name(name, arg, static_cast<std::size_t>(sep - arg)))
        return -1;
    const char* value = sep + 1;

    if (const char* hash = std::strchr(value, '#')) {
        // base#digits; the digits are not compared with the base.
        const std::string_view base_text(value, static_cast<std::size_t>(hash - value));
        char base_buf[param_name_size];
        int base = 0;
        if (base_text.size() >= sizeof base_buf) {
            base = 0;
        } else {
            std::memcpy(base_buf, base_text.data(), base_text.size());
            base_buf[base_text.size()] = '\0';
            if (!read_leading_int(base_buf, &base))
                base = 0;
        }
        if (base < 2 || base > 36) {
            errprintf_nomem("Value out of range %.*s (the base of -d%s=%s)\n", static_cast<int>(base_text.size()),
                            base_text.data(), name, value);
            return -1;
        }
        std::uint64_t number = 0;
        for (const char* p = hash + 1; *p; ++p) {
            const int d = digit_value(*p);
            number = number * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d < 0 ? 0 : d);
            if (d < 0 || number > static_cast<std::uint64_t>(INT_MAX)) {
                errprintf_nomem("Value out of range %s (in -d%s=%s)\n", p, name, value);
                return -1;
            }
        }
        const int v = static_cast<int>(number);
        return param_write_int(params, name, &v);
    }

    int ivalue;
    const bool first = std::strncmp(name, "FirstPage", 9) == 0;
    if (first || std::strncmp(name, "LastPage", 8) == 0) {
        // The page range is the driver's own: a page number, all of it.
        if (!read_whole_int(value, &ivalue)) {
            errprintf_nomem("-d%s needs a page number, not \"%s\"\n", name, value);
            return -1;
        }
        if (first)
            pmi->first_page = ivalue > 0 ? ivalue : 1;
        else
            pmi->last_page = ivalue;
        return 0;
    }
    if (!std::strchr(value, '.') && read_leading_int(value, &ivalue))
        return param_write_int(params, name, &ivalue);
    float fvalue;
    if (read_leading_float(value, &fvalue))
        return param_write_float(params, name, &fvalue);
    if (std::strcmp(value, "true") == 0 || std::strcmp(value, "false") == 0) {
        const bool b = value[0] == 't';
        return param_write_bool(params, name, &b);
    }
    // A value that cannot be read stops the run: ignoring it would render
    // with a setting the user did not ask for.
    errprintf_nomem("Cannot read the value of -d%s=%s\n", name, value);
    errprintf_nomem("Usage for -d is -d<option>=[<integer>|<float>|true|false]\n");
    return -1;
}

// An output file that keeps pages (not empty, not "nul:").
void note_output_file(pl_main_instance_t* pmi, const char* value)
{
    if (value[0] != '\0' && std::strncmp(value, "nul:", 4) != 0)
        pmi->output_file_named = true;
}

int process_pjl_option(pl_interp_instance_t* pjl_instance, const char* text);

// "-sPAPERSIZE=name": the default paper of every later job, as PJL's PAPER
// (a job's own paper selection still wins).  The names are the paper sizes
// the PCL interpreter prints on, written as PJL writes them.
int set_paper_size(pl_interp_instance_t* pjl_instance, const char* value)
{
    static const char* const names[] = {"letter",  "legal", "executive", "ledger", "a4",
                                        "a3",      "monarch", "dl",      "c5",     "b5"};
    for (const char* n : names) {
        if (strcasecmp(n, value) == 0) {
            char line[64];
            std::snprintf(line, sizeof line, "@PJL DEFAULT PAPER = %s", n);
            return process_pjl_option(pjl_instance, line);
        }
    }
    errprintf_nomem("Unknown paper size for -sPAPERSIZE: %s (known:", value);
    for (const char* n : names)
        errprintf_nomem(" %s", n);
    errprintf_nomem(")\n");
    return -1;
}

int define_string_param(pl_main_instance_t* pmi, kq_param_list* params, pl_interp_instance_t* pjl_instance,
                        const char* arg)
{
    const char* sep = std::strchr(arg, '=');
    if (!sep)
        sep = std::strchr(arg, '#');
    if (!sep) {
        errprintf_nomem("Usage for -s is -s<option>=<string>\n");
        return -1;
    }
    char name[param_name_size];
    if (!copy_param_name(name, arg, static_cast<std::size_t>(sep - arg)))
        return -1;
    const char* value = sep + 1;
    if (std::strncmp(name, "DEVICE", 6) == 0) {
        int index = -1;
        for (int i = 0; pmi->device_list && pmi->device_list[i]; ++i) {
            if (std::strcmp(kq_devicename(pmi->device_list[i]), value) == 0) {
                index = i;
                break;
            }
        }
        if (index < 0)
            errprintf_nomem("Unknown device name %s.\n", value);
        pmi->device_named = true;
        return pl_top_create_device(pmi, index, false);
    }
    if (std::strcmp(name, "PAPERSIZE") == 0)
        return set_paper_size(pjl_instance, value);
    if (std::strcmp(name, "OutputFile") == 0)
        note_output_file(pmi, value);
    const std::size_t len = std::strlen(value);
    if (len > UINT32_MAX)
        return -1;
    const kq_param_string str = {reinterpret_cast<const std::uint8_t*>(value),
                                 static_cast<std::uint32_t>(len), 0};
    return param_write_string(params, name, &str);
}

// "-J": one line of PJL, processed at once.
int process_pjl_option(pl_interp_instance_t* pjl_instance, const char* text)
{
    // The line and a line feed; the byte in front of it keeps the window's
    // "before the next byte" position inside the array.
    char storage[1 + 81];
    char* const line = storage + 1;
    const std::size_t len = std::strlen(text);
    if (len > 79) {
        errprintf_nomem("pjl sequence too long\n");
        return -1;
    }
    std::memcpy(line, text, len);
    line[len] = '\n';
    line[len + 1] = '\0';
    pl_read_window_t window;
    pl_read_window_set(&window, reinterpret_cast<const std::uint8_t*>(line), static_cast<std::uint32_t>(len + 1));
    const int code = pl_process(pjl_instance, &window);
    if (code < 0) {
        errprintf_nomem("illegal pjl sequence in -J option\n");
        return code;
    }
    return 0;
}

}  // namespace

int pl_main_process_options(pl_main_instance_t* pmi, arg_list* list, kq_c_param_list* params,
                            pl_interp_instance_t* pjl_instance,
                            const pl_interp_procs_t* const* pdl_implementation, const char** filename)
{
    *filename = nullptr;
    kq_c_param_list_write_more(params);
    int code = 0;
    const char* arg;
    for (;;) {
        arg = arg_next(list, &code);
        if (code < 0)
            return code;   // the argument reader said why
        if (!arg || arg[0] != '-' || arg[1] == '\0')
            break;
        const char* rest = arg + 2;
        switch (arg[1]) {
        case 'd':
        case 'D': {
            if (std::strcmp(rest, "BATCH") == 0)
                break;
            if (std::strcmp(rest, "NOPAUSE") == 0) {
                pmi->pause = false;
                break;
            }
            if (std::strcmp(rest, "DOINTERPOLATE") == 0) {
                pmi->interpolate = true;
                break;
            }
            const char* sep = std::strchr(rest, '=');
            if (!sep)
                sep = std::strchr(rest, '#');
            if (!sep) {
                char name[param_name_size];
                if (!copy_param_name(name, rest, std::strlen(rest)))
                    return -1;
                const bool on = true;
                code = param_write_bool(params, name, &on);
            } else {
                code = define_param(pmi, params, rest, sep);
            }
            break;
        }
        case 'E':
            if (*rest == '\0') {
                kq_debug_set_flags("#", true);
            } else if (!read_whole_int(rest, &pmi->error_report)) {
                errprintf_nomem("-E must be followed by a number or nothing, not \"%s\"\n", rest);
                return -1;
            }
            break;
        case 'J':
        case 'j':
            code = process_pjl_option(pjl_instance, rest);
            break;
        case 'K': {
            char* end = nullptr;
            errno = 0;
            const long long k = *rest >= '0' && *rest <= '9' ? std::strtoll(rest, &end, 10) : -1;
            if (k < 0 || errno == ERANGE) {
                errprintf_nomem("-K must be followed by a number\n");
                return -1;
            }
            if (pmi->heap)
                pmi->heap->limit = k > INT64_MAX / 1024 ? INT64_MAX : k * 1024;
            break;
        }
        case 'L': {
            const pl_interp_procs_t* chosen = nullptr;
            for (int i = 0; pdl_implementation[i]; ++i) {
                if (std::strcmp(pl_characteristics(pdl_implementation[i])->language, rest) == 0) {
                    chosen = pdl_implementation[i];
                    break;
                }
            }
            if (!chosen) {
                errprintf_nomem("Choose language in -L<language> from: ");
                for (int i = 0; pdl_implementation[i]; ++i)
                    errprintf_nomem("%s ", pl_characteristics(pdl_implementation[i])->language);
                errprintf_nomem("\n");
                return -1;
            }
            pmi->implementation = chosen;
            break;
        }
        case 's':
        case 'S':
            code = define_string_param(pmi, params, pjl_instance, rest);
            break;
        case 'Z':
            if (*rest == '-')
                kq_debug_set_flags(rest + 1, false);
            else
                kq_debug_set_flags(rest, true);
            break;
        case 'g': {
            int size[2];
            const char* p = rest;
            if (!read_dimension(p, &size[0], &p) || *p++ != 'x' || !read_dimension(p, &size[1], &p)) {
                errprintf_nomem("-g must be followed by <width>x<height>\n");
                return -1;
            }
            code = param_write_int_values(params, "HWSize", size, 2, 0);
            break;
        }
        case 'h':
            return pl_main_options_help;
        case '-':
            if (std::strcmp(rest, "help") == 0)
                return pl_main_options_help;
            if (std::strcmp(rest, "version") == 0)
                return pl_main_options_version;
            errprintf_nomem("Unrecognized switch: %s\n", rest - 1);
            return -1;
        case 'l':
            if (std::strcmp(rest, "RTL") != 0 && std::strcmp(rest, "PCL5E") != 0 &&
                std::strcmp(rest, "PCL5C") != 0) {
                errprintf_nomem("-l%s: the PCL personality must be RTL, PCL5E or PCL5C\n", rest);
                return -1;
            }
            std::strcpy(pmi->pcl_personality, rest);
            break;
        case 'o': {
            const char* file = rest;
            if (*file == '\0') {
                file = arg_next(list, &code);
                if (code < 0)
                    return code;
                if (!file) {
                    errprintf_nomem("-o must be followed by a file name\n");
                    return -1;
                }
            }
            const std::size_t len = std::strlen(file);
            const kq_param_string str = {reinterpret_cast<const std::uint8_t*>(file),
                                         static_cast<std::uint32_t>(len), 0};
            code = param_write_string(params, "OutputFile", &str);
            note_output_file(pmi, file);
            pmi->pause = false;
            break;
        }
        case 'r': {
            float res[2];
            const char* p = rest;
            if (!read_leading_float(p, &res[0], &p)) {
                errprintf_nomem("-r must be followed by <res> or <xres>x<yres>\n");
                return -1;
            }
            // Read like "%fx%f": a second value only when one follows the
            // "x"; otherwise both are the first ("-r72x" is 72 by 72).
            res[1] = res[0];
            if (*p == 'x')
                read_leading_float(p + 1, &res[1]);
            if (!std::isfinite(res[0]) || !std::isfinite(res[1])) {
                errprintf_nomem("-r must be followed by <res> or <xres>x<yres>\n");
                return -1;
            }
            code = param_write_float_values(params, "HWResolution", res, 2, 0);
            break;
        }
        default:
            errprintf_nomem("Unrecognized switch: %s\n", rest);
            return -1;
        }
        if (code < 0)
            return code;
    }
    kq_c_param_list_read(params);
    if (!pmi->device)
        pl_top_create_device(pmi, 0, true);
    *filename = arg;
    return 0;
}

}  // namespace corvane
