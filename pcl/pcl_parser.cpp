// The PCL5 byte parser and its command index.
#include "pcl/pcl_parser.h"

#include <cstring>

#include "base/core/errors.h"
#include "base/memory/memory.h"
#include "pcl/pcl_cursor.h"
#include "pcl/hpgl/hpgl_parse.h"
#include "pcl/pcl_misc.h"
#include "pcl/pcl_raster_mode.h"
#include "pcl/pcl_budget.h"
#include "pcl/pcl_state.h"
#include "pcl/pcl_text.h"

namespace corvane {

// The bounds are crossed, with low1 above high2, so no byte can pass pcl_is_2byte_lead and text
// stays one byte per character.
const pcl_text_parsing_method_t pcl_tpm_0 = {0xff, 0x00, 0xff, 0x00};
const pcl_text_parsing_method_t pcl_tpm_21 = {0x21, 0xff, 0x21, 0xff};
// Lead bytes form two ranges here, 0x81 to 0x9f and 0xe0 to 0xfc; a byte such as 0xb0 lies between
// high1 and low2 and therefore stands alone.
const pcl_text_parsing_method_t pcl_tpm_31 = {0x81, 0x9f, 0xe0, 0xfc};
const pcl_text_parsing_method_t pcl_tpm_38 = {0x80, 0xff, 0x80, 0xff};

namespace {

constexpr std::uint8_t ESC = 0x1b;
constexpr const char* data_cname = "command data";

// '!' .. '/' to a class number.
constexpr std::uint8_t escape_class_indices[15] = {
    0, 0, 0, 0, 1 /* % */, 2 /* & */, 0, 3 /* ( */, 4 /* ) */, 5 /* * */, 0, 0, 0, 0, 0,
};

// A type of 0 is what arg_is_present takes as "no value". Without this step between commands, the
// next one in a combined sequence would inherit the old digits and sign.
void clear_value(pcl_args_t* args)
{
    args->value.type = 0;
    args->value.i = 0;
    args->value.fraction = 0.0f;
    args->scale = 0.0;
}

void free_heap_data(pcl_parser_state_t* pst)
{
    // The data may also point into the caller's read window, which the parser does not own, so
    // only a buffer flagged data_on_heap is released. Resetting pointer and flag makes a second
    // call harmless.
    if (pst->args.data_on_heap && pst->args.data)
        kq_free_object(pst->memory, pst->args.data, data_cname);
    pst->args.data = nullptr;
    pst->args.data_on_heap = false;
    pst->data_capacity = 0;
}

// Grows the heap data buffer to hold `needed` bytes (never beyond what has
// to be held: the caller passes at most the command's count).
int grow_data(pcl_parser_state_t* pst, std::uint32_t needed, std::uint32_t count)
{
    if (needed <= pst->data_capacity)
        return 0;
    // The size doubles from 4096, is raised to `needed` and then cut to `count`. With a count of
    // 10000, needing 5000 gives 5000, and needing 6000 next gives 10000. Doubling in 64 bits
    // cannot wrap, and the cut stays at or above `needed` because callers pass no more than the
    // count.
    std::uint64_t want = pst->data_capacity ? 2ull * pst->data_capacity : 4096u;
    if (want < needed)
        want = needed;
    if (want > count)
        want = count;
    void* p = pst->args.data
                  ? kq_resize_object(pst->memory, pst->args.data, static_cast<std::uint32_t>(want), data_cname)
                  : kq_alloc_bytes(pst->memory, static_cast<std::uint32_t>(want), data_cname);
    // Pointer and capacity are stored only after this check, so a failed request leaves the
    // recorded buffer state as it was.
    if (!p)
        return kq_error_vmerror;
    pst->args.data = static_cast<std::uint8_t*>(p);
    pst->args.data_on_heap = true;
    pst->data_capacity = static_cast<std::uint32_t>(want);
    return 0;
}

}  // namespace

int pcl_escape_class(int c)
{
    // '%' lies 4 past '!', so it reads entry 4 and gives class 1. The range test keeps the table
    // index within 0 to 14.
    return (c >= '!' && c <= '/') ? escape_class_indices[c - '!'] : 0;
}

float float_value(const pcl_args_t* args)
{
    return static_cast<float>(double_value(args));
}

double double_value(const pcl_args_t* args)
{
    const double i = args->value.i;
    const double f = (args->value.type & pcv_float) ? args->value.fraction : 0.0;
    // Both parts are stored as magnitudes, so the sign has to be applied to each: "-1.5" holds 1
    // and 0.5 and yields -1 - 0.5.
    return (args->value.type & pcv_neg) ? -i - f : i + f;
}

// ---- Index -------------------------------------------------------------------------

int pcl_init_command_index(pcl_parser_state_t* pst, pcl_state_t* pcs)
{
    void* p = kq_alloc_bytes(pcs->memory, sizeof(pcl_command_index_t), "pcl_init_command_index");
    if (!p)
        return -1;
    // Zero is the empty state throughout the index: a cell of 0 names no command, and a count of 0
    // makes the first definition number 1.
    std::memset(p, 0, sizeof(pcl_command_index_t));
    pst->definitions = static_cast<pcl_command_index_t*>(p);
    pst->memory = pcs->memory;
    // Both structures share one index; pcl_parser_shutdown frees it through the parser's pointer.
    pcs->pcl_commands = pst->definitions;
    return 0;
}

int pcl_parser_shutdown(pcl_parser_state_t* pst, kq_memory_t* memory)
{
    // Half-collected command data goes back to pst->memory, while the two indexes are released
    // through the `memory` argument.
    free_heap_data(pst);
    if (pst->definitions)
        kq_free_object(memory, pst->definitions, "pcl_parser_shutdown");
    pst->definitions = nullptr;
    hpgl_free_command_index(pst->hpgl_parser_state, memory);
    pst->hpgl_parser_state = nullptr;
    return 0;
}

// Stores a one-byte number in the cell and the definition's address in the table. The address is
// kept rather than a copy, so the definition must outlive the index.
int pcl_register_command(std::uint8_t* cell, const pcl_command_definition_t* definition,
                         pcl_parser_state_t* pst)
{
    pcl_command_index_t* index = pst->definitions;
    if (!index)
        return kq_error_undefined;
    const int number = *cell;
    // Registering the same pair again changes nothing and uses up no number.
    if (number != 0 && index->definitions[number] == definition)
        return 0;
    // Consecutive cells of one definition share its number.
    if (index->count > 0 && index->definitions[index->count] == definition) {
        *cell = static_cast<std::uint8_t>(index->count);
        return 0;
    }
    // A cell is one byte and 0 means empty, which leaves 1 to 255 as usable numbers.
    if (index->count >= pcl_max_definitions)
        return kq_error_limitcheck;
    ++index->count;
    index->definitions[index->count] = definition;
    *cell = static_cast<std::uint8_t>(index->count);
    return 0;
}

int pcl_define_control_command(int code, const pcl_command_definition_t* definition, pcl_parser_state_t* pst)
{
    if (code < 0 || code > 32 || !pst->definitions)
        return kq_error_rangecheck;
    // Cell 1 has a double role: run_all also uses it for bytes above 32, so a definition
    // registered for code 1 governs those as well.
    return pcl_register_command(&pst->definitions->control[code], definition, pst);
}

int pcl_define_escape_command(int c, const pcl_command_definition_t* definition, pcl_parser_state_t* pst)
{
    if (c < '0' || c > '~' || !pst->definitions)
        return kq_error_rangecheck;
    return pcl_register_command(&pst->definitions->escape[c - '0'], definition, pst);
}

int pcl_define_class_command(int cls, int group, int command, const pcl_command_definition_t* definition,
                             pcl_parser_state_t* pst)
{
    const int ci = pcl_escape_class(cls);
    // Row 0 is for sequences without a group character, and 0x60 to 0x7e take rows 1 to 31. For
    // class '&', group 'l', command 'O' the cell is classes[1][13][15].
    const int gi = group == 0 ? 0 : group - 0x5f;
    const int fi = command - '@';
    // A group of 0x5f would also compute row 0 and collide with "no group", hence the separate
    // test for groups below 0x60.
    if (ci == 0 || gi < 0 || gi >= pcl_num_groups || (group != 0 && group < 0x60) || fi < 0 ||
        fi >= pcl_num_finals || !pst->definitions)
        return kq_error_rangecheck;
    return pcl_register_command(&pst->definitions->classes[ci - 1][gi][fi], definition, pst);
}

int pcl_define_class_commands(int cls, const pcl_grouped_command_definition_t* defs, pcl_parser_state_t* pst)
{
    // Stops at the first failure, leaving the earlier entries registered. The index keeps
    // addresses inside this array, so the array must stay alive as long as the index does.
    for (; defs->command != 0; ++defs) {
        const int code = pcl_define_class_command(cls, defs->group, defs->command, &defs->definition, pst);
        if (code < 0)
            return code;
    }
    return 0;
}

const pcl_command_definition_t* pcl_get_command_definition(const pcl_parser_state_t* pst, int cls, int group,
                                                           int command)
{
    const pcl_command_index_t* index = pst->definitions;
    if (!index)
        return nullptr;
    // Number 0 survives when the characters are out of range or the cell is empty, so both cases
    // end as a null result.
    int number = 0;
    if (cls == 0) {
        if (command >= '0' && command <= '~')
            number = index->escape[command - '0'];
    } else {
        const int ci = pcl_escape_class(cls);
        const int gi = group == 0 ? 0 : group - 0x5f;
        const int fi = command - '@';
        if (ci != 0 && gi >= 0 && gi < pcl_num_groups && fi >= 0 && fi < pcl_num_finals)
            number = index->classes[ci - 1][gi][fi];
    }
    return number ? index->definitions[number] : nullptr;
}

// ---- Macros --------------------------------------------------------------------------

int append_macro(const std::uint8_t* from, const std::uint8_t* to, pcl_state_t* pcs)
{
    // `from` is the last byte already recorded, not the first to copy. With `from` at offset 4 and
    // `to` at 7, bytes 5 to 7 are added. Equal pointers, including two nulls, add nothing.
    if (to <= from || !pcs->macro_definition)
        return 0;
    const std::uint64_t count = static_cast<std::uint64_t>(to - from);
    // The object's size serves as the macro's length, so the buffer is grown by exactly the bytes
    // added and has no spare room.
    const std::uint32_t size = kq_object_size(pcs->memory, pcs->macro_definition);
    if (size + count > 0x7fffffffu)
        return kq_error_limitcheck;
    // Past the download budget the macro stops growing: what follows up to
    // the end of the definition is not recorded, and the job goes on.
    if (pcl_download_reserve(pcs, count) < 0)
        return 0;
    void* p = kq_resize_object(pcs->memory, pcs->macro_definition, static_cast<std::uint32_t>(size + count),
                               "append_macro");
    if (!p)
        return kq_error_vmerror;
    pcs->macro_definition = static_cast<std::uint8_t*>(p);
    std::memcpy(pcs->macro_definition + size, from + 1, count);
    return 0;
}

// ---- Parser --------------------------------------------------------------------------

int pcl_process_init(pcl_parser_state_t* pst)
{
    // This must come before the pointer is cleared below, or a collected buffer would be lost. The
    // command index and the HP-GL/2 state are left alone, so parsing can start again at once.
    free_heap_data(pst);
    pst->scan_type = pcl_scanning;
    pst->args.data = nullptr;
    pst->args.data_on_heap = false;
    pst->data_pos = 0;
    pst->data_skip = false;
    clear_value(&pst->args);
    return 0;
}

void pcparse_do_reset(pcl_state_t* pcs, int type)
{
    if (type & (pcl_reset_initial | pcl_reset_printer)) {
        pcs->parse_other = nullptr;
    }
}

namespace {

// One run of the parser over the window; `macro_p` is where recording into a
// macro being defined resumes.
struct parse_run {
    pcl_parser_state_t* pst;
    pcl_state_t* pcs;
    // Since p is the last consumed byte, the next one is p[1], `p < rlimit` means at least one
    // byte is left, and rlimit - p is the number of unread bytes.
    const std::uint8_t* p;        // last consumed byte
    const std::uint8_t* rlimit;   // last valid byte
    const std::uint8_t* macro_p;

