// The HP-GL/2 parser with every mnemonic registered, fed in buffer pieces
// of fuzzed sizes under a fuzzed personality, polygon mode and lost mode.
// Every call must use up its buffer or stop just before an ESC (which the
// harness then steps over); the calls the commands see must be the same as
// with the whole input in one buffer.
//
// Input: a mode byte (personality in bits 0-1, polygon mode bit 2, lost mode
// bit 3), 8 shape bytes (the piece sizes, 1-256, used in turn), the plot.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pcl/hpgl/hpgl_commands.h"
#include "pcl/pcl_state.h"

using namespace corvane;
using namespace corvane::fuzz;

namespace {

std::string calls;

void record(const char* mnemonic, const hpgl_parser_state_t* pgls) {
    calls += mnemonic;
    for (int i = 0; i < pgls->arg_count; ++i) {
        char buf[48];
        const hpgl_argument_t& a = pgls->args[i];
        if (a.is_real)
            std::snprintf(buf, sizeof buf, " %.17g", a.v.r);
        else
            std::snprintf(buf, sizeof buf, " %d", a.v.i);
        calls += buf;
    }
    calls += ';';
}

// The vector, configuration, polygon, attribute and pen-colour and character commands draw into a graphics state; here they are recording
// stand-ins with the real commands' flags, so that the target stays on the
// parser.
template <char A, char B>
int stand_in(hpgl_parser_state_t* pgls, pcl_state_t* pcs) {
    while (hpgl_arg(pcs->memory, pgls)) {
    }
    const char name[3] = {A, B, 0};
    if (hpgl_command_observer) hpgl_command_observer(name, pgls);
    return 0;
}
#define STAND_IN(a, b) \
    const hpgl_command_def_t stand_in_##a##b = {stand_in<#a[0], #b[0]>, hpgl_##a##b##_def.flags};
STAND_IN(A, A) STAND_IN(A, R) STAND_IN(A, T) STAND_IN(B, R) STAND_IN(B, Z) STAND_IN(C, I)
STAND_IN(P, A) STAND_IN(P, D) STAND_IN(P, E) STAND_IN(P, R) STAND_IN(P, U) STAND_IN(R, T)
STAND_IN(C, O) STAND_IN(D, F) STAND_IN(I, N) STAND_IN(I, P) STAND_IN(I, R) STAND_IN(I, W) STAND_IN(P, G) STAND_IN(P, S) STAND_IN(E, C) STAND_IN(R, O) STAND_IN(R, P) STAND_IN(S, C) STAND_IN(B, P) STAND_IN(E, A) STAND_IN(E, P) STAND_IN(E, R) STAND_IN(E, W) STAND_IN(F, P) STAND_IN(P, M) STAND_IN(R, A) STAND_IN(R, R) STAND_IN(R, Q) STAND_IN(W, G) 
STAND_IN(A, C) STAND_IN(F, T) STAND_IN(L, A) STAND_IN(L, T) STAND_IN(M, C) STAND_IN(P, W) STAND_IN(P, P)
STAND_IN(R, F) STAND_IN(S, M) STAND_IN(S, P) STAND_IN(S, V) STAND_IN(T, R) STAND_IN(U, L) STAND_IN(W, U)
STAND_IN(N, P) STAND_IN(P, C) STAND_IN(C, R)
STAND_IN(A, D) STAND_IN(C, F) STAND_IN(D, I) STAND_IN(D, R) STAND_IN(D, T) STAND_IN(D, V) STAND_IN(E, S) STAND_IN(F, I) STAND_IN(F, N) STAND_IN(L, M) STAND_IN(L, O) STAND_IN(S, A) STAND_IN(S, B) STAND_IN(S, D) STAND_IN(S, I) STAND_IN(S, L) STAND_IN(S, R) STAND_IN(S, S) STAND_IN(T, D)
STAND_IN(C, P) STAND_IN(L, B)
#undef STAND_IN
#define E(a, b) {#a[0], #b[0], &stand_in_##a##b}
const hpgl_command_list_t vector_stand_ins[] = {
    E(A, A), E(A, R), E(A, T), E(B, R), E(B, Z), E(C, I), E(P, A), E(P, D), E(P, E), E(P, R), E(P, U), E(R, T),
    {0, 0, nullptr}};
const hpgl_command_list_t config_stand_ins[] = {
    E(C, O), E(D, F), E(I, N), E(I, P), E(I, R), E(I, W), E(P, G), E(P, S), E(E, C), E(R, O), E(R, P), E(S, C), E(B, P),
    {0, 0, nullptr}};
const hpgl_command_list_t poly_stand_ins[] = {
    E(E, A), E(E, P), E(E, R), E(E, W), E(F, P), E(P, M), E(R, A), E(R, R), E(R, Q), E(W, G),
    {0, 0, nullptr}};
const hpgl_command_list_t fill_stand_ins[] = {
    E(A, C), E(F, T), E(L, A), E(L, T), E(M, C), E(P, W), E(P, P), E(R, F), E(S, M), E(S, P), E(S, V), E(T, R),
    E(U, L), E(W, U), {0, 0, nullptr}};
const hpgl_command_list_t char_stand_ins[] = {
    E(A, D), E(C, F), E(D, I), E(D, R), E(D, T), E(D, V), E(E, S), E(F, I), E(F, N), E(L, M), E(L, O), E(S, A), E(S, B), E(S, D), E(S, I), E(S, L), E(S, R), E(S, S), E(T, D),
    {0, 0, nullptr}};
const hpgl_command_list_t label_stand_ins[] = {E(C, P), E(L, B), {0, 0, nullptr}};
const hpgl_command_list_t color_stand_ins[] = {E(N, P), E(P, C), E(C, R), {0, 0, nullptr}};
#undef E

// Runs the plot in pieces of the given sizes (none: one buffer); the calls seen.
std::string run(pcl_state_t* pcs, const std::uint8_t* data, std::size_t size, const std::uint8_t* shape) {
    hpgl_parser_state_t* pgls = nullptr;
    if (hpgl_init_command_index(&pgls, pcs->memory) < 0) fuzz_fail("hpgl", "no parser state");
    const hpgl_command_list_t* const lists[] = {config_stand_ins, vector_stand_ins, poly_stand_ins,
                                                fill_stand_ins,  char_stand_ins,   label_stand_ins, 
                                                color_stand_ins};
    for (const hpgl_command_list_t* list : lists)
        if (hpgl_define_commands(list, pgls) != 0) fuzz_fail("hpgl", "registration failed");
    if (pgls->num_definitions != 73) fuzz_fail("hpgl", "not 73 definitions");
    calls.clear();
    std::size_t at = 0;
    int turn = 0;
    while (at < size) {
        const std::size_t len = shape ? std::min<std::size_t>(size - at, shape[turn++ % 8] + 1u) : size - at;
        // A copy of exactly the piece, so reads past it are caught.
        const std::vector<std::uint8_t> piece(data + at, data + at + len);
        at += len;
        pl_read_window_t w;
        pl_read_window_set(&w, piece.data(), static_cast<std::uint32_t>(piece.size()));
        for (;;) {
            const std::uint8_t* before = w.ptr;
            const int code = hpgl_process(pgls, pcs, &w);
            if (code < 0) fuzz_fail("hpgl", "a command failed");
            if (w.ptr < before || w.ptr > w.limit) fuzz_fail("hpgl", "the cursor left the window");
            if (code == 1) {
                if (w.ptr == w.limit || w.ptr[1] != 0x1b) fuzz_fail("hpgl", "stopped, but not before an ESC");
                ++w.ptr;
                calls += "ESC;";
                continue;
            }
            if (code != 0) fuzz_fail("hpgl", "unexpected result");
            if (w.ptr != w.limit) fuzz_fail("hpgl", "returned 0 with bytes left");
            break;
        }
    }
    hpgl_free_command_index(pgls, pcs->memory);
    return calls;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (std::size_t{1} << 16)) return 0;
    input_reader in(data, size);
    const std::uint8_t mode = in.byte();
    const bytes shape = in.take(8);
    if (shape.size() < 8) return 0;
    {
        fuzz_env env;
        pcl_state_t pcs{};
        pcs.memory = env.mem();
        pcs.personality = (mode & 3) % 3;
        pcs.g.polygon_mode = (mode >> 2) & 1;
        pcs.g.lost_mode = (mode >> 3) & 1;
        hpgl_command_observer = record;
        const std::string whole = run(&pcs, in.rest(), in.rest_size(), nullptr);
        const std::string cut = run(&pcs, in.rest(), in.rest_size(), shape.data());
        hpgl_command_observer = nullptr;
        if (whole != cut) fuzz_fail("hpgl", "buffer cuts changed the calls");
        env.finish("hpgl");
    }
    return 0;
}
