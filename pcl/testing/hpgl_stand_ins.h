// Recording stand-ins for every HP-GL/2 mnemonic, with the real commands'
// flags, for tests and fuzz targets that follow the parser rather than what
// the commands draw: each reads its arguments and reports the mnemonic and
// the arguments to `hpgl_stand_in_report` (when set).
#pragma once

#include "pcl/hpgl/hpgl_commands.h"
#include "pcl/pcl_state.h"

namespace corvane::testing {

// Lets a test watch HP-GL/2 parsing without drawing. A macro makes one command definition per
// mnemonic, pairing an instance of the hpgl_stand_in template with the flags of the real
// definition, and the lists below group those definitions for registration. When such a command
// runs, it first reads its arguments through the parser state and then passes that state to this
// shared hook. The hook starts out null, which makes the commands silent, and one assignment
// serves every file that includes the header because the variable is inline.
inline void (*hpgl_stand_in_report)(const char* mnemonic,
                                    const hpgl_parser_state_t* pgls) = nullptr;

template <char A, char B>
int hpgl_stand_in(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    // The body is empty because the call itself does the reading; it has to finish before the
    // report so that the hook sees the complete argument list.
    while (hpgl_arg(pcs->memory, pgls)) {
    }
    // The name lives on this call's stack, so a hook that keeps it must copy the characters, not
    // the pointer.
    const char name[3] = {A, B, 0};
    if (hpgl_stand_in_report)
        hpgl_stand_in_report(name, pgls);
    return 0;
}

// Stringizing A gives "A", whose element 0 is the character 'A' the template needs. Pasting the
// letters also names the real definition, so STAND_IN(P, D) reads hpgl_PD_def.flags and fails to
// compile if that definition is not declared.
#define STAND_IN(a, b)                                 \
    inline const hpgl_command_def_t hpgl_stand_in_##a##b = { \
        hpgl_stand_in<#a[0], #b[0]>, hpgl_##a##b##_def.flags};
// ENTRY takes the address of these objects, so a new mnemonic needs a line here as well as an
// entry in one of the lists.
STAND_IN(A, A) STAND_IN(A, R) STAND_IN(A, T) STAND_IN(B, R) STAND_IN(B, Z) STAND_IN(C, I)
STAND_IN(P, A) STAND_IN(P, D) STAND_IN(P, E) STAND_IN(P, R) STAND_IN(P, U) STAND_IN(R, T)
STAND_IN(C, O) STAND_IN(D, F) STAND_IN(I, N) STAND_IN(I, P) STAND_IN(I, R) STAND_IN(I, W)
STAND_IN(P, G) STAND_IN(P, S) STAND_IN(E, C) STAND_IN(R, O) STAND_IN(R, P) STAND_IN(S, C)
STAND_IN(B, P)
STAND_IN(E, A) STAND_IN(E, P) STAND_IN(E, R) STAND_IN(E, W) STAND_IN(F, P) STAND_IN(P, M)
STAND_IN(R, A) STAND_IN(R, R) STAND_IN(R, Q) STAND_IN(W, G)
STAND_IN(A, C) STAND_IN(F, T) STAND_IN(L, A) STAND_IN(L, T) STAND_IN(M, C) STAND_IN(P, W)
STAND_IN(P, P) STAND_IN(R, F) STAND_IN(S, M) STAND_IN(S, P) STAND_IN(S, V) STAND_IN(T, R)
STAND_IN(U, L) STAND_IN(W, U)
STAND_IN(A, D) STAND_IN(C, F) STAND_IN(D, I) STAND_IN(D, R) STAND_IN(D, T) STAND_IN(D, V)
STAND_IN(E, S) STAND_IN(F, I) STAND_IN(F, N) STAND_IN(L, M) STAND_IN(L, O) STAND_IN(S, A)
STAND_IN(S, B) STAND_IN(S, D) STAND_IN(S, I) STAND_IN(S, L) STAND_IN(S, R) STAND_IN(S, S)
STAND_IN(T, D)
STAND_IN(C, P) STAND_IN(L, B)
STAND_IN(N, P) STAND_IN(P, C) STAND_IN(C, R)
#undef STAND_IN

#define ENTRY(a, b) {#a[0], #b[0], &hpgl_stand_in_##a##b}
inline const hpgl_command_list_t hpgl_vector_stand_ins[] = {
    ENTRY(A, A), ENTRY(A, R), ENTRY(A, T), ENTRY(B, R), ENTRY(B, Z), ENTRY(C, I), ENTRY(P, A),
    ENTRY(P, D), ENTRY(P, E), ENTRY(P, R), ENTRY(P, U), ENTRY(R, T), {0, 0, nullptr}};
// The list carries no length; the entry with a null definition marks its end and must stay last.
inline const hpgl_command_list_t hpgl_config_stand_ins[] = {
    ENTRY(C, O), ENTRY(D, F), ENTRY(I, N), ENTRY(I, P), ENTRY(I, R), ENTRY(I, W), ENTRY(P, G),
    ENTRY(P, S), ENTRY(E, C), ENTRY(R, O), ENTRY(R, P), ENTRY(S, C), ENTRY(B, P), {0, 0, nullptr}};
inline const hpgl_command_list_t hpgl_poly_stand_ins[] = {
    ENTRY(E, A), ENTRY(E, P), ENTRY(E, R), ENTRY(E, W), ENTRY(F, P), ENTRY(P, M), ENTRY(R, A),
    ENTRY(R, R), ENTRY(R, Q), ENTRY(W, G), {0, 0, nullptr}};
inline const hpgl_command_list_t hpgl_fill_stand_ins[] = {
    ENTRY(A, C), ENTRY(F, T), ENTRY(L, A), ENTRY(L, T), ENTRY(M, C), ENTRY(P, W), ENTRY(P, P),
    ENTRY(R, F), ENTRY(S, M), ENTRY(S, P), ENTRY(S, V), ENTRY(T, R), ENTRY(U, L), ENTRY(W, U),
    {0, 0, nullptr}};
inline const hpgl_command_list_t hpgl_char_stand_ins[] = {
    ENTRY(A, D), ENTRY(C, F), ENTRY(D, I), ENTRY(D, R), ENTRY(D, T), ENTRY(D, V), ENTRY(E, S),
    ENTRY(F, I), ENTRY(F, N), ENTRY(L, M), ENTRY(L, O), ENTRY(S, A), ENTRY(S, B), ENTRY(S, D),
    ENTRY(S, I), ENTRY(S, L), ENTRY(S, R), ENTRY(S, S), ENTRY(T, D), {0, 0, nullptr}};
inline const hpgl_command_list_t hpgl_label_stand_ins[] = {
    ENTRY(C, P), ENTRY(L, B), {0, 0, nullptr}};
inline const hpgl_command_list_t hpgl_color_stand_ins[] = {
    ENTRY(N, P), ENTRY(P, C), ENTRY(C, R), {0, 0, nullptr}};
#undef ENTRY

// Every list, in the order a parser state registers them.
inline const hpgl_command_list_t* const hpgl_stand_in_lists[] = {
    hpgl_config_stand_ins, hpgl_vector_stand_ins, hpgl_poly_stand_ins,  hpgl_fill_stand_ins,
    hpgl_char_stand_ins,   hpgl_label_stand_ins,  hpgl_color_stand_ins,
};

}  // namespace corvane::testing