    // Runs definition `d` with `p` on the last byte of the command.  A
    // negative result is to be returned.
    int execute(const pcl_command_definition_t* d, std::uint8_t command)
    {
        pcl_args_t* args = &pst->args;
        // Taken before the handler runs, because the handler may itself begin or end a macro
        // definition and the code below has to tell the two apart.
        const bool was_defining = pcs->defining_macro;
        if (was_defining) {
            // A command not allowed during a definition is only recorded: macro_p stays put, so
            // its bytes are copied by a later append or at the end of pcl_process.
            if (!(d->actions & pca_in_macro)) {
                free_heap_data(pst);
                clear_value(args);
                return 0;
            }
            // Recording is brought up to date before the handler runs, so the macro already holds
            // this command's own bytes when the handler sees it.
            const int code = append_macro(macro_p, p, pcs);
            if (code < 0)
                return code;
            macro_p = p;
        }
        args->command = command;
        int code = 0;
        bool run = true;
        // A command not marked for raster graphics ends that mode first. If ending it fails, the
        // handler is skipped and the error returned.
        if (pcs->raster_state.graphics_mode && !(d->actions & pca_raster_graphics)) {
            code = pcl_end_graphics_mode(pcs);
            if (code < 0)
                run = false;
        }
        if (run && pcs->personality == rtl && !(d->actions & pca_in_rtl))
            run = false;
        if (run)
            code = d->proc(args, pcs);
        // The handler may use args->data only during its call; afterwards the buffer is freed or
        // the window pointer dropped.
        free_heap_data(pst);
        if (code < 0)
            return code;
        if (pcs->display_functions)
            pst->scan_type = pcl_scanning_display;
        if (!was_defining && pcs->defining_macro) {
            if (pst->scan_type == pcl_scanning_param) {
                // A combined sequence goes on inside the new macro: record it
                // as a sequence of the macro-control group.
                static const std::uint8_t esc_amp_f[4] = {0, ESC, '&', 'f'};
                // The array's first byte is a placeholder, as append_macro copies from the byte
                // after `from`. If a lowercase final started the definition and "3X" follows, the
                // macro receives ESC & f and then 3X, a complete sequence.
                const int c2 = append_macro(esc_amp_f, esc_amp_f + 3, pcs);
                if (c2 < 0)
                    return c2;
            }
            // Recording starts after the command that opened the definition, keeping that command
            // out of the macro.
            macro_p = p;
        }
        clear_value(args);
        return code;
    }

