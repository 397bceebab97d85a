// ASCII base-85 encoding; hexadecimal encoding and decoding.
#include "base/stream/filter_ascii.h"

namespace corvane {

// Turns bytes into base-85 or hexadecimal text, and hexadecimal text back into bytes, one buffer
// at a time. A template ties a state type to its init and process functions; init must run first,
// because process picks up the line position or pending digit that the previous call left in the
// state. Both cursors point at the byte before the next one, so input is read as p[1] and output
// is written with *++q. When the output room runs out, process returns 1, and what was not written
// stays unread or held in the state for the next call.
const kq_struct_type_t st_A85E_state = kq_make_struct_type<stream_A85E_state>("ASCII85Encode state");
const kq_struct_type_t st_AXE_state = kq_make_struct_type<stream_AXE_state>("ASCIIHexEncode state");
const kq_struct_type_t st_AXD_state = kq_make_struct_type<stream_AXD_state>("ASCIIHexDecode state");

const stream_template s_A85E_template = {
    &st_A85E_state,   // stype
    s_A85E_init,      // init
    s_A85E_process,   // process
    4,                // min_in_size
    // A group can take 10 characters: five digits, a line break before it
    // and one after each of four leading '%'.  A smaller room could stall.
    10,               // min_out_size
    nullptr,          // release
    nullptr,          // set_defaults
    nullptr,          // reinit
};
// Three characters are the most that one input byte can need: a line break and two digits.
const stream_template s_AXE_template = {
    &st_AXE_state,    // stype
    s_AXE_init,       // init
    s_AXE_process,    // process
    1,                // min_in_size
    3,                // min_out_size
    nullptr,          // release
    nullptr,          // set_defaults
    nullptr,          // reinit
};
const stream_template s_AXD_template = {
    &st_AXD_state,    // stype
    s_AXD_init,       // init
    s_AXD_process,    // process
    2,                // min_in_size
    1,                // min_out_size
    nullptr,          // release
    nullptr,          // set_defaults
    nullptr,          // reinit
};

// ---- Character table ----------------------------------------------------------

static constexpr std::array<std::uint8_t, 256> make_hex_ctype() {
    // Entries not set below stay 0, which is ctype_other; '>' is one of them, and that is how the
    // decoder comes to stop at it.
    std::array<std::uint8_t, 256> t{};
    for (int c : {0, 9, 10, 12, 13, 32}) t[c] = ctype_space;
    for (int c = '0'; c <= '9'; ++c) t[c] = ctype_digit;
    for (int c = 'A'; c <= 'F'; ++c) t[c] = ctype_digit;
    for (int c = 'a'; c <= 'f'; ++c) t[c] = ctype_digit;
    return t;
}
static constexpr std::array<std::uint8_t, 256> make_hex_value() {
    std::array<std::uint8_t, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::uint8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::uint8_t>(c - 'a' + 10);
    return t;
}
// constinit has both tables built at compile time, so code that runs during static initialisation
// can already read them.
constinit const std::array<std::uint8_t, 256> kq_hex_ctype = make_hex_ctype();
constinit const std::array<std::uint8_t, 256> kq_hex_digit_value = make_hex_value();

// ---- ASCII base-85 encoding ------------------------------------------------------

int s_A85E_init(stream_state* st) {
    auto* ss = static_cast<stream_A85E_state*>(st);
    ss->line_chars = 0;
    // With a count of zero this stands for an empty line, so line_is_percent() is false for the
    // first group.
    ss->prev_char = '\n';
    return 0;
}

namespace {

// Longest output line, not counting its line break.
constexpr int a85_max_line = 79;

// Output assembled for one group before it is known to fit, with the line
// state it leaves behind.
struct a85_out {
    // Sixteen covers the largest cases: 10 characters for a whole group, and 8 for the final one
    // (a line break, a space, four digits and "~>").
    std::uint8_t text[16];
    int count;
    int line_chars;
    int prev_char;

