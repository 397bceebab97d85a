// The HP-GL/2 command modules: their mnemonic lists, the module records of
// the PCL module table, and the command procedures (hpgl_ + mnemonic).
//
// The observer is for the parser's tests: their recording stand-ins report
// each call with the numbers it read.
#pragma once

#include "pcl/hpgl/hpgl_parse.h"

namespace corvane {

using hpgl_command_observer_t = void (*)(const char* mnemonic, const hpgl_parser_state_t* pgls);
// The variable is defined, as null, in hpgl_commands.cpp. An observer gets the parser state as a
// const pointer, so it can look at the numbers but should not consume them.
extern hpgl_command_observer_t hpgl_command_observer;

// Commands the resets run internally.
int hpgl_IN(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
// Takes no numbers, two or four; one or three leave P1 and P2 alone. IR works out its percentages
// and then calls this with plain integers.
int hpgl_IP(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
// With no numbers it switches the window off, which is how DF and the picture frame changes use
// it.
int hpgl_IW(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
// The resets call it twice, with 0 and then with 2, and stop if either call fails.
int hpgl_PM(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_SP(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
// A const object at namespace scope has internal linkage unless it was declared extern first, so
// hpgl_commands.cpp must include this header for its definitions to be visible elsewhere.
extern const hpgl_command_def_t hpgl_CO_def, hpgl_DF_def, hpgl_IN_def, hpgl_IP_def, hpgl_IR_def, hpgl_IW_def, hpgl_PG_def, hpgl_PS_def, hpgl_EC_def, hpgl_RO_def, hpgl_RP_def, hpgl_SC_def, hpgl_BP_def, hpgl_EA_def, hpgl_EP_def, hpgl_ER_def, hpgl_EW_def, hpgl_FP_def, hpgl_PM_def, hpgl_RA_def, hpgl_RR_def, hpgl_RQ_def, hpgl_WG_def;

// Configuration and polygon commands (hpgl_config.cpp, hpgl_polygon.cpp) and
// the commands their resets run internally.
int hpgl_CO(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
// Does not read pgls; hpgl_IN_implicit passes null for it.
int hpgl_DF(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_IR(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
// Returns 0 without ejecting anything unless the personality is RTL.
int hpgl_PG(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
// Has an effect only in RTL and only while the page is still empty.
int hpgl_PS(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
// Reads its arguments and drops them; RP calls it to do the same.
int hpgl_EC(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_RO(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_RP(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_SC(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
// Can be cut off inside a quoted name. It then returns hpgl_cut_code and goes on from pgls->phase
// when called again, and at its end it runs IN.
int hpgl_BP(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_EA(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_EP(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_ER(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_EW(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_FP(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_RA(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_RR(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_RQ(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_WG(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_AC(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_AD(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_SD(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_CF(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
// The overlay reset passes 1 and 0 here instead of an empty list, giving a horizontal direction.
int hpgl_DI(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_DV(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_ES(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_LM(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_LO(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_SI(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_SL(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_SS(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_SA(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_SR(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_FI(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_FN(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_DR(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_DT(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_TR(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_TD(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_MC(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_FT(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_LA(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_RF(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_SV(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_UL(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_SB(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
// IN runs this and WU last, even when an earlier step failed, and ignores their results.
int hpgl_CR(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_WU(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_LT(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_PW(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_PP(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_SM(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_PC(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_NP(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
// A new command needs its procedure, its definition and an entry in a module list; a definition
// that is in no list is never registered.
extern const hpgl_command_def_t hpgl_NP_def, hpgl_PC_def, hpgl_CR_def, hpgl_AC_def, hpgl_FT_def, hpgl_LA_def,
    hpgl_LT_def, hpgl_MC_def, hpgl_PW_def, hpgl_PP_def, hpgl_RF_def, hpgl_SM_def, hpgl_SP_def, hpgl_SV_def,
    hpgl_TR_def, hpgl_UL_def, hpgl_WU_def;
// FI, FN and SB are defined with the PCL flag alone, the others here with the RTL flag as well.
extern const hpgl_command_def_t hpgl_AD_def, hpgl_CF_def, hpgl_DI_def, hpgl_DR_def, hpgl_DT_def, hpgl_DV_def,
    hpgl_ES_def, hpgl_FI_def, hpgl_FN_def, hpgl_LM_def, hpgl_LO_def, hpgl_SA_def, hpgl_SB_def, hpgl_SD_def,
    hpgl_SI_def, hpgl_SL_def, hpgl_SR_def, hpgl_SS_def, hpgl_TD_def;

// The label commands (hpgl_label.cpp).
int hpgl_LB(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
// Lacks the polygon flag that LB has, although both are in one module list.
int hpgl_CP(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
extern const hpgl_command_def_t hpgl_CP_def, hpgl_LB_def;

// The vector commands (hpgl_vector.cpp).
int hpgl_PA(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_PR(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
// IN passes 0.0 and 0.0 to this and then to PA, as real numbers.
int hpgl_PU(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_PD(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_PE(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_AA(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_AR(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_AT(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_RT(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_CI(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_BZ(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
int hpgl_BR(hpgl_parser_state_t* pgls, pcl_state_t* pcs);
// The address of a definition also identifies the running command: hpgl_end_job compares
// pgls->command with the one for PE. There must therefore be exactly one object per mnemonic.
extern const hpgl_command_def_t hpgl_AA_def, hpgl_AR_def, hpgl_AT_def, hpgl_BR_def, hpgl_BZ_def, hpgl_CI_def,
    hpgl_PA_def, hpgl_PD_def, hpgl_PE_def, hpgl_PR_def, hpgl_PU_def, hpgl_RT_def;
// The point loop of PA, PR, PU and PD (operation: pen state + relative flag).
int hpgl_plot(hpgl_parser_state_t* pgls, pcl_state_t* pcs, int op, bool is_pa);
// Shared by AA/AR, AT/RT and BZ/BR.
int hpgl_arc(hpgl_parser_state_t* pgls, pcl_state_t* pcs, bool relative);
// The relative flag is the only difference between the two commands that share such a function, so
// a change here reaches both.
int hpgl_arc_3_point(hpgl_parser_state_t* pgls, pcl_state_t* pcs, bool relative);
int hpgl_bezier(hpgl_parser_state_t* pgls, pcl_state_t* pcs, bool relative);
// Outside polygon mode, draws the current path with render mode 0.
int hpgl_draw_arc(pcl_state_t* pcs);
// The module lists (each ends with an entry whose first letter is 0).
extern const hpgl_command_list_t pgcolor_commands[];
// The array bound is not known through these declarations, so sizeof cannot give a length and the
// closing zero entry is the only way to find the end.
extern const hpgl_command_list_t pgconfig_commands[];
extern const hpgl_command_list_t pgvector_commands[];
extern const hpgl_command_list_t pgpoly_commands[];
extern const hpgl_command_list_t pglfill_commands[];
extern const hpgl_command_list_t pgchar_commands[];
extern const hpgl_command_list_t pglabel_commands[];

}  // namespace corvane