    // Data command: arranges the data and runs it now, or starts collecting.
    // Returns 1 when the command was executed or skipped in place, 0 when
    // collection started, negative on error.
    int start_data(const pcl_command_definition_t* d, std::uint8_t command, int* result)
    {
        pcl_args_t* args = &pst->args;
        const std::uint32_t count = uint_value(args);
        if ((args->value.type & pcv_neg) && count != 0) {
            // A negative byte count has no meaning: refuse the command.
            return kq_error_rangecheck;
        }
        const std::uint64_t avail = static_cast<std::uint64_t>(rlimit - p);
        // The comparison is strict: a count of 5 with 6 unread bytes runs in place without a copy,
        // but with exactly 5 the data is collected and the command waits for another byte or for
        // pcl_process_pending_data.
        if (count == 0 || avail > count) {
            args->data = const_cast<std::uint8_t*>(p + 1);
            args->data_on_heap = false;
            // p must pass the data before execute, so that a macro being defined records the data
            // with its command and the bytes are not scanned as PCL.
            p += count;
            *result = execute(d, command);
            return 1;
        }
        // Collection can span several calls, so the definition is not kept. finish_data looks it
        // up again from this character and the stored class and group.
        args->command = command;
        pst->data_pos = 0;
        pst->data_capacity = 0;
        // An oversized count is still read through to its end, which keeps its bytes from being
        // taken for commands, but no buffer is allocated.
        pst->data_skip = count > pcl_max_command_data;
        args->data = nullptr;
        args->data_on_heap = false;
        pst->scan_type = pcl_scanning_data;
        return 0;
    }

