// Wildcard matching (see string_match.h).
//
// The matcher keeps one restart point, for the most recent any-substring
// character: on a mismatch that substring grows by one byte and matching
// resumes just after it.  One restart point is enough because a later
// any-substring character can absorb whatever an earlier one would have.
#include "base/core/string_match.h"

namespace corvane {

const string_match_params string_match_params_default = {'*', '?', '\\', 0, 0};

static bool is_letter(std::uint8_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static bool bytes_match(std::uint8_t s, std::uint8_t p, const string_match_params &mp)
{
    if (s == p)
        return true;
    if (mp.ignore_case && (s ^ p) == 0x20 && is_letter(s) && is_letter(p))
        return true;
    if (mp.slash_equiv && (s == '/' || s == '\\') && (p == '/' || p == '\\'))
        return true;
    return false;
}

int string_match(const std::uint8_t *str, std::uint32_t len, const std::uint8_t *pattern,
                 std::uint32_t plen, const string_match_params *params)
{
    const string_match_params &mp = params ? *params : string_match_params_default;
    const std::uint8_t *s = str, *send = str + len;
    const std::uint8_t *p = pattern, *pend = pattern + plen;
    const std::uint8_t *back_pattern = nullptr; // pattern just after the last '*'
    const std::uint8_t *back_str = nullptr;     // where that '*''s match ends
    bool tail_pass = false;

    for (;;) {
        while (p < pend) {
            std::uint8_t ch = *p;
            if (ch == mp.any_substring && !tail_pass) {
                back_pattern = ++p;
                back_str = s;
                continue;
            }
            if (ch == mp.any_char) {
                if (s == send)
                    return 0;
                ++s;
                ++p;
                continue;
            }
            if (ch == mp.quote_next) {
                if (p + 1 == pend)
                    return 1;
                ch = *++p;
            }
            if (s == send)
                return 0;
            if (bytes_match(*s, ch, mp)) {
                ++s;
                ++p;
                continue;
            }
            if (!back_pattern || tail_pass)
                return 0;
            // Let the last any-substring take one more byte and retry.
            s = ++back_str;
            p = back_pattern;
        }
        if (s == send)
            return 1;
        if (!back_pattern || tail_pass)
            return 0;
        // The pattern ran out before the string: the part after the last '*'
        // has to match the end of the string, so match it once more there.
        // Its length is counted in string bytes (what it matched just now),
        // which differs from its pattern length when it holds quotes.
        s = send - (s - back_str);
        p = back_pattern;
        tail_pass = true;
    }
}

} // namespace corvane
