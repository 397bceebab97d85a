// The command line: the options that stand before each input file, turned
// into driver settings, device parameters, debug flags, the output device
// and PJL commands.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <string_view>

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
            errprintf_nomem("Value out of range %.*s", static_cast<int>(base_text.size()), base_text.data());
            return -1;
        }
        std::uint64_t number = 0;
        for (const char* p = hash + 1; *p; ++p) {
            const int d = digit_value(*p);
            number = number * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d < 0 ? 0 : d);
            if (d < 0 || number > static_cast<std::uint64_t>(INT_MAX)) {
                errprintf_nomem("Value out of range %s", p);
                return -1;
            }
        }
        const int v = static_cast<int>(number);
        return param_write_int(params, name, &v);
    }

    int ivalue;
    if (!std::strchr(value, '.') && read_leading_int(value, &ivalue)) {
        if (std::strncmp(name, "FirstPage", 9) == 0) {
            pmi->first_page = ivalue > 0 ? ivalue : 1;
            return 0;
        }
        if (std::strncmp(name, "LastPage", 8) == 0) {
            pmi->last_page = ivalue;
            return 0;
        }
        return param_write_int(params, name, &ivalue);
    }
    float fvalue;
    if (read_leading_float(value, &fvalue))
        return param_write_float(params, name, &fvalue);
    if (std::strcmp(value, "true") == 0 || std::strcmp(value, "false") == 0) {
        const bool b = value[0] == 't';
        return param_write_bool(params, name, &b);
    }
    errprintf_nomem("Usage for -d is -d<option>=[<integer>|<float>|true|false]\n");
    return 0;
}

int define_string_param(pl_main_instance_t* pmi, kq_param_list* params, const char* arg)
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
        return pl_top_create_device(pmi, index, false);
    }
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
            if (*rest == '\0')
                kq_debug_set_flags("#", true);
            else
                read_leading_int(rest, &pmi->error_report);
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
            code = define_string_param(pmi, params, rest);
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
            arg_finit(list);
            kq_c_param_list_release(params);
            return -1;
        case 'l':
            if (std::strcmp(rest, "RTL") == 0 || std::strcmp(rest, "PCL5E") == 0 ||
                std::strcmp(rest, "PCL5C") == 0)
                std::strcpy(pmi->pcl_personality, rest);
            else
                errprintf_nomem("PCL personality must be RTL, PCL5E or PCL5C\n");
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