    // Every data byte is here: runs the command (or drops it).
    int finish_data()
    {
        pcl_args_t* args = &pst->args;
        // Set before execute, since the command may switch on display functions and execute then
        // selects that state itself.
        pst->scan_type = pcl_scanning;
        if (pst->data_skip) {
            pst->data_skip = false;
            free_heap_data(pst);
            clear_value(args);
            return 0;
        }
        const pcl_command_definition_t* d =
            pcl_get_command_definition(pst, pst->param_class, pst->param_group, args->command);
        if (!d) {
            free_heap_data(pst);
            clear_value(args);
            return 0;
        }
        return execute(d, args->command);
    }

    int run_all();
};

// Runs the state machine until the window is used up, a handler fails, or too few bytes remain to
// decide. In the last case p stays before the undecided bytes, and the caller must present them
// again with more input. State that outlives a call is kept in pst.
int parse_run::run_all()
{
    pcl_args_t* args = &pst->args;
    int code = 0;
    while (p < rlimit) {
        switch (pst->scan_type) {
        case pcl_scanning: {
            if (pcs->parse_other) {
                pl_read_window_t window = {p, rlimit};
                code = pcs->parse_other(pcs->parse_data, pcs, &window);
                // The position is taken over before the result is examined, so bytes the hook
                // consumed count even when it reports an error.
                p = window.ptr;
                if (code < 0)
                    return code;
                if (code == 0) {
                    // On 0 with the hook still set, the hook needs more input and parsing stops.
                    // If it removed itself, scanning goes on as PCL. A positive result lets the
                    // next byte be handled as PCL below while the hook remains.
                    if (pcs->parse_other)
                        return 0;
                    continue;
                }
                code = 0;
                if (p >= rlimit)
                    return 0;
            }
            const std::uint8_t b = p[1];
            if (pcl_is_2byte_lead(pcs->text_parsing_method, b)) {
                // Only the lead byte has arrived; it stays unread until its partner is there.
                if (p + 1 == rlimit)
                    return 0;
                ++p;
                code = pcl_text(p, 2, pcs, false);
                if (code < 0)
                    return code;
                ++p;
                continue;
            }
            if (b == ESC) {
                if (p + 1 == rlimit)
                    return 0;
                const std::uint8_t c = p[2];
                if (c < '!' || c > '/') {
                    const pcl_command_definition_t* d = pcl_get_command_definition(pst, 0, 0, c);
                    if (!d) {
                        ++p;   // drop the ESC, scan c again
                        continue;
                    }
                    p += 2;
                    code = execute(d, c);
                    if (code < 0)
                        return code;
                    continue;
                }
                if (p + 2 == rlimit)
                    return 0;
                pst->param_class = c;
                // The third byte decides whether there is a group. In ESC & l 1 O the 'l' is one
                // and is consumed; in ESC ( 8 U the '8' is not, so it is left for the parameter
                // state to read as a digit.
                const std::uint8_t g = p[3];
                if (g >= 0x60 && g <= 0x7e) {
                    pst->param_group = g;
                    p += 3;
                } else {
                    pst->param_group = 0;
                    p += 2;
                }
                clear_value(args);
                pst->scan_type = pcl_scanning_param;
                continue;
            }
            const std::uint8_t* cell = &pst->definitions->control[b <= 32 ? b : 1];
            const pcl_command_definition_t* d = *cell ? pst->definitions->definitions[*cell] : nullptr;
            if (!d || d->proc == pcl_plain_char) {
                // Here bytes go through execute singly, because it does the macro recording and
                // ends raster graphics, which the direct pcl_text call below would bypass.
                if (pcs->defining_macro || pcs->parse_other || pcs->raster_state.graphics_mode) {
                    ++p;
                    if (d) {
                        code = execute(d, b);
                        if (code < 0)
                            return code;
                    }
                    continue;
                }
                const std::uint8_t* start = p + 1;
                const std::uint8_t* end = start + 1;
                // The first byte is accepted whatever its value, and the run then extends over
                // 0x20 to 0x7f. Other bytes stop it and are classified afresh. A run cut by the
                // window's end simply continues as a new one in the next call.
                while (end <= rlimit && *end >= 0x20 && *end <= 0x7f)
                    ++end;
                p = end - 1;
                code = pcl_text(start, static_cast<std::uint32_t>(end - start), pcs, false);
                if (code < 0)
                    return code;
                continue;
            }
            ++p;
            code = execute(d, b);
            if (code < 0)
                return code;
            continue;
        }
        case pcl_scanning_param: {
            const std::uint8_t c = p[1];
            if (c >= '0' && c <= '9') {
                ++p;
                const int digit = c - '0';
                if (args->value.type & pcv_float) {
                    // For "12.75" the point sets scale to 1, the 7 makes it 10 and adds 0.7, and
                    // the 5 makes it 100 and adds 0.05.
                    args->scale *= 10.0;
                    args->value.fraction =
                        static_cast<float>(static_cast<double>(args->value.fraction) + digit / args->scale);
                } else {
                    args->value.type |= pcv_int;
                    args->value.i = args->value.i * 10u + static_cast<std::uint32_t>(digit);
                }
                continue;
            }
            if (c == '-' || c == '+' || c == '.') {
                ++p;
                // Signs are only flags, so their place among the digits does not matter.
                if (c == '-')
                    args->value.type |= pcv_neg;
                else if (c == '+')
                    args->value.type |= pcv_pos;
                else {
                    args->value.type |= pcv_float;
                    args->value.fraction = 0.0f;
                    args->scale = 1.0;
                }
                continue;
            }
            if (c >= 0x20 && c <= 0x3f) {
                ++p;
                continue;
            }
            std::uint8_t command;
            // A lowercase final is folded to uppercase and leaves the state at param, so more
            // parameters may follow under the same class and group. An uppercase one ends the
            // sequence.
            if (c >= 0x60 && c <= 0x7e) {
                command = static_cast<std::uint8_t>(c - 0x20);
            } else if (c >= '@' && c <= '^') {
                command = c;
                pst->scan_type = pcl_scanning;
            } else {
                // p is not advanced, so an ESC in the middle of a sequence starts a new one
                // instead of being lost.
                pst->scan_type = pcl_scanning;   // abandoned; c is scanned again
                clear_value(args);
                continue;
            }
            ++p;
            const pcl_command_definition_t* d =
                pcl_get_command_definition(pst, pst->param_class, pst->param_group, command);
            if (!d) {
                clear_value(args);
                continue;
            }
            // Clamping comes before the value is used as a byte count. Without the matching action
            // bits, -5 becomes 0 and 40000 becomes 32767, so a data command needs one of bits 2-3
            // to take longer data.
            if ((args->value.type & pcv_neg) && (d->actions & 3) == 0) {
                args->value.type = pcv_int;
                args->value.i = 0;
                args->value.fraction = 0.0f;
            } else if (!(args->value.type & pcv_neg) && args->value.i > 32767 && (d->actions & 12) == 0) {
                args->value.type = pcv_int;
                args->value.i = 32767;
                args->value.fraction = 0.0f;
            }
            if (d->actions & pca_byte_data) {
                int result = 0;
                const int started = start_data(d, command, &result);
                if (started < 0)
                    return started;
                if (started == 1 && result < 0)
                    return result;
                continue;
            }
            code = execute(d, command);
            if (code < 0)
                return code;
            continue;
        }
        case pcl_scanning_data: {
            const std::uint32_t count = uint_value(args);
            if (pst->data_pos < count) {
                const std::uint64_t avail = static_cast<std::uint64_t>(rlimit - p);
                // Takes what is there, up to what is missing: with a count of 10 and 4 bytes in
                // this window, n is 4 now and at most 6 next time. data_pos therefore cannot pass
                // the count.
                const std::uint32_t n =
                    static_cast<std::uint32_t>(avail < count - pst->data_pos ? avail : count - pst->data_pos);
                if (!pst->data_skip) {
                    code = grow_data(pst, pst->data_pos + n, count);
                    if (code < 0)
                        return code;
                    std::memcpy(args->data + pst->data_pos, p + 1, n);
                }
                pst->data_pos += n;
                p += n;
                continue;
            }
            // Reached only with a byte left after the data, since the loop ends when the window is
            // empty.
            code = finish_data();
            if (code < 0)
                return code;
            continue;
        }
        case pcl_scanning_display: {
            const std::uint8_t b = p[1];
            if (b == ESC) {
                // The byte after ESC decides whether this is the end of display mode, so a lone
                // ESC waits for it.
                if (p + 1 == rlimit)
                    return 0;
                const std::uint8_t c = p[2];
                const pcl_command_definition_t* d = pcl_get_command_definition(pst, 0, 0, c);
                if (d && d->proc == pcl_disable_display_functions) {
                    // During a macro definition nothing is printed here; the bytes reach the macro
                    // through append_macro instead.
                    if (!pcs->defining_macro) {
                        args->command = ESC;
                        code = pcl_plain_char(args, pcs);
                        if (code < 0)
                            return code;
                    }
                    ++p;
                    args->command = c;
                    code = pcl_disable_display_functions(args, pcs);
                    if (code < 0)
                        return code;
                    pst->scan_type = pcl_scanning;
                }
            }
            // Read again rather than reusing b: if the mode was just ended, p has moved past the
            // ESC and this is the final character, which is still printed. Any other escape
            // sequence is shown byte by byte and not run.
            const std::uint8_t byte = p[1];
            ++p;
            if (!pcs->defining_macro) {
                if (byte == '\r') {
                    code = pcl_do_CR(pcs);
                    if (code >= 0)
                        code = pcl_do_LF(pcs);
                } else {
                    args->command = byte;
                    code = pcl_plain_char(args, pcs);
                }
                if (code < 0)
                    return code;
            }
            continue;
        }
        default:
            pst->scan_type = pcl_scanning;
            continue;
        }
    }
    return code;
}

}  // namespace

int pcl_process_pending_data(pcl_parser_state_t* pst, pcl_state_t* pcs)
{
    if (pst->scan_type != pcl_scanning_data || pst->data_pos < uint_value(&pst->args))
        return 0;
    // Null pointers suffice because the data is already in the heap buffer. If a macro is being
    // defined, append_macro finds an empty range; pcl_process has recorded these bytes already.
    parse_run run = {pst, pcs, nullptr, nullptr, nullptr};
    return run.finish_data();
}

int pcl_process(pcl_parser_state_t* pst, pcl_state_t* pcs, pl_read_window_t* cursor)
{
    if (!pst->definitions)
        return kq_error_undefined;
    if (!pst->memory)
        pst->memory = pcs->memory;
    // Recording restarts at the cursor in each call, so no pointer into an earlier window is kept.
    parse_run run = {pst, pcs, cursor->ptr, cursor->limit, cursor->ptr};
    int code = run.run_all();
    if (pcs->defining_macro) {
        // Copies the tail not yet recorded, even after an error, because the window may be gone by
        // the next call. An earlier error takes precedence over one from this append.
        const int c2 = append_macro(run.macro_p, run.p, pcs);
        if (c2 < 0 && code >= 0)
            code = c2;
    }
    // The cursor is updated on failure too, so the caller sees how far parsing got.
    cursor->ptr = run.p;
    return code < 0 ? code : 0;
}

}  // namespace corvane
