// The font list page.
#include "pcl/pcl_fontlist.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "pcl/pcl_cursor.h"
#include "pcl/pcl_font.h"
#include "pcl/pcl_job.h"
#include "pcl/pcl_state.h"
#include "pcl/pcl_text.h"
#include "pl/pl_font.h"

namespace corvane {

namespace {

int print(pcl_state_t* pcs, const char* text)
{
    return pcl_text(reinterpret_cast<const std::uint8_t*>(text), static_cast<std::uint32_t>(std::strlen(text)), pcs,
                    false);
}

void move_x(pcl_state_t* pcs, std::int64_t x) { pcl_set_cap_x(pcs, x, false, false); }

void end_line_twice(pcl_state_t* pcs)
{
    pcl_do_CR(pcs);
    pcl_do_LF(pcs);
    pcl_do_CR(pcs);
    pcl_do_LF(pcs);
}

}  // namespace

int process_font(pcl_state_t* pcs, pl_font_t* font)
{
    if (!font)
        return kq_throw(-1, "font is null");
    const std::int32_t right = pcs->margins.right;
    // A line that ends the page runs the overlay, which may delete the font.
    const int pjl_font_number = font->params.pjl_font_number;

    // The sample, in the font itself at 10 pitch and 12 points.
    pcl_decache_font(pcs, -1);
    pl_font_params_t& request = pcs->font_selection[pcs->font_selected].params;
    request = font->params;
    pl_fp_set_pitch_cp(&request, 720);
    request.height_4ths = 48;
    int code = print(pcs, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    if (code < 0)
        return kq_rethrow(code, "failed to display font");

    // The command that selects it, in the default font.
    move_x(pcs, right / 2);
    pcl_decache_font(pcs, -1);
    char command[150];
    std::snprintf(command, sizeof command, "<esc>(%u<esc>(s%dp%uv%us%db%dT\n", request.symbol_set,
                  request.proportional_spacing ? 1 : 0, request.height_4ths / 4, request.style,
                  request.stroke_weight, static_cast<int>(request.typeface_family));
    code = pcl_set_current_font_environment(pcs);
    if (code < 0)
        return kq_rethrow(code, "failed to set default font");
    code = print(pcs, command);
    if (code < 0)
        return kq_rethrow(code, "failed to display font");

    // Its PJL font number at 15/16 of the line.
    move_x(pcs, static_cast<std::int64_t>(right / 1.0666666666666667));
    char number[16];
    std::snprintf(number, sizeof number, "%d", pjl_font_number);
    code = print(pcs, number);
    if (code < 0)
        return kq_rethrow(code, "failed to display font number");
    end_line_twice(pcs);
    return 0;
}

int pcl_print_font_page(pcl_args_t*, pcl_state_t* pcs)
{
    int code = pcl_do_printer_reset(pcs);
    if (code < 0)
        return kq_rethrow(code, "printer reset failied");
    const std::int32_t right = pcs->margins.right;

    // The titles; their errors do not stop the page.
    move_x(pcs, right / 2 - 3600);
    print(pcs, "PCL Font List");
    end_line_twice(pcs);
    print(pcs, "Sample");
    move_x(pcs, right / 2);
    print(pcs, "Font Selection Command");
    end_line_twice(pcs);

    // Downloaded fonts (and any other not resident), then the resident
    // ones by PJL font number.  Run from a macro, the list can end pages
    // whose overlay deletes downloaded fonts: their keys are taken first,
    // and each font is looked up again when its turn comes.
    if (pcs->soft_fonts.memory) {
        std::vector<std::string> keys;
        pl_dict_enum_t e;
        pl_dict_enum_stack_begin(&pcs->soft_fonts, &e, true);
        const std::uint8_t* key;
        std::uint32_t key_size;
        void* value;
        while (pl_dict_enum_next(&e, &key, &key_size, &value))
            if (static_cast<const pl_font_t*>(value)->storage != pcl_storage_internal)
                keys.emplace_back(reinterpret_cast<const char*>(key), key_size);
        for (const std::string& k : keys) {
            if (!pcs->soft_fonts.memory ||
                !pl_dict_lookup(&pcs->soft_fonts, k.data(), static_cast<std::uint32_t>(k.size()), &value, true,
                                nullptr))
                continue;
            pl_font_t* font = static_cast<pl_font_t*>(value);
            if (font->storage == pcl_storage_internal)
                continue;
            code = process_font(pcs, font);
            if (code < 0)
                return kq_rethrow(code, "printing downloaded font failed\n");
        }
    }
    // A number no resident font carries has no line: the resident table
    // leaves some numbers unassigned, and the fonts that have one are still
    // listed.
    for (int i = 0; i < 90; ++i) {
        pl_font_t* font = pcs->built_in_fonts.memory ? pl_lookup_font_by_pjl_number(&pcs->built_in_fonts, i) : nullptr;
        if (!font)
            continue;
        code = process_font(pcs, font);
        if (code < 0)
            return kq_rethrow_fmt(code, "printing font number %d failed\n", i);
    }

    code = pcl_do_printer_reset(pcs);
    if (code < 0)
        return kq_rethrow(code, "printer reset failied");
    return 0;
}

}  // namespace corvane
