// Faces, instances and the execution context of the TrueType interpreter.
#include "base/truetype/ttf_objects.h"

#include <cstring>

#include "base/truetype/ttf_font.h"

namespace corvane {

const TGraphicsState Default_GraphicsState = {
    0, 0, 0,                 // rp0, rp1, rp2
    {0x4000, 0},             // dual vector
    {0x4000, 0},             // projection vector
    {0x4000, 0},             // freedom vector
    1,                       // loop
    64,                      // minimum distance
    1,                       // round state: to grid
    true,                    // auto flip
    68,                      // control-value cut-in
    0,                       // single-width cut-in
    0,                       // single-width value
    9,                       // delta base
    3,                       // delta shift
    0,                       // instruct control
    false,                   // scan control
    2,                       // scan type
    1, 1, 1,                 // gep0, gep1, gep2
};

const kq_struct_type_t st_TFace = kq_make_struct_type<TFace>("TFace");
const kq_struct_type_t st_TInstance = kq_make_struct_type<TInstance>("TInstance");
const kq_struct_type_t st_TExecution_Context = kq_make_struct_type<TExecution_Context>("TExecution_Context");

namespace {

// Arrays of a face and of its instances come from the memory of the font record, so face->font
// must still be alive when they are freed.
ttfMemory* face_memory(TFace* face) { return face->font->ttf_memory; }

// Returns zeroed memory, which callers rely on when they fill an array only partly. A count of 0
// gives null just as a failed allocation does, so callers with optional arrays test the count
// first.
void* alloc_array(ttfMemory* mem, std::int64_t count, std::int64_t elem, const char* cname) {
    const std::int64_t bytes = count * elem;
    // The product is computed in 64 bits and bounded here because alloc_bytes takes an int.
    if (bytes <= 0 || bytes > 0x7FFFFFF0) return nullptr;
    void* p = mem->alloc_bytes(mem, static_cast<int>(bytes), cname);
    if (p) std::memset(p, 0, static_cast<std::size_t>(bytes));
    return p;
}

// Null is skipped, so the destroy functions can run over objects that were only partly built.
void free_ptr(ttfMemory* mem, void* p, const char* cname) {
    if (p) mem->free(mem, p, cname);
}

// Finds a table of the font record by its tag; offset 0 when absent.
const ttfPtrElem* table_of(const ttfFont* font, const char* tag) {
    if (!std::strcmp(tag, "maxp")) return &font->t_maxp;
    if (!std::strcmp(tag, "cvt ")) return &font->t_cvt_;
    if (!std::strcmp(tag, "fpgm")) return &font->t_fpgm;
    if (!std::strcmp(tag, "prep")) return &font->t_prep;
    return nullptr;
}

// Whether the last byte of a table can be read: a table that runs past the
// font data is not allocated (its length comes from the font).  A failed
// probe leaves the reader's error set, which the caller reports.
bool table_readable(ttfReader* r, const ttfPtrElem* t) {
    // Rejecting an empty table first keeps nPos + nLen - 1 from pointing before the table. The sum
    // is taken in 64 bits and clamped, so large values from the font cannot wrap to a negative
    // position. A table at 100 of length 20 is probed at 119.
    if (t->nPos < 0 || t->nLen <= 0) return false;
    std::uint8_t last;
    r->Seek(r, static_cast<std::int32_t>(std::int64_t{t->nPos} + t->nLen - 1 > 0x7FFFFFFF
                                              ? 0x7FFFFFFF
                                              : std::int64_t{t->nPos} + t->nLen - 1));
    r->Read(r, &last, 1);
    return r->Error(r) == 0;
}

// The scale denominator: a unitsPerEm of 0 counts as 1024 everywhere.
std::int32_t units_per_em(const TFace* face) {
    const std::int32_t u = face->font ? face->font->nUnitsPerEm : 0;
    return u ? u : 1024;
}

}  // namespace

// Copies the first n current coordinates over the original ones; touch flags and contours stay as
// they are. Nothing checks n, which must not exceed the capacity of the zone's arrays.
void cur_to_org(std::int32_t n, TGlyph_Zone* zone) {
    std::memcpy(zone->org_x, zone->cur_x, sizeof(F26Dot6) * static_cast<std::size_t>(n));
    std::memcpy(zone->org_y, zone->cur_y, sizeof(F26Dot6) * static_cast<std::size_t>(n));
}
// The reverse of cur_to_org, with the same condition on n.
void org_to_cur(std::int32_t n, TGlyph_Zone* zone) {
    std::memcpy(zone->cur_x, zone->org_x, sizeof(F26Dot6) * static_cast<std::size_t>(n));
    std::memcpy(zone->cur_y, zone->org_y, sizeof(F26Dot6) * static_cast<std::size_t>(n));
}

// ---- Face ------------------------------------------------------------------

int Load_TrueType_MaxProfile(TFace* face) {
    // The reads follow the field order of the table, so none can be moved or dropped without
    // shifting all later values. The result is Ok whatever the reads gave; a reader error is not
    // turned into a code here.
    ttfReader* r = face->r;
    const ttfPtrElem* t = table_of(face->font, "maxp");
    r->Seek(r, t->nPos);
    face->maxProfile_version = ttfReader__Int(r);
    face->mp_numGlyphs = ttfReader__UShort(r);
    face->mp_maxPoints = ttfReader__UShort(r);
    face->mp_maxContours = ttfReader__UShort(r);
    face->mp_maxCompositePoints = ttfReader__UShort(r);
    face->mp_maxCompositeContours = ttfReader__UShort(r);
    face->mp_maxZones = ttfReader__UShort(r);
    face->mp_maxTwilightPoints = ttfReader__UShort(r);
    face->mp_maxStorage = ttfReader__UShort(r);
    face->mp_maxFunctionDefs = ttfReader__UShort(r);
    face->mp_maxInstructionDefs = ttfReader__UShort(r);
    face->mp_maxStackElements = ttfReader__UShort(r);
    face->mp_maxSizeOfInstructions = ttfReader__UShort(r);
    face->mp_maxComponentElements = ttfReader__UShort(r);
    face->mp_maxComponentDepth = ttfReader__UShort(r);
    face->numGlyphs = face->mp_numGlyphs;
    // One glyph zone serves simple and composite glyphs, so it is sized by the larger limit: 80
    // simple points and 120 composite points give 120. The contour limit works the same way.
    face->maxPoints = face->mp_maxPoints > face->mp_maxCompositePoints ? face->mp_maxPoints
                                                                       : face->mp_maxCompositePoints;
    face->maxContours = face->mp_maxContours > face->mp_maxCompositeContours ? face->mp_maxContours
                                                                             : face->mp_maxCompositeContours;
    face->maxComponents = face->mp_maxComponentElements + face->mp_maxComponentDepth;
    return TT_Err_Ok;
}

int Load_TrueType_CVT(TFace* face) {
    ttfReader* r = face->r;
    const ttfPtrElem* t = table_of(face->font, "cvt ");
    // Entries are two bytes each and an odd trailing byte is dropped, so a length of 7 gives 3
    // entries. Position 0 means the font has no such table.
    face->cvtSize = t->nPos ? t->nLen / 2 : 0;
    face->cvt = nullptr;
    // An absent or unreadable table leaves the face with no control values and still returns Ok.
    // Size and pointer are kept in step: a nonzero cvtSize goes with an allocated array.
    if (face->cvtSize <= 0 || !table_readable(r, t)) {
        face->cvtSize = 0;
        return TT_Err_Ok;
    }
    face->cvt = static_cast<std::int16_t*>(alloc_array(face_memory(face), face->cvtSize, 2, "Load_TrueType_CVT"));
    if (!face->cvt) {
        face->cvtSize = 0;
        return TT_Err_Out_Of_Memory;
    }
    r->Seek(r, t->nPos);
    for (std::int32_t i = 0; i < face->cvtSize; i++) {
        // If the data ends early, the remaining entries keep the zeros from alloc_array.
        if (r->Eof(r)) break;
        face->cvt[i] = ttfReader__Short(r);
    }
    return TT_Err_Ok;
}

int Load_TrueType_Programs(TFace* face) {
    ttfReader* r = face->r;
    // Pairs each tag with the face fields it fills, so the font program and the control-value
    // program go through the same loading steps.
    struct {
        const char* tag;
        std::int32_t* size;
        std::uint8_t** bytes;
    } progs[2] = {{"fpgm", &face->fontPgmSize, &face->fontProgram}, {"prep", &face->cvtPgmSize, &face->cvtProgram}};
    for (auto& p : progs) {
        const ttfPtrElem* t = table_of(face->font, p.tag);
        *p.size = 0;
        *p.bytes = nullptr;
        // A missing or unreadable program is left with size 0 and a null pointer, which
        // Instance_Init and Instance_Reset take as nothing to run.
        if (!t->nPos || t->nLen <= 0 || !table_readable(r, t)) continue;
        *p.bytes = static_cast<std::uint8_t*>(alloc_array(face_memory(face), t->nLen, 1, "Load_TrueType_Programs"));
        // The size is set only after the allocation succeeds, so a positive size implies a buffer.
        // If the second program fails, the first stays allocated until Face_Create calls
        // Face_Destroy.
        if (!*p.bytes) return TT_Err_Out_Of_Memory;
        *p.size = t->nLen;
        r->Seek(r, t->nPos);
        r->Read(r, *p.bytes, t->nLen);
    }
    return TT_Err_Ok;
}

// Loads the tables in turn and stops at the first error, releasing what was loaded. A failure in
// the control values reaches Face_Destroy before the program pointers have been set, so the caller
// must pass a face whose pointers start out null.
int Face_Create(TFace* face) {
    int code = Load_TrueType_MaxProfile(face);
    if (!code) code = Load_TrueType_CVT(face);
    if (!code) code = Load_TrueType_Programs(face);
    if (code) Face_Destroy(face);
    return code;
}

int Face_Destroy(TFace* face) {
    if (!face) return TT_Err_Ok;
    ttfMemory* mem = face_memory(face);
    free_ptr(mem, face->cvt, "ttobjs");
    free_ptr(mem, face->fontProgram, "ttobjs");
    free_ptr(mem, face->cvtProgram, "ttobjs");
    // Clearing the pointers and sizes lets Face_Destroy be called again on the same face, as after
    // a failed Face_Create.
    face->cvt = nullptr;
    face->fontProgram = face->cvtProgram = nullptr;
    face->cvtSize = face->fontPgmSize = face->cvtPgmSize = 0;
    return TT_Err_Ok;
}

// ---- Code ranges ---------------------------------------------------------------

int Goto_CodeRange(TExecution_Context* exec, int range, std::int32_t IP) {
    // Ranges are numbered from 1 and stored from index 0. All checks come before the first
    // assignment, so a failed jump leaves the current code, IP and range untouched.
    if (range < 1 || range > 3) return TT_Err_Bad_Argument;
    const TCodeRange* cr = &exec->codeRangeTable[range - 1];
    if (!cr->Base) return TT_Err_Invalid_CodeRange;
    // IP may equal Size, the position just after the last byte: in a range of 10 bytes, 10 is
    // accepted and 11 is an overflow.
    if (IP < 0 || IP > cr->Size) return TT_Err_Code_Overflow;
    exec->code = cr->Base;
    exec->codeSize = cr->Size;
    exec->IP = IP;
    exec->curRange = range;
    return TT_Err_Ok;
}

// Records the pointer without copying the bytes, so the buffer must outlive every run that uses
// the range. The executing code does not change until Goto_CodeRange selects the range.
int Set_CodeRange(TExecution_Context* exec, int range, const void* base, std::int32_t length) {
    if (range < 1 || range > 3) return TT_Err_Bad_Argument;
    exec->codeRangeTable[range - 1].Base = static_cast<const std::uint8_t*>(base);
    exec->codeRangeTable[range - 1].Size = length;
    return TT_Err_Ok;
}

// A null Base makes a later Goto_CodeRange fail with TT_Err_Invalid_CodeRange instead of running a
// released program.
int Clear_CodeRange(TExecution_Context* exec, int range) {
    if (range < 1 || range > 3) return TT_Err_Bad_Argument;
    exec->codeRangeTable[range - 1].Base = nullptr;
    exec->codeRangeTable[range - 1].Size = 0;
    return TT_Err_Ok;
}

// Drops only the selected code; the entries in codeRangeTable stay and can be selected again.
int Unset_CodeRange(TExecution_Context* exec) {
    exec->code = nullptr;
    exec->codeSize = 0;
    return TT_Err_Ok;
}

TCodeRange* Get_CodeRange(TExecution_Context* exec, int range) {
    if (range < 1 || range > 3) return nullptr;
    return &exec->codeRangeTable[range - 1];
}

// ---- Execution context --------------------------------------------------------

namespace {

// Resetting the whole struct also zeroes the counts, so no point or contour count survives its
// arrays.
void free_zone(ttfMemory* mem, TGlyph_Zone* z) {
    free_ptr(mem, z->org_x, "ttobjs");
    free_ptr(mem, z->org_y, "ttobjs");
    free_ptr(mem, z->cur_x, "ttobjs");
    free_ptr(mem, z->cur_y, "ttobjs");
    free_ptr(mem, z->touch, "ttobjs");
    free_ptr(mem, z->contours, "ttobjs");
    *z = TGlyph_Zone{};
}

// Replaces the point arrays of a zone by ones of n points.
bool alloc_zone_points(ttfMemory* mem, TGlyph_Zone* z, std::int32_t n) {
    // The old contents are not carried over. On failure some arrays may already be new while
    // others are null or still have the old size, so callers set their recorded capacity to 0
    // beforehand; the next attempt then replaces all of them. Contours are sized separately and
    // not touched here.
    F26Dot6** arrays[4] = {&z->org_x, &z->org_y, &z->cur_x, &z->cur_y};
    for (F26Dot6** a : arrays) {
        free_ptr(mem, *a, "ttobjs");
        *a = static_cast<F26Dot6*>(alloc_array(mem, n, sizeof(F26Dot6), "Context_Create"));
        if (!*a) return false;
    }
    free_ptr(mem, z->touch, "ttobjs");
    z->touch = static_cast<std::uint8_t*>(alloc_array(mem, n, 1, "Context_Create"));
    return z->touch != nullptr;
}

}  // namespace

// Grows the shared context until it fits this face and never shrinks it, so faces opened earlier
// still fit. Each capacity is recorded only once its allocation succeeded. Growth frees the old
// arrays, so zone copies taken before this call must not be used until Context_Load or Context_Run
// renews them.
int Context_Create(TExecution_Context* exec, TFace* face) {
    ttfMemory* mem = exec->memory;
    if (exec->callSize < 32) {
        free_ptr(mem, exec->callStack, "ttobjs");
        exec->callStack = static_cast<TCallRecord*>(alloc_array(mem, 32, sizeof(TCallRecord), "Context_Create"));
        exec->callSize = exec->callStack ? 32 : 0;
        if (!exec->callStack) return TT_Err_Out_Of_Memory;
    }
    // The 32 spare entries come on top of the font's own limit: a declared 100 gives a stack of
    // 132.
    const std::int32_t stack = face->mp_maxStackElements + 32;
    if (exec->stackSize < stack) {
        free_ptr(mem, exec->stack, "ttobjs");
        exec->stack = static_cast<std::int64_t*>(alloc_array(mem, stack, sizeof(std::int64_t), "Context_Create"));
        exec->stackSize = exec->stack ? stack : 0;
        if (!exec->stack) return TT_Err_Out_Of_Memory;
    }
    // Two entries beyond the font's limit, with a floor of 100: a limit of 50 gives 100, and one
    // of 120 gives 122.
    const std::int32_t points = face->maxPoints + 2 > 100 ? face->maxPoints + 2 : 100;
    if (exec->n_points < points) {
        exec->n_points = 0;
        if (!alloc_zone_points(mem, &exec->pts, points)) return TT_Err_Out_Of_Memory;
        exec->n_points = points;
    }
    if (exec->n_contours < face->maxContours) {
        free_ptr(mem, exec->pts.contours, "ttobjs");
        exec->n_contours = 0;
        exec->pts.contours =
            static_cast<std::int32_t*>(alloc_array(mem, face->maxContours, sizeof(std::int32_t), "Context_Create"));
        if (!exec->pts.contours) return TT_Err_Out_Of_Memory;
        exec->n_contours = face->maxContours;
    }
    if (exec->twilight_capacity < face->mp_maxTwilightPoints) {
        exec->twilight_capacity = 0;
        // The count is zeroed with the capacity, so a failed allocation cannot leave a count that
        // covers missing arrays.
        exec->twilight.n_points = 0;
        if (!alloc_zone_points(mem, &exec->twilight, face->mp_maxTwilightPoints)) return TT_Err_Out_Of_Memory;
        exec->twilight_capacity = face->mp_maxTwilightPoints;
        exec->twilight.n_points = face->mp_maxTwilightPoints;
    }
    if (exec->maxIns < face->mp_maxSizeOfInstructions) exec->maxIns = face->mp_maxSizeOfInstructions;
    // Only a successful call counts as a user. Each one needs a matching Context_Destroy, while
    // arrays grown by a failed call stay with the context.
    exec->lock++;
    return TT_Err_Ok;
}

int Context_Destroy(TExecution_Context* exec) {
    if (!exec) return TT_Err_Ok;
    // Arrays are released when the last user leaves. With two faces open, the first call lowers
    // the count from 2 to 1 and returns.
    if (--exec->lock > 0) return TT_Err_Ok;
    ttfMemory* mem = exec->memory;
    free_zone(mem, &exec->pts);
    free_zone(mem, &exec->twilight);
    // zp0, zp1 and zp2 are copies holding the same array pointers as pts and twilight, so they are
    // cleared, not freed a second time.
    exec->zp0 = exec->zp1 = exec->zp2 = TGlyph_Zone{};
    free_ptr(mem, exec->stack, "ttobjs");
    free_ptr(mem, exec->callStack, "ttobjs");
    exec->stack = nullptr;
    exec->callStack = nullptr;
    exec->stackSize = exec->callSize = 0;
    exec->n_points = exec->n_contours = exec->twilight_capacity = exec->maxIns = 0;
    exec->current_face = nullptr;
    exec->lock = 0;
    return TT_Err_Ok;
}

// Lends the instance's state to the context. Definitions, control values and storage are shared by
// pointer, so programs change the instance's arrays directly; metrics, graphics state, code ranges
// and IDefPtr are copied. Call it before setting code ranges or filling pts, since it overwrites
// the ranges and zeroes the point count. Context_Save ends the loan.
int Context_Load(TExecution_Context* exec, TInstance* ins) {
    exec->current_face = ins->face;
    exec->numFDefs = ins->numFDefs;
    exec->FDefs = ins->FDefs;
    exec->numIDefs = ins->numIDefs;
    exec->IDefs = ins->IDefs;
    exec->countIDefs = ins->countIDefs;
    std::memcpy(exec->IDefPtr, ins->IDefPtr, sizeof exec->IDefPtr);
    exec->metrics = ins->metrics;
    for (int i = 0; i < 3; i++) exec->codeRangeTable[i] = ins->codeRangeTable[i];
    exec->GS = ins->GS;
    exec->cvtSize = ins->cvtSize;
    exec->cvt = ins->cvt;
    exec->storeSize = ins->storeSize;
    exec->storage = ins->storage;
    exec->pts.n_points = 0;
    exec->pts.n_contours = 0;
    // The context is shared by every font of an interpreter and its arrays
    // are replaced when a larger font opens (and freed when the last font
    // closes): the zone pointers and the twilight count are set afresh for
    // each run, never left from an earlier font or glyph.
    const std::int32_t twilight = ins->face->mp_maxTwilightPoints;
    // Takes the smaller of the font's count and the allocated capacity: 16 declared points in room
    // for 100 give 16, and a capacity of 0 gives 0.
    exec->twilight.n_points = twilight < exec->twilight_capacity ? twilight : exec->twilight_capacity;
    exec->zp0 = exec->GS.gep0 == 0 ? exec->twilight : exec->pts;
    exec->zp1 = exec->GS.gep1 == 0 ? exec->twilight : exec->pts;
    exec->zp2 = exec->GS.gep2 == 0 ? exec->twilight : exec->pts;
    exec->instruction_trap = false;
    return TT_Err_Ok;
}

// Copies back what Context_Load took by value and a run can alter, then detaches the context from
// the instance's arrays. Metrics and graphics state are not copied back: Instance_Init relies on
// this for its temporary zero scale, and Instance_Reset stores the graphics state itself.
int Context_Save(TExecution_Context* exec, TInstance* ins) {
    for (int i = 0; i < 3; i++) {
        ins->codeRangeTable[i] = exec->codeRangeTable[i];
        // The ranges now live in the instance, so the font and control-value programs are
        // available again at its next Context_Load.
        exec->codeRangeTable[i] = TCodeRange{};
    }
    ins->countIDefs = exec->countIDefs;
    std::memcpy(ins->IDefPtr, exec->IDefPtr, sizeof ins->IDefPtr);
    exec->numFDefs = exec->numIDefs = exec->countIDefs = 0;
    exec->FDefs = exec->IDefs = nullptr;
    exec->cvt = nullptr;
    exec->cvtSize = 0;
    exec->storage = nullptr;
    exec->storeSize = 0;
    exec->current_face = nullptr;
    return TT_Err_Ok;
}

// Runs the glyph range from its first byte. The caller must already have loaded the context,
// filled pts and set the range; without a range it returns the error before changing any state.
// With debug set, it only prepares the run and leaves the code selected.
int Context_Run(TExecution_Context* exec, bool debug) {
    const int code = Goto_CodeRange(exec, TT_CodeRange_Glyph, 0);
    if (code) return code;
    // The zones are copied again because Context_Load copied pts while its count was still 0.
    // Without this, the program would see a zone with no points.
    exec->zp0 = exec->zp1 = exec->zp2 = exec->pts;
    // Zone selectors, vectors, rounding and loop go back to their defaults for each glyph. Other
    // settings, such as minimum distance and cut-in, keep the values the control-value program
    // left.
    exec->GS.gep0 = exec->GS.gep1 = exec->GS.gep2 = 1;
    exec->GS.projVector = exec->GS.dualVector = exec->GS.freeVector = TT_UnitVector{0x4000, 0};
    exec->GS.round_state = 1;
    exec->GS.loop = 1;
    exec->top = 0;
    exec->callTop = 0;
    if (debug) return TT_Err_Ok;
    const int result = RunIns(exec);
    Unset_CodeRange(exec);
    return result;
}

// ---- Instance -------------------------------------------------------------------

int Instance_Destroy(TInstance* ins) {
    if (!ins) return TT_Err_Ok;
    // The allocator is reached through the face. An instance without one, as after an earlier
    // Instance_Destroy, has nothing to free with and gets this code instead of Ok.
    if (!ins->face) return TT_Err_Out_Of_Memory;
    ttfMemory* mem = face_memory(ins->face);
    free_ptr(mem, ins->cvt, "ttobjs");
    free_ptr(mem, ins->FDefs, "ttobjs");
    free_ptr(mem, ins->IDefs, "ttobjs");
    free_ptr(mem, ins->storage, "ttobjs");
    ins->cvt = nullptr;
    ins->FDefs = ins->IDefs = nullptr;
    ins->storage = nullptr;
    ins->cvtSize = ins->numFDefs = ins->numIDefs = ins->storeSize = 0;
    ins->face = nullptr;
    ins->valid = false;
    return TT_Err_Ok;
}

// Allocates the arrays from the limits of the face and leaves the instance invalid; it runs no
// program. Instance_Init has to run the font program, and a size has to be set, before valid
// becomes true.
int Instance_Create(TInstance* ins, TFace* face) {
    ins->face = face;
    ins->valid = false;
    // At least 50 function slots are provided even if the font declares fewer, so a declared 10
    // gives 50 and a declared 80 gives 80.
    ins->numFDefs = face->mp_maxFunctionDefs < 50 ? 50 : face->mp_maxFunctionDefs;
    ins->numIDefs = face->mp_maxInstructionDefs > 255 ? 255 : face->mp_maxInstructionDefs;
    ins->countIDefs = 0;
    // Each byte is filled with numIDefs, one past the last index of IDefs, so no entry starts out
    // naming a real record. The cap of 255 above keeps this value within a byte.
    std::memset(ins->IDefPtr, ins->numIDefs, sizeof ins->IDefPtr);
    ins->cvtSize = face->cvtSize;
    ins->metrics = TIns_Metrics{};
    ins->metrics.pointSize = 10 * 64;
    ins->metrics.x_resolution = 96;
    ins->metrics.y_resolution = 96;
    ins->storeSize = face->mp_maxStorage;
    ttfMemory* mem = face_memory(face);
    ins->FDefs = static_cast<TDefRecord*>(alloc_array(mem, ins->numFDefs, sizeof(TDefRecord), "ttobjs"));
    ins->IDefs = ins->numIDefs
                     ? static_cast<TDefRecord*>(alloc_array(mem, ins->numIDefs, sizeof(TDefRecord), "ttobjs"))
                     : nullptr;
    ins->cvt = ins->cvtSize ? static_cast<std::int64_t*>(alloc_array(mem, ins->cvtSize, 8, "ttobjs")) : nullptr;
    ins->storage =
        ins->storeSize ? static_cast<std::int64_t*>(alloc_array(mem, ins->storeSize, 8, "ttobjs")) : nullptr;
    // The sizes are tested along with the pointers because an array of size 0 is null on purpose.
    // All four pointers have been assigned by now, so Instance_Destroy can release whichever
    // allocations succeeded.
    if (!ins->FDefs || (ins->numIDefs && !ins->IDefs) || (ins->cvtSize && !ins->cvt) ||
        (ins->storeSize && !ins->storage)) {
        Instance_Destroy(ins);
        return TT_Err_Out_Of_Memory;
    }
    ins->GS = Default_GraphicsState;
    return TT_Err_Ok;
}

namespace {

// Clears what an earlier run may have left in the shared context. A period of 64 with phase and
// threshold 0 is a one-pixel rounding grid in 26.6.
void reset_run_state(TExecution_Context* exec) {
    exec->top = 0;
    exec->callTop = 0;
    exec->period = 64;
    exec->phase = 0;
    exec->threshold = 0;
    exec->instruction_trap = false;
    exec->is_composite = false;
}

}  // namespace

// Runs the font program once, before any size is known. Functions it defines are written to the
// instance's own FDefs and so remain for later control-value and glyph programs.
int Instance_Init(TInstance* ins) {
    TFace* face = ins->face;
    TExecution_Context* exec = face->font->exec;
    ins->GS = Default_GraphicsState;
    Context_Load(exec, ins);
    reset_run_state(exec);
    // These are the context's metrics, not the instance's, and Context_Save does not copy them
    // back. A scale of 0 over 1 makes scaled values 0 without dividing by zero.
    TIns_Metrics& m = exec->metrics;
    m.pointSize = 0;
    m.x_ppem = m.y_ppem = 0;
    m.x_scale1 = m.y_scale1 = 0;
    m.x_scale2 = m.y_scale2 = 1;
    m.ppem = 0;
    m.scale1 = 0;
    m.scale2 = 1;
    m.ratio = 0x10000;
    // 1.0 in 16.16, matching the default state, where the freedom and projection vectors coincide.
    exec->F_dot_P = 0x10000;
    Set_CodeRange(exec, TT_CodeRange_Font, face->fontProgram, face->fontPgmSize);
    Clear_CodeRange(exec, TT_CodeRange_Cvt);
    Clear_CodeRange(exec, TT_CodeRange_Glyph);
    int code = TT_Err_Ok;
    // The check keeps a face without a font program from failing in Goto_CodeRange, which rejects
    // a null Base.
    if (face->fontPgmSize > 0) {
        code = Goto_CodeRange(exec, TT_CodeRange_Font, 0);
        if (!code) code = RunIns(exec);
    }
    Context_Save(exec, ins);
    // Whatever the outcome, the next Instance_Reset must scale the control values and run the
    // control-value program.
    ins->valid = false;
    return code;
}

// Prepares the instance for the size in its metrics: scales the control values, clears storage and
// twilight points, then runs the control-value program. A valid instance returns at once, so a
// change of metrics must clear valid first, as TT_Set_Instance_CharSizes does.
int Instance_Reset(TInstance* ins) {
    if (ins->valid) return TT_Err_Ok;
    TIns_Metrics& im = ins->metrics;
    if (im.x_ppem <= 0 || im.y_ppem <= 0) return TT_Err_Invalid_PPem;
    // The larger direction supplies the common scale and the other gets a 16.16 ratio to it. At 24
    // by 12 pixels, ppem is 24, x_ratio is 0x10000 and y_ratio is 0x8000.
    if (im.x_ppem >= im.y_ppem) {
        im.ppem = im.x_ppem;
        im.scale1 = im.x_scale1;
        im.scale2 = im.x_scale2;
        im.x_ratio = 0x10000;
        im.y_ratio = MulDiv_Round(im.y_ppem, 0x10000, im.x_ppem);
    } else {
        im.ppem = im.y_ppem;
        im.scale1 = im.y_scale1;
        im.scale2 = im.y_scale2;
        im.y_ratio = 0x10000;
        im.x_ratio = MulDiv_Round(im.x_ppem, 0x10000, im.y_ppem);
    }
    // A stretched-pixel ratio that rounds to 0 would divide by zero later.
    if (im.x_ratio == 0) im.x_ratio = 1;
    if (im.y_ratio == 0) im.y_ratio = 1;
    im.ratio = 0;
    TFace* face = ins->face;
    // Converts font units to 26.6 pixels. At 12 pixels per em and 1000 units, 10 units become 10 *
    // 768 / 1000 = 7.68, rounded to 8. Starting from the face's values each time discards changes
    // that programs made at an earlier size.
    for (std::int32_t i = 0; i < ins->cvtSize && i < face->cvtSize; i++)
        ins->cvt[i] = MulDiv_Round(face->cvt[i], im.scale1, im.scale2);

    TExecution_Context* exec = face->font->exec;
    ins->GS = Default_GraphicsState;
    Context_Load(exec, ins);
    // Set after Context_Load, which would otherwise replace this range with the one stored in the
    // instance.
    Set_CodeRange(exec, TT_CodeRange_Cvt, face->cvtProgram, face->cvtPgmSize);
    Clear_CodeRange(exec, TT_CodeRange_Glyph);
    if (exec->storage) std::memset(exec->storage, 0, sizeof(std::int64_t) * static_cast<std::size_t>(exec->storeSize));
    reset_run_state(exec);
    TGlyph_Zone& tw = exec->twilight;
    // The context is shared, so its twilight points may hold positions from another font or size.
    for (std::int32_t i = 0; i < tw.n_points; i++) {
        tw.org_x[i] = tw.org_y[i] = tw.cur_x[i] = tw.cur_y[i] = 0;
        tw.touch[i] = 0;
    }
    int code = TT_Err_Ok;
    if (face->cvtPgmSize > 0) {
        code = Goto_CodeRange(exec, TT_CodeRange_Cvt, 0);
        if (code) {
            // Even when the program cannot start, the context must be detached from the instance
            // before returning.
            Context_Save(exec, ins);
            return code;
        }
        code = RunIns(exec);
    }
    // Keeps the settings made by the control-value program; Context_Load hands them to later glyph
    // runs.
    ins->GS = exec->GS;
    Context_Save(exec, ins);
    // After a failure valid stays false, so the next call to Instance_Reset tries again instead of
    // returning early.
    if (!code) ins->valid = true;
    return code;
}

int TT_Set_Instance_CharSizes(TInstance* ins, F26Dot6 x_size, F26Dot6 y_size) {
    if (!ins) return TT_Err_Invalid_Instance_Handle;
    // Sizes are 26.6, so this enforces at least one pixel in each direction. Both ppem values are
    // then at least 1, which Instance_Reset requires.
    if (x_size < 64) x_size = 64;
    if (y_size < 64) y_size = 64;
    TIns_Metrics& m = ins->metrics;
    const std::int32_t upem = units_per_em(ins->face);
    m.x_scale1 = x_size;
    m.y_scale1 = y_size;
    m.x_scale2 = m.y_scale2 = upem;
    m.pointSize = x_size > y_size ? x_size : y_size;
    if (ins->face->font && (ins->face->font->nFlags & 8)) {
        // Integer pixel sizes: whole pixels, rounded.
        x_size = static_cast<F26Dot6>((std::int64_t{x_size} + 32) & -64);
        y_size = static_cast<F26Dot6>((std::int64_t{y_size} + 32) & -64);
    }
    // Division by 64 drops any fraction: 12.5 pixels, or 800, gives a ppem of 12.
    m.x_ppem = x_size / 64;
    m.y_ppem = y_size / 64;
    // Cleared even if the size is unchanged, so each call scales and runs the control-value
    // program again.
    ins->valid = false;
    return Instance_Reset(ins);
}

}  // namespace corvane
