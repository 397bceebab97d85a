// Display-functions mode: while it is on the parser prints every byte
// (control codes and escapes too) until ESC Z.  End-of-line wrap: the text
// code moves to the next line instead of stopping at the right margin.
#include "pcl/pcl_misc.h"

#include <cstring>

#include "pcl/pcl_state.h"

namespace corvane {

namespace {

int call_appletalk(pcl_state_t* pcs, const char* key, const char* value)
{
    return pcs->appletalk_configure(pcs, reinterpret_cast<const std::uint8_t*>(key),
                                    static_cast<std::uint32_t>(std::strlen(key)),
                                    reinterpret_cast<const std::uint8_t*>(value),
                                    static_cast<std::uint32_t>(std::strlen(value)));
}

}  // namespace

int pcl_enable_display_functions(pcl_args_t*, pcl_state_t* pcs)
{
    pcs->display_functions = true;
    return 0;
}

int pcl_disable_display_functions(pcl_args_t*, pcl_state_t* pcs)
{
    pcs->display_functions = false;
    return 0;
}

int pcl_end_of_line_wrap(pcl_args_t* args, pcl_state_t* pcs)
{
    const int v = int_value(args);
    if (v == 0)
        pcs->end_of_line_wrap = true;
    else if (v == 1)
        pcs->end_of_line_wrap = false;
    return 0;
}

int pcl_negative_motion(pcl_args_t*, pcl_state_t*) { return 0; }

// The data is "key value": the first space splits it (a key of at least
// one byte); without a space nothing happens.
int pcl_appletalk_configuration(pcl_args_t* args, pcl_state_t* pcs)
{
    const std::uint32_t n = uint_value(args);
    const std::uint8_t* data = args->data;
    if (n <= 1 || !data || data[0] == ' ')
        return 0;
    std::uint32_t i = 1;
    while (i < n && data[i] != ' ')
        ++i;
    if (i >= n || !pcs->appletalk_configure)
        return 0;
    return pcs->appletalk_configure(pcs, data, i, data + i + 1, n - i - 1);
}

void pcmisc_do_reset(pcl_state_t* pcs, int type)
{
    if (type & (pcl_reset_initial | pcl_reset_printer | pcl_reset_overlay)) {
        pcs->end_of_line_wrap = false;
        pcs->display_functions = false;
    }
}

void rtmisc_do_reset(pcl_state_t* pcs, int type)
{
    if (!pcs->appletalk_configure)
        return;
    // A new job starts with an empty job name.
    if (type & (pcl_reset_initial | pcl_reset_cold | pcl_reset_printer))
        call_appletalk(pcs, "JOB", "");
}

}  // namespace corvane
