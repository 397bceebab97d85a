// Wildcard matching of byte strings against patterns.
//
// A pattern byte equal to the any-substring character matches any run of
// bytes (also an empty one), the any-character character matches exactly one
// byte, and the quote character makes the next pattern byte literal; a quote
// that ends the pattern matches whatever remains.  Matching may ignore the
// case of letters and treat '/' and '\' alike.
#pragma once

#include <cstdint>

namespace corvane {

struct string_match_params {
    int any_substring; // default '*'
    int any_char;      // default '?'
    int quote_next;    // default '\'
    int ignore_case;   // default 0
    int slash_equiv;   // default 0
};

extern const string_match_params string_match_params_default;

// 1 when str matches pattern, else 0.  params may be null for the defaults.
int string_match(const std::uint8_t *str, std::uint32_t len, const std::uint8_t *pattern,
                 std::uint32_t plen, const string_match_params *params);

} // namespace corvane
