// TrueType interpreter objects: the face (a font's programs, control values
// and limits), the instance (the font at one size) and the execution
// context in which the bytecode interpreter runs, with the code ranges and
// the load/save traffic between an instance and the shared context.
#pragma once

#include <cstdint>

#include "base/truetype/ttf_common.h"

namespace corvane {

struct ttfFont;

// Touch flags of a zone point.
enum : std::uint8_t {
    TT_Flag_On_Curve = 1,
    TT_Flag_Touched_X = 2,
    TT_Flag_Touched_Y = 4,
    TT_Flag_Touched_Both = 6,
};

// A point set.  Contour end points are kept 32-bit: a composite glyph's
// raised end points may pass 16 bits by a few.
struct TGlyph_Zone {
    std::int32_t n_points;
    std::int32_t n_contours;
    F26Dot6* org_x;
    F26Dot6* org_y;
    F26Dot6* cur_x;
    F26Dot6* cur_y;
    std::uint8_t* touch;
    std::int32_t* contours;
};

struct TCodeRange {
    const std::uint8_t* Base;
    std::int32_t Size;
};
enum : int {
    TT_CodeRange_Font = 1,
    TT_CodeRange_Cvt = 2,
    TT_CodeRange_Glyph = 3,
};

struct TDefRecord {
    std::int32_t Range;
    std::int32_t Start;
    std::int32_t Opc;     // function number, or opcode of an instruction definition
    bool Active;
    std::int32_t Size;    // bytes of the body, its ENDF included
    std::uint32_t Charged;   // the run that last had the body added to its budget
};

struct TCallRecord {
    std::int32_t Caller_Range;
    std::int32_t Caller_IP;
    std::int64_t Cur_Count;
    std::int32_t Cur_Restart;
};

struct TT_UnitVector {
    F2Dot14 x, y;
};

struct TGraphicsState {
    std::int32_t rp0, rp1, rp2;
    TT_UnitVector dualVector;
    TT_UnitVector projVector;
    TT_UnitVector freeVector;
    std::int64_t loop;
    F26Dot6 minimum_distance;
    std::int32_t round_state;
    bool auto_flip;
    F26Dot6 control_value_cutin;
    F26Dot6 single_width_cutin;
    F26Dot6 single_width_value;
    std::int32_t delta_base;
    std::int32_t delta_shift;
    std::uint8_t instruct_control;
    bool scan_control;
    std::int32_t scan_type;
    std::int32_t gep0, gep1, gep2;
};
extern const TGraphicsState Default_GraphicsState;

struct TIns_Metrics {
    F26Dot6 pointSize;
    std::int32_t x_resolution, y_resolution;
    std::int32_t x_ppem, y_ppem;
    std::int32_t x_scale1, x_scale2;
    std::int32_t y_scale1, y_scale2;
    F16Dot16 x_ratio, y_ratio;
    std::int32_t ppem;
    F16Dot16 ratio;          // cached current ratio, 0 = not yet computed
    std::int32_t scale1, scale2;
    F26Dot6 compensations[4];
    bool rotated, stretched;
};

struct TFace {
    ttfReader* r;
    ttfFont* font;
    // 'maxp'
    std::int32_t maxProfile_version;
    std::uint16_t mp_numGlyphs, mp_maxPoints, mp_maxContours, mp_maxCompositePoints,
        mp_maxCompositeContours, mp_maxZones, mp_maxTwilightPoints, mp_maxStorage, mp_maxFunctionDefs,
        mp_maxInstructionDefs, mp_maxStackElements, mp_maxSizeOfInstructions, mp_maxComponentElements,
        mp_maxComponentDepth;
    std::int32_t fontPgmSize;
    std::uint8_t* fontProgram;
    std::int32_t cvtPgmSize;
    std::uint8_t* cvtProgram;
    std::int32_t cvtSize;
    std::int16_t* cvt;
    // Derived limits.
    std::int32_t numGlyphs;
    std::int32_t maxPoints;
    std::int32_t maxContours;
    std::int32_t maxComponents;
};

struct TInstance {
    TFace* face;
    bool valid;
    TIns_Metrics metrics;
    std::int32_t numFDefs;
    TDefRecord* FDefs;
    std::int32_t numIDefs;
    TDefRecord* IDefs;
    std::int32_t countIDefs;
    std::uint8_t IDefPtr[256];
    TCodeRange codeRangeTable[3];
    TGraphicsState GS;
    std::int32_t cvtSize;
    std::int64_t* cvt;
    std::int32_t storeSize;
    std::int64_t* storage;
};

struct TExecution_Context;
using TRound_Function = std::int64_t (*)(TExecution_Context* exc, std::int64_t distance, std::int64_t compensation);
using TProject_Function = std::int64_t (*)(TExecution_Context* exc, std::int64_t dx, std::int64_t dy);
using TMove_Function = void (*)(TExecution_Context* exc, TGlyph_Zone* zone, std::int32_t point, std::int64_t distance);
using TGet_CVT_Function = std::int64_t (*)(TExecution_Context* exc, std::int32_t index);
using TSet_CVT_Function = void (*)(TExecution_Context* exc, std::int32_t index, std::int64_t value);

struct TExecution_Context {
    TFace* current_face;
    int error;
    std::int32_t curRange;
    const std::uint8_t* code;
    std::int32_t IP;
    std::int32_t codeSize;
    std::uint8_t opcode;
    std::int32_t length;
    bool step_ins;