    // Characters must be added through here, so that line_chars and prev_char keep describing the
    // text; a line break sets the count to 0 and is not counted itself.
    void put(int c) {
        text[count++] = static_cast<std::uint8_t>(c);
        line_chars = (c == '\n') ? 0 : line_chars + 1;
        prev_char = c;
    }
    // The line so far is exactly "%": a '%' or '!' now would start "%%" or "%!".
    bool line_is_percent() const { return line_chars == 1 && prev_char == '%'; }
    // Puts a character, first breaking the line when it would begin "%%" or "%!".
    void put_guarded(int c) {
        // Lines that begin "%%" or "%!" look like PostScript structure comments to programs that
        // scan a document. At a line start the digits "%%%" become '%', LF, '%', LF, '%', since
        // after a break the next '%' is again alone on its line. Decoders skip the breaks as white
        // space.
        if ((c == '%' || c == '!') && line_is_percent()) put('\n');
        put(c);
    }
};

// The five base-85 digits of a 32-bit value, most significant first.
void a85_digits(std::uint32_t v, std::uint8_t out[5]) {
    // Works from the last digit back by repeated division. For 0x4D616E20 the digits are 24, 73,
    // 80, 78 and 61, which give "9jqo^".
    for (int i = 4; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>('!' + v % 85);
        v /= 85;
    }
}

}  // namespace

int s_A85E_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last) {
    auto* ss = static_cast<stream_A85E_state*>(st);
    const std::uint8_t* p = pr->ptr;
    const std::uint8_t* const rlimit = pr->limit;
    std::uint8_t* q = pw->ptr;
    std::uint8_t* const wlimit = pw->limit;
    int status = 0;

    for (;;) {
        // The group is built on a copy of the line state. Nothing in the stream changes until the
        // whole group fits, so a refused group can be rebuilt identically at the next call.
        a85_out o{{}, 0, ss->line_chars, ss->prev_char};
        const std::ptrdiff_t avail = rlimit - p;
        std::ptrdiff_t take;
        bool final_group = false;
        if (avail >= 4) {
            // The first byte is the most significant, whatever the byte order of the machine.
            const std::uint32_t v = (std::uint32_t{p[1]} << 24) | (std::uint32_t{p[2]} << 16) |
                                    (std::uint32_t{p[3]} << 8) | p[4];
            std::uint8_t g[5];
            int n = 5;
            // Four zero bytes shorten to a single 'z'. This holds for whole groups only; the final
            // group below spells its zeros out.
            if (v == 0) {
                g[0] = 'z';
                n = 1;
            } else {
                a85_digits(v, g);
            }
            // With 76 characters on the line, five digits would make 81, so the line is broken
            // first; a 'z' would make 77 and stays.
            if (o.line_chars + n > a85_max_line) o.put('\n');
            for (int i = 0; i < n; ++i) o.put_guarded(g[i]);
            take = 4;
        } else if (last) {
            // The final group: its first avail + 1 digits, then the marker.
            std::uint8_t b[4] = {0, 0, 0, 0};
            // Missing bytes count as zero, and only avail + 1 digits are kept, which tells a
            // decoder how many bytes are real. A single zero byte becomes "!!" and not 'z'.
            for (std::ptrdiff_t i = 0; i < avail; ++i) b[i] = p[1 + i];
            std::uint8_t g[5];
            a85_digits((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                           (std::uint32_t{b[2]} << 8) | b[3],
                       g);
            const int n = avail > 0 ? static_cast<int>(avail) + 1 : 0;
            // The 2 reserves room for "~>", so the marker stays on the same line as the last
            // digits.
            if (o.line_chars + n + 2 > a85_max_line) o.put('\n');
            if (n > 0) {
                // The digits below go out through put() without the guard, so a forbidden line
                // start has to be detected beforehand. At least two digits are written here, so
                // g[1] is always part of the output.
                const bool bad_start =
                    (o.line_chars == 0 && g[0] == '%' && (g[1] == '%' || g[1] == '!')) ||
                    (o.line_is_percent() && (g[0] == '%' || g[0] == '!'));
                if (bad_start) o.put(' ');
                for (int i = 0; i < n; ++i) o.put(g[i]);
            }
            o.put('~');
            o.put('>');
            take = avail;
            final_group = true;
        } else {
            break;   // wait for a whole group
        }
        // A group goes out whole or not at all; its input stays unread and the saved line state
        // stays as it was.
        if (wlimit - q < o.count) {
            status = 1;
            break;
        }
        for (int i = 0; i < o.count; ++i) *++q = o.text[i];
        p += take;
        ss->line_chars = o.line_chars;
        ss->prev_char = o.prev_char;
        if (final_group) break;
    }
    pr->ptr = p;
    pw->ptr = q;
    return status;
}

// ---- Hexadecimal encoding ----------------------------------------------------------

static const char hex_digits_lower[] = "0123456789abcdef";

int s_AXE_init(stream_state* st) {
    auto* ss = static_cast<stream_AXE_state*>(st);
    // Init turns the end marker on, so a client that wants no '>' has to clear this after init.
    ss->write_eod = 1;
    ss->line_bytes = 0;
    return 0;
}

int s_AXE_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last) {
    auto* ss = static_cast<stream_AXE_state*>(st);
    const std::uint8_t* p = pr->ptr;
    const std::uint8_t* const rlimit = pr->limit;
    std::uint8_t* q = pw->ptr;
    std::uint8_t* const wlimit = pw->limit;
    int status = 0;

    // A line break is written before the 33rd byte of a line, so none
    // follows the data's final byte.
    while (p < rlimit) {
        // The line break and the digit pair are reserved together, so line_bytes is reset only
        // when the byte after the break is written too.
        const int need = ss->line_bytes == 32 ? 3 : 2;
        if (wlimit - q < need) {
            status = 1;
            break;
        }
        if (ss->line_bytes == 32) {
            *++q = '\n';
            ss->line_bytes = 0;
        }
        const std::uint8_t b = *++p;
        *++q = static_cast<std::uint8_t>(hex_digits_lower[b >> 4]);
        *++q = static_cast<std::uint8_t>(hex_digits_lower[b & 15]);
        ++ss->line_bytes;
    }
    // All input has been read at this point. If there is no room for '>', the next call finds no
    // data left and comes straight back here.
    if (status == 0 && last && ss->write_eod) {
        if (q == wlimit)
            status = 1;
        else
            *++q = '>';
    }
    pr->ptr = p;
    pw->ptr = q;
    return status;
}

