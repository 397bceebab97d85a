// The HP-GL/2 parser: mnemonic scanning, the command index and the number
// readers.
#include "pcl/hpgl/hpgl_parse.h"

#include <cstring>

#include "base/core/errors.h"
#include "base/memory/memory.h"
#include "pcl/pcl_state.h"

namespace corvane {

namespace {

// Turns a byte stream into command calls. The scanner pairs letters, looks each pair up in the
// index, and runs the definition's procedure, which pulls its numbers back through the readers.
// When input runs out inside a command, the reader or the procedure gives up with the cut code,
// the command stays current, and the next scanner call resumes it before looking for new letters.
// Commands must be registered before they can be found. Internal callers bypass the scanner by
// filling the argument list themselves and calling a procedure directly.
inline int letter_index(int c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a';
    return -1;
}

// Runs the current command with the resumption point set.  A reader that
// runs out of input jumps back here; nothing in this frame changes between
// the setjmp and the jump.
int run_current(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    if (setjmp(pgls->exit_to_parser) != 0) {
        pgls->exit_armed = false;
        return hpgl_cut_code;
    }
    // Armed only while this frame is live, because jumping to a frame that has already returned is
    // undefined. Each way out clears it again.
    pgls->exit_armed = true;
    const int code = pgls->command->proc(pgls, pcs);
    pgls->exit_armed = false;
    return code;
}

// Runs (or resumes) the current command from the caller's cursor.  0 when
// it finished or was cut (it then stays current), else its error (the
// command is dropped, so a later call does not run it again).
int run_command(hpgl_parser_state_t* pgls, pcl_state_t* pcs, pl_read_window_t* cursor)
{
    // The numbers already read stay in args, and only the hand-out position is rewound. A resumed
    // command therefore gets the same numbers again from the first, then goes on to fresh input.
    pgls->p = cursor->ptr;
    pgls->arg_next = 0;
    const int code = run_current(pgls, pcs);
    cursor->ptr = pgls->p;
    // The cut code is itself negative, so it has to be recognised before the error test below.
    // Procedures that read raw bytes return it directly, and it lands here in the same way as the
    // jump.
    if (code == hpgl_cut_code)
        return 0;
    pgls->command = nullptr;
    // Positive results from a procedure are folded to 0, so the scanner's own 1 can only mean that
    // it stopped at an ESC.
    return code < 0 ? code : 0;
}

// Decides from the definition's flags and the current mode whether a command is passed over. The
// polygon and lost mode tests come first and apply under every personality; after them the command
// still needs the flag of the personality in force, so one meant for both must carry both flags.
bool skipped(const hpgl_command_def_t* def, const pcl_state_t* pcs)
{
    const int flags = def->flags;
    if (pcs->g.polygon_mode && !(flags & hpgl_cdf_polygon))
        return true;
    if (pcs->g.lost_mode == 0 && (flags & hpgl_cdf_lost_mode_cleared))
        return true;
    if (pcs->personality == rtl)
        return !(flags & hpgl_cdf_rtl);
    return !(flags & hpgl_cdf_pcl);
}

}  // namespace

// ---- Index -------------------------------------------------------------------------

int hpgl_init_command_index(hpgl_parser_state_t** out, kq_memory_t* memory)
{
    void* p = kq_alloc_bytes(memory, sizeof(hpgl_parser_state_t), "hpgl_init_command_index");
    if (!p)
        return -1;
    // Zeroing matters for the index: a cell of 0 means that no command is defined for that pair.
    std::memset(p, 0, sizeof(hpgl_parser_state_t));
    auto* pgls = static_cast<hpgl_parser_state_t*>(p);
    hpgl_process_init(pgls);
    *out = pgls;
    return 0;
}

void hpgl_free_command_index(hpgl_parser_state_t* pgls, kq_memory_t* memory)
{
    if (pgls)
        kq_free_object(memory, pgls, "hpgl_free_command_index");
}

void hpgl_process_init(hpgl_parser_state_t* pgls)
{
    // Cleared memory is not enough here, since 0 would stand for a pending 'A'.
    pgls->first_letter = -1;
    pgls->command = nullptr;
}

// Stops at the first bad entry or when the table is full, leaving the entries before it
// registered. A pair registered again with a different definition is redirected to the new one.
int hpgl_define_commands(const hpgl_command_list_t* list, hpgl_parser_state_t* pgls)
{
    for (; list->char1; ++list) {
        const int a = letter_index(list->char1);
        const int b = letter_index(list->char2);
        if (a < 0 || b < 0)
            return kq_error_rangecheck;
        const hpgl_command_def_t* def = list->definition;
        std::uint8_t& cell = pgls->index[a][b];
        const int n = cell;
        // Registering the same list twice uses no further numbers, because a cell that already
        // leads to this definition is left alone.
        if (n >= 1 && n <= pgls->num_definitions && pgls->definitions[n] == def)
            continue;
        // Only the newest definition is compared, so neighbouring entries that share a definition
        // share one number. Numbers are handed out from 1, and the limit of 99 keeps them within
        // the 8-bit cell.
        if (pgls->num_definitions == 0 || pgls->definitions[pgls->num_definitions] != def) {
            if (pgls->num_definitions >= hpgl_max_definitions)
                return kq_error_limitcheck;
            pgls->definitions[++pgls->num_definitions] = def;
        }
        cell = static_cast<std::uint8_t>(pgls->num_definitions);
    }
    return 0;
}

const hpgl_command_def_t* hpgl_lookup_command(const hpgl_parser_state_t* pgls, char c1, char c2)
{
    const int a = letter_index(static_cast<unsigned char>(c1));
    const int b = letter_index(static_cast<unsigned char>(c2));
    if (a < 0 || b < 0)
        return nullptr;
    const int n = pgls->index[a][b];
    return n ? pgls->definitions[n] : nullptr;
}

// ---- Scanning -----------------------------------------------------------------------

int hpgl_process(hpgl_parser_state_t* pgls, pcl_state_t* pcs, pl_read_window_t* cursor)
{
    // Refreshed on every call, since each window has its own end. The read position is taken from
    // the cursor when a command is run.
    pgls->rlimit = cursor->limit;
    if (pgls->command) {
        const int code = run_command(pgls, pcs, cursor);
        // A command still current after a zero result was cut again, so this window is used up.
        if (code < 0 || pgls->command)
            return code;
    }
    const std::uint8_t* p = cursor->ptr;
    // The position points at the last byte consumed, hence the increment before each read. A
    // pending first letter is kept in the parser state, so a mnemonic may be split between two
    // windows.
    while (p < pgls->rlimit) {
        const int c = *++p;
        const int k = letter_index(c);
        if (k >= 0) {
            if (pgls->first_letter < 0) {
                pgls->first_letter = k;
                continue;
            }
            const int n = pgls->index[pgls->first_letter][k];
            if (n == 0) {
                // An unknown pair gives up only its first letter. If XP is not defined, "XPU"
                // still finds PU.
                pgls->first_letter = k;
                continue;
            }
            pgls->first_letter = -1;
            pgls->command = pgls->definitions[n];
            // Reset only when a command starts. A resumed command skips this block and so keeps
            // its phase, its numbers and any half-read number.
            pgls->phase = 0;
            pgls->done = false;
            pgls->have = 0;
            pgls->sign = 0;
            pgls->arg_count = 0;
            if (skipped(pgls->command, pcs)) {
                // Its parameters are scanned as ordinary bytes.
                pgls->command = nullptr;
                continue;
            }
            // The cursor now rests on the second letter, so the command's first read sees the byte
            // after the mnemonic.
            cursor->ptr = p;
            const int code = run_command(pgls, pcs, cursor);
            if (code < 0 || pgls->command)
                return code;
            p = cursor->ptr;
            continue;
        }
        if (c == 0x1b) {
            pgls->first_letter = -1;
            // Stepping back leaves the ESC as the next byte for whoever reads the window after
            // this.
            cursor->ptr = p - 1;
            return 1;
        }
        // Blanks, control characters and commas do not break a pair: "P U" is read as PU. Any
        // other non-letter drops the pending letter, so "P;U" is not.
        if (c <= ' ' || c == ',')
            continue;
        pgls->first_letter = -1;
    }
    cursor->ptr = p;
    return 0;
}

// ---- Numbers ------------------------------------------------------------------------

const hpgl_argument_t* hpgl_arg(kq_memory_t*, hpgl_parser_state_t* pgls)
{
    // Serves replayed numbers and internally prepared lists without touching the input.
    if (pgls->arg_next < pgls->arg_count)
        return &pgls->args[pgls->arg_next++];
    if (pgls->done)
        return nullptr;
    const std::uint8_t* p = pgls->p;
    for (;;) {
        // Past the 21st, numbers go to a spare entry and are dropped.
        hpgl_argument_t* slot = pgls->arg_count < hpgl_max_args ? &pgls->args[pgls->arg_count] : &pgls->spare;
        if (p >= pgls->rlimit) {
            // The bytes of a partial number count as consumed. Its value, sign and phase are
            // already in the parser state, so the next run carries on from the following digit.
            pgls->p = p;
            if (pgls->exit_armed)
                std::longjmp(pgls->exit_to_parser, 1);
            // Called outside the dispatch with input exhausted: no number.
            pgls->done = true;
            return nullptr;
        }
        const int c = p[1];
        bool ends = false;     // the byte ends a number in progress
        bool consume = false;  // ... and is consumed with it
        switch (c) {
        case '\t':
        case '\n':
        case '\f':
        case '\r':
            ++p;
            continue;
        case ' ':
        case ',':
            if (pgls->have == 0) {
                ++p;
                continue;
            }
            ends = consume = true;
            break;
        case '+':
        case '-':
            // A sign starts a number only when none is in progress. Otherwise it ends the current
            // one and is left unread, so "10-5" gives 10 and then -5.
            if (pgls->have == 0) {
                ++p;
                pgls->have = 1;
                pgls->sign = c == '-' ? -1 : 1;
                slot->v.i = 0;
                continue;
            }
            ends = true;
            break;
        case '.':
            if (pgls->have == 0) {
                ++p;
                pgls->have = 2;
                slot->v.r = 0.0;
                pgls->frac_scale = 1.0;
                continue;
            }
            // An integer turns into a real in place. For "12.5", 12 becomes 12.0 with a scale of
            // 1; the 5 then raises the scale to 10 and adds 0.5. A second point ends the number,
            // so "1.5.25" gives 1.5 and 0.25.
            if (pgls->have == 1) {
                ++p;
                pgls->have = 2;
                slot->v.r = static_cast<double>(slot->v.i);
                pgls->frac_scale = 1.0;
                continue;
            }
            ends = true;
            break;
        default:
            if (c >= '0' && c <= '9') {
                const int d = c - '0';
                if (pgls->have == 0) {
                    pgls->have = 1;
                    slot->v.i = d;
                } else if (pgls->have == 1) {
                    // Computed in 64 bits so that the limit can be tested before storing:
                    // 214748364 followed by 7 just fits, followed by 8 it does not.
                    const std::int64_t v = std::int64_t{slot->v.i} * 10 + d;
                    if (v > 2147483647) {
                        // Too big: this number and the rest of the command
                        // are absent; the digits are left to the scanner.
                        pgls->done = true;
                        pgls->have = 0;
                        pgls->sign = 0;
                        return nullptr;
                    }
                    slot->v.i = static_cast<std::int32_t>(v);
                } else {
                    pgls->frac_scale *= 10.0;
                    slot->v.r += d / pgls->frac_scale;
                }
                ++p;
                continue;
            }
            // Anything else ends the list; the byte is left unread.
            pgls->done = true;
            // With a number in progress, that number is still returned below; the next call then
            // finds the list ended.
            if (pgls->have == 0) {
                pgls->p = p;
                return nullptr;
            }
            ends = true;
            break;
        }
        if (!ends)
            continue;
        if (consume)
            ++p;
        // The sign is applied only once the number is complete, so digits always accumulate as a
        // positive value.
        if (pgls->sign < 0) {
            if (pgls->have == 1)
                slot->v.i = -slot->v.i;
            else
                slot->v.r = -slot->v.r;
        }
        slot->is_real = pgls->have == 2;
        pgls->p = p;
        pgls->have = 0;
        pgls->sign = 0;
        // A surplus number is never returned. Reading goes on to the end of the list, or to the
        // end of the input.
        if (slot == &pgls->spare) {
            if (pgls->done)
                return nullptr;
            continue;
        }
        ++pgls->arg_count;
        // Marks the new number as handed out, so the next call reads on instead of returning it
        // again.
        pgls->arg_next = pgls->arg_count;
        return slot;
    }
}

int hpgl_arg_c_int(kq_memory_t* memory, hpgl_parser_state_t* pgls, int* pvalue)
{
    const hpgl_argument_t* a = hpgl_arg(memory, pgls);
    if (!a)
        return 0;
    if (a->is_real) {
        // Clamped first and then truncated toward zero, so 40000.0 gives 32767 and -1.7 gives -1.
        const double r = a->v.r;
        *pvalue = r < -32768.0 ? -32768 : r > 32767.0 ? 32767 : static_cast<int>(r);
    } else {
        const std::int32_t i = a->v.i;
        *pvalue = i < -32768 ? -32768 : i > 32767 ? 32767 : i;
    }
    return 1;
}

int hpgl_arg_int(kq_memory_t* memory, hpgl_parser_state_t* pgls, std::int32_t* pvalue)
{
    const hpgl_argument_t* a = hpgl_arg(memory, pgls);
    if (!a)
        return 0;
    if (a->is_real) {
        // Truncated toward zero; a real beyond the int range saturates.
        const double r = a->v.r;
        *pvalue = r <= -2147483648.0 ? INT32_MIN : r >= 2147483647.0 ? INT32_MAX : static_cast<std::int32_t>(r);
    } else {
        *pvalue = a->v.i;
    }
    return 1;
}

int hpgl_arg_c_real(kq_memory_t* memory, hpgl_parser_state_t* pgls, double* pvalue)
{
    const hpgl_argument_t* a = hpgl_arg(memory, pgls);
    if (!a)
        return 0;
    // A double holds every 32-bit integer exactly, so only the clamp can alter the value.
    // Fractions inside the range are kept.
    const double r = a->is_real ? a->v.r : static_cast<double>(a->v.i);
    *pvalue = r < -32768.0 ? -32768.0 : r > 32767.0 ? 32767.0 : r;
    return 1;
}

int hpgl_arg_real(kq_memory_t* memory, hpgl_parser_state_t* pgls, double* pvalue)
{
    const hpgl_argument_t* a = hpgl_arg(memory, pgls);
    if (!a)
        return 0;
    *pvalue = a->is_real ? a->v.r : static_cast<double>(a->v.i);
    return 1;
}

// ---- Raw bytes ----------------------------------------------------------------------

int hpgl_raw_at_uel(const hpgl_parser_state_t* pgls)
{
    // Compares byte by byte without consuming anything. A mismatch found before the window ends is
    // a definite no; only a matching prefix that reaches the end is undecided.
    static const char uel[] = "\033%-12345X";
    constexpr int uel_length = 9;
    const std::uint8_t* p = pgls->p;
    for (int i = 0; i < uel_length; ++i) {
        if (p + i >= pgls->rlimit)
            return hpgl_raw_end;
        if (p[i + 1] != static_cast<std::uint8_t>(uel[i]))
            return 0;
    }
    return 1;
}

int hpgl_raw_encoded(hpgl_parser_state_t* pgls, int count, bool seven_bit)
{
    const int bits = seven_bit ? 5 : 6;
    // Resumes at the number in progress. Digits are merged into whatever the work area holds, so
    // it has to be cleared, index included, before a new group; with the index already at the
    // count, the call returns 0 at once.
    int i = pgls->pe.value_index;
    while (i < count) {
        const int ch = hpgl_raw_peek(pgls);
        if (ch < 0) {
            pgls->pe.value_index = i;
            return 1;
        }
        if (ch == 0x1b) {
            pgls->pe.value_index = i;
            return 3;
        }
        hpgl_raw_take(pgls);
        // Blanks and control codes between digits are skipped, in the upper half of the byte range
        // as well.
        if ((ch & 0x7f) <= 32 || (ch & 0x7f) == 127)
            continue;
        int digit;
        bool last;
        // Seven-bit digits carry 5 bits, and the 32 bit marks the last digit of a number: byte 95
        // gives 95 - 63 = 32, which is digit 0 and last.
        if (seven_bit && ch >= 63 && ch <= 126) {
            digit = (ch - 63) & 0x1f;
            last = ((ch - 63) & 0x20) != 0;
        } else if (!seven_bit && ch >= 63 && ch <= 126) {
            // Eight-bit digits carry 6 bits, and the byte range tells whether more follow. Low
            // digits come first: bytes 64 and 192 both give digit 1, making 1 + (1 << 6) = 65.
            digit = (ch - 63) & 0x3f;
            last = false;
        } else if (!seven_bit && ch >= 191 && ch <= 254) {
            digit = (ch - 191) & 0x3f;
            last = true;
        } else {
            // Not a digit: the caller looks at what follows afresh, as it
            // would after a buffer end here.
            pgls->pe.value_index = i;
            return 2;
        }
        // Digits that would carry the number past 32 bits are dropped.
        const int shift = pgls->pe.shift[i];
        // Once the shift reaches 32 it stops growing, so an overlong number cannot overflow it.
        // Its digits are still consumed, and the last one still completes the number.
        if (shift < 32) {
            const std::uint64_t v = pgls->pe.value[i] | (std::uint64_t(digit) << shift);
            if (v <= 0xffffffffu)
                pgls->pe.value[i] = static_cast<std::uint32_t>(v);
            pgls->pe.shift[i] = shift + bits;
        }
        if (last)
            ++i;
    }
    pgls->pe.value_index = i;
    return 0;
}

void hpgl_set_lost_mode(pcl_state_t* pcs, int value)
{
    pcs->g.lost_mode = value;
}

// ---- Internal invocation ------------------------------------------------------------

void hpgl_args_setup(hpgl_parser_state_t* pgls)
{
    // With the list marked as ended, a reader that runs past the prepared numbers reports none
    // instead of going to the input.
    pgls->done = true;
    pgls->arg_count = 0;
    pgls->arg_next = 0;
    pgls->phase = 0;
    pgls->have = 0;
    pgls->sign = 0;
    pgls->exit_armed = false;
}

void hpgl_args_add_int(hpgl_parser_state_t* pgls, std::int32_t value)
{
    // Values beyond the 21 entries are dropped silently, as surplus numbers from the input are.
    if (pgls->arg_count >= hpgl_max_args)
        return;
    hpgl_argument_t& a = pgls->args[pgls->arg_count++];
    a.v.i = value;
    a.is_real = false;
}

void hpgl_args_add_real(hpgl_parser_state_t* pgls, double value)
{
    if (pgls->arg_count >= hpgl_max_args)
        return;
    hpgl_argument_t& a = pgls->args[pgls->arg_count++];
    a.v.r = value;
    a.is_real = true;
}

int hpgl_call(hpgl_parser_state_t* pgls, pcl_state_t* pcs, const hpgl_command_def_t* def)
{
    // Rewinds the prepared list so the procedure reads it from the start. The procedure runs
    // without a resumption point, and its result is returned unchanged.
    pgls->arg_next = 0;
    return def->proc(pgls, pcs);
}

}  // namespace corvane