    std::int32_t numFDefs;
    TDefRecord* FDefs;
    std::int32_t numIDefs;
    TDefRecord* IDefs;
    std::int32_t countIDefs;
    std::uint8_t IDefPtr[256];

    std::int32_t callTop, callSize;
    TCallRecord* callStack;

    TCodeRange codeRangeTable[3];

    std::int32_t storeSize;
    std::int64_t* storage;

    std::int32_t stackSize;
    std::int32_t top;
    std::int64_t* stack;
    std::int32_t args;
    std::int32_t new_top;

    std::int64_t period, phase, threshold;

    TIns_Metrics metrics;

    TGlyph_Zone zp0, zp1, zp2;
    TGlyph_Zone pts;
    TGlyph_Zone twilight;

    bool instruction_trap;
    TGraphicsState GS;
    bool is_composite;

    std::int32_t cvtSize;
    std::int64_t* cvt;

    std::int64_t F_dot_P;   // 2.30

    TRound_Function func_round;
    TProject_Function func_project;
    TProject_Function func_dualproj;
    TProject_Function func_freeProj;
    TMove_Function func_move;
    TGet_CVT_Function func_read_cvt;
    TSet_CVT_Function func_write_cvt;
    TSet_CVT_Function func_move_cvt;

    // Capacities (arrays are replaced only when too small, never shrunk).
    std::int32_t n_contours;
    std::int32_t n_points;
    std::int32_t twilight_capacity;
    std::int32_t maxIns;

    // What a run may still execute (set by every RunIns): a floor, plus an
    // amount in proportion to the code the run started in, plus as much for
    // the body of each definition the run calls, the first time it calls
    // it.  A glyph program that calls a looping function of a large font
    // program is charged for that function, not for the whole font program.
    std::int64_t budget;
    std::uint32_t run_serial;    // counts runs: marks the definitions a run has paid for
    std::int64_t executed;       // instructions executed by the last run

    ttfMemory* memory;
    std::int32_t lock;
};

extern const kq_struct_type_t st_TFace;
extern const kq_struct_type_t st_TInstance;
extern const kq_struct_type_t st_TExecution_Context;

int Face_Create(TFace* face);
int Face_Destroy(TFace* face);
int Load_TrueType_MaxProfile(TFace* face);
int Load_TrueType_CVT(TFace* face);
int Load_TrueType_Programs(TFace* face);

int Context_Create(TExecution_Context* exec, TFace* face);
int Context_Destroy(TExecution_Context* exec);
int Context_Load(TExecution_Context* exec, TInstance* ins);
int Context_Save(TExecution_Context* exec, TInstance* ins);
int Context_Run(TExecution_Context* exec, bool debug);

int Instance_Create(TInstance* ins, TFace* face);
int Instance_Init(TInstance* ins);
int Instance_Reset(TInstance* ins);
int Instance_Destroy(TInstance* ins);
int TT_Set_Instance_CharSizes(TInstance* ins, F26Dot6 x_size, F26Dot6 y_size);

int Goto_CodeRange(TExecution_Context* exec, int range, std::int32_t IP);
int Set_CodeRange(TExecution_Context* exec, int range, const void* base, std::int32_t length);
int Clear_CodeRange(TExecution_Context* exec, int range);
int Unset_CodeRange(TExecution_Context* exec);
TCodeRange* Get_CodeRange(TExecution_Context* exec, int range);

// Font units to 26.6 pixels at the instance's size (inline: every point of
// every glyph goes through them).
inline F26Dot6 Scale_X(const TIns_Metrics* m, std::int32_t v) { return MulDiv_Round(v, m->x_scale1, m->x_scale2); }
inline F26Dot6 Scale_Y(const TIns_Metrics* m, std::int32_t v) { return MulDiv_Round(v, m->y_scale1, m->y_scale2); }

void cur_to_org(std::int32_t n, TGlyph_Zone* zone);
void org_to_cur(std::int32_t n, TGlyph_Zone* zone);

// The bytecode interpreter: runs the current code range of `exec`.
int RunIns(TExecution_Context* exec);
// The mnemonic of an opcode, for diagnostics.
const char* tt_opcode_name(std::uint8_t opcode);

}  // namespace corvane