// ---- Hexadecimal reading ------------------------------------------------------------

int s_hex_process(stream_cursor_read* pr, stream_cursor_write* pw, int* odd_digit, int syntax) {
    const std::uint8_t* p = pr->ptr;
    const std::uint8_t* const rlimit = pr->limit;
    std::uint8_t* q = pw->ptr;
    std::uint8_t* const q0 = q;
    std::uint8_t* const wlimit = pw->limit;
    int odd = *odd_digit;
    int status = 0;

    while (p < rlimit) {
        const std::uint8_t c = p[1];
        switch (kq_hex_ctype[c]) {
        case ctype_digit:
            // A first digit needs no output room, so it is taken even when the output is full. For
            // "41" the 4 is held, then (4 << 4) | 1 gives 0x41.
            if (odd < 0) {
                odd = kq_hex_digit_value[c];
            } else {
                if (q == wlimit) {
                    // The second digit stays unread and the first stays in odd, so the pair is
                    // completed once there is room.
                    status = 1;
                    goto out;
                }
                *++q = static_cast<std::uint8_t>((odd << 4) | kq_hex_digit_value[c]);
                odd = -1;
            }
            ++p;
            continue;
        case ctype_space:
            // q0 marks where this call began, so bytes written by earlier calls do not count:
            // under hex_break_on_whitespace, leading white space is skipped again at the start of
            // a call unless a digit is pending.
            if (syntax == hex_break_always ||
                (syntax == hex_break_on_whitespace && (q != q0 || odd >= 0))) {
                status = 2;
                goto out;
            }
            ++p;
            continue;
        default:
            if (syntax == hex_ignore_garbage) {
                ++p;
                continue;
            }
            status = status_error;
            goto out;
        }
    }
out:
    pr->ptr = p;
    pw->ptr = q;
    *odd_digit = odd;
    return status;
}

// ---- Hexadecimal decoding -------------------------------------------------------------

int s_AXD_init(stream_state* st) {
    auto* ss = static_cast<stream_AXD_state*>(st);
    ss->pending_digit = -1;
    ss->look_ahead = 1;
    return 0;
}

int s_AXD_process(stream_state* st, stream_cursor_read* pr, stream_cursor_write* pw, bool last) {
    auto* ss = static_cast<stream_AXD_state*>(st);
    int status = s_hex_process(pr, pw, &ss->pending_digit, hex_ignore_whitespace);
    switch (status) {
    case 0:
        // Data that ends without '>' is accepted. A lone last digit is taken as the high half of a
        // byte, so '7' gives 0x70; without room it stays pending and the next call returns here.
        if (last && ss->pending_digit >= 0) {
            if (pw->ptr == pw->limit) return 1;
            *++pw->ptr = static_cast<std::uint8_t>(ss->pending_digit << 4);
            ss->pending_digit = -1;
        }
        return 0;
    case 1: {
        // Output full: when only white space stands before '>', end now.
        const std::uint8_t* p = pr->ptr;
        while (p < pr->limit && kq_hex_ctype[p[1]] == ctype_space) ++p;
        if (p < pr->limit && p[1] == '>' && ss->pending_digit < 0) {
            pr->ptr = p + 1;
            return status_eod;
        }
        return 1;
    }
    default:   // stopped at a character that is not a digit or white space
        // s_hex_process leaves the refused character unread, so it is the next one at the cursor.
        if (pr->ptr[1] != '>') return status_error;
        if (ss->pending_digit >= 0) {
            // '>' is still unread here, so a call with more room stops at it again and writes the
            // pending digit.
            if (pw->ptr == pw->limit) return 1;
            *++pw->ptr = static_cast<std::uint8_t>(ss->pending_digit << 4);
            ss->pending_digit = -1;
        }
        ++pr->ptr;
        return status_eod;
    }
}

}  // namespace corvane
