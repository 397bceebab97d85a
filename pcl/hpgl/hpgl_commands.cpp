// The HP-GL/2 command modules and their registration into the HP-GL/2
// command index.  Every mnemonic is registered with its own procedure and
// flags.
#include "pcl/hpgl/hpgl_commands.h"

#include "base/core/errors.h"
#include "pcl/pcl_modules.h"
#include "pcl/pcl_state.h"

namespace corvane {

// Builds the constant tables that tie two-letter mnemonics to their procedures and flags. HPGL_DEF
// makes the definition objects, apart from the vector ones, E puts a mnemonic's two letters and
// the address of its definition into a module list, and register_list passes one list to
// hpgl_define_commands when a module record is run. The HP-GL/2 parser state must exist by then.
// This pointer starts out null, so a caller has to test it before calling through it.
hpgl_command_observer_t hpgl_command_observer = nullptr;

namespace {

constexpr int F_PCL = hpgl_cdf_rtl | hpgl_cdf_pcl;                         // 4 + 8
constexpr int F_POLY = hpgl_cdf_polygon | F_PCL;                            // 1 + 4 + 8
// Used for PM and LB. CO and DT carry the polygon bit without the lost-mode bit, and EA, WG and CP
// the lost-mode bit without the polygon bit.
constexpr int F_POLY_LOST = hpgl_cdf_polygon | hpgl_cdf_lost_mode_cleared | F_PCL;   // 1 + 2 + 4 + 8
constexpr int F_LOST = hpgl_cdf_lost_mode_cleared | F_PCL;                  // 2 + 4 + 8
// Used for PS, EC and RP. PG is registered with F_PCL instead, so it is its own procedure that
// makes it do nothing outside RTL.
constexpr int F_RTL = hpgl_cdf_rtl;                                         // 4
constexpr int F_PCL5 = hpgl_cdf_pcl;                                        // 8

}  // namespace

// Commands built in their own files (configuration, polygons, line and fill
// attributes, pen colours).
#define HPGL_DEF(m, flags) const hpgl_command_def_t hpgl_##m##_def = {hpgl_##m, flags};

// pgcolor
HPGL_DEF(NP, F_PCL)
HPGL_DEF(PC, F_PCL)
HPGL_DEF(CR, F_PCL)
// pgconfig
HPGL_DEF(CO, F_POLY)
HPGL_DEF(DF, F_PCL)
HPGL_DEF(IN, F_PCL)
HPGL_DEF(IP, F_PCL)
HPGL_DEF(IR, F_PCL)
HPGL_DEF(IW, F_PCL)
HPGL_DEF(PG, F_PCL)
HPGL_DEF(PS, F_RTL)
HPGL_DEF(EC, F_RTL)
HPGL_DEF(RO, F_PCL)
HPGL_DEF(RP, F_RTL)
HPGL_DEF(SC, F_PCL)
HPGL_DEF(BP, F_PCL)
// pgvector: hpgl_vector.cpp
// pgpoly
HPGL_DEF(EA, F_LOST)
HPGL_DEF(EP, F_PCL)
HPGL_DEF(ER, F_LOST)
HPGL_DEF(EW, F_LOST)
HPGL_DEF(FP, F_PCL)
HPGL_DEF(PM, F_POLY_LOST)
HPGL_DEF(RA, F_LOST)
HPGL_DEF(RR, F_LOST)
HPGL_DEF(RQ, F_LOST)
HPGL_DEF(WG, F_LOST)
// pglfill
HPGL_DEF(AC, F_PCL)
HPGL_DEF(FT, F_PCL)
HPGL_DEF(LA, F_PCL)
HPGL_DEF(LT, F_PCL)
HPGL_DEF(MC, F_PCL)
HPGL_DEF(PW, F_PCL)
HPGL_DEF(PP, F_PCL)
HPGL_DEF(RF, F_PCL)
HPGL_DEF(SM, F_PCL)
HPGL_DEF(SP, F_PCL)
HPGL_DEF(SV, F_PCL)
HPGL_DEF(TR, F_PCL)
HPGL_DEF(UL, F_PCL)
HPGL_DEF(WU, F_PCL)
// pgchar: hpgl_chars.cpp
HPGL_DEF(AD, F_PCL)
HPGL_DEF(CF, F_PCL)
HPGL_DEF(DI, F_PCL)
HPGL_DEF(DR, F_PCL)
HPGL_DEF(DT, F_POLY)
HPGL_DEF(DV, F_PCL)
HPGL_DEF(ES, F_PCL)
HPGL_DEF(FI, F_PCL5)
HPGL_DEF(FN, F_PCL5)
HPGL_DEF(LM, F_PCL)
HPGL_DEF(LO, F_PCL)
HPGL_DEF(SA, F_PCL)
HPGL_DEF(SB, F_PCL5)
HPGL_DEF(SD, F_PCL)
HPGL_DEF(SI, F_PCL)
HPGL_DEF(SL, F_PCL)
HPGL_DEF(SR, F_PCL)
HPGL_DEF(SS, F_PCL)
HPGL_DEF(TD, F_PCL)
// pglabel: hpgl_label.cpp
HPGL_DEF(CP, F_LOST)
HPGL_DEF(LB, F_POLY_LOST)

#undef HPGL_DEF

#define E(m) {#m[0], #m[1], &hpgl_##m##_def}
#define END {0, 0, nullptr}

const hpgl_command_list_t pgcolor_commands[] = {E(NP), E(PC), E(CR), END};
const hpgl_command_list_t pgconfig_commands[] = {
    E(CO), E(DF), E(IN), E(IP), E(IR), E(IW), E(PG), E(PS), E(EC), E(RO), E(RP), E(SC), E(BP), END};
// These definitions live in another source file. The address of an object with static storage is a
// constant, so the list is still initialised before any code runs.
const hpgl_command_list_t pgvector_commands[] = {
    E(AA), E(AR), E(AT), E(BR), E(BZ), E(CI), E(PA), E(PD), E(PE), E(PR), E(PU), E(RT), END};
const hpgl_command_list_t pgpoly_commands[] = {
    E(EA), E(EP), E(ER), E(EW), E(FP), E(PM), E(RA), E(RR), E(RQ), E(WG), END};
const hpgl_command_list_t pglfill_commands[] = {
    E(AC), E(FT), E(LA), E(LT), E(MC), E(PW), E(PP), E(RF), E(SM), E(SP), E(SV), E(TR), E(UL), E(WU), END};
const hpgl_command_list_t pgchar_commands[] = {
    E(AD), E(CF), E(DI), E(DR), E(DT), E(DV), E(ES), E(FI), E(FN), E(LM),
    E(LO), E(SA), E(SB), E(SD), E(SI), E(SL), E(SR), E(SS), E(TD), END};
const hpgl_command_list_t pglabel_commands[] = {E(CP), E(LB), END};

#undef E
#undef END

namespace {

// The list is a template argument rather than a parameter, so each instantiation is a plain
// function that fits the record's function pointer. This works only for lists with static storage.
template <const hpgl_command_list_t* List>
int register_list(pcl_parser_state_t* pst, kq_memory_t*)
{
    // Without a parser state there is no index to fill, and the missing allocation is reported as
    // a memory error.
    if (!pst->hpgl_parser_state)
        return kq_error_vmerror;
    return hpgl_define_commands(List, pst->hpgl_parser_state);
}

}  // namespace

// Only the registration slot is filled; the other two are null for all seven modules.
const pcl_init_t pgconfig_init = {register_list<pgconfig_commands>, nullptr, nullptr};
const pcl_init_t pgvector_init = {register_list<pgvector_commands>, nullptr, nullptr};
const pcl_init_t pgpoly_init = {register_list<pgpoly_commands>, nullptr, nullptr};
const pcl_init_t pglfill_init = {register_list<pglfill_commands>, nullptr, nullptr};
const pcl_init_t pgchar_init = {register_list<pgchar_commands>, nullptr, nullptr};
const pcl_init_t pglabel_init = {register_list<pglabel_commands>, nullptr, nullptr};
const pcl_init_t pgcolor_init = {register_list<pgcolor_commands>, nullptr, nullptr};

}  // namespace corvane
