// The PCL XL operator procedures, one per assigned operator code, named px
// and the operator's name.  They take the operator's arguments and the
// session state and return 0 when done, pxNeedData (42) or
// pxNeedDataInBlock (43) to be fed embedded data, or an error code.
//
// Every operator also has a recording stand-in (pxl_operator_stubs.cpp,
// `px_recording_operators`): it reports each call and each piece of
// embedded data through the hooks below and otherwise does nothing, so the
// parser can be driven and observed on its own.  Those that read embedded
// data take exactly the length their attributes declare (FontHeaderLength,
// CharDataSize, StreamDataLength, BlockByteLength) or, without one, the rest
// of each data block (the path operators only when given NumberOfPoints);
// OpenDataSource and CloseDataSource open and close the session's data
// source.
#pragma once

#include <cstdint>

#include "pclxl/pxl_parser.h"

namespace corvane {

int pxBeginSession(px_args_t* par, px_state_t* pxs);
int pxEndSession(px_args_t* par, px_state_t* pxs);
int pxBeginPage(px_args_t* par, px_state_t* pxs);
int pxEndPage(px_args_t* par, px_state_t* pxs);
int pxVendorUnique(px_args_t* par, px_state_t* pxs);
int pxComment(px_args_t* par, px_state_t* pxs);
int pxOpenDataSource(px_args_t* par, px_state_t* pxs);
int pxCloseDataSource(px_args_t* par, px_state_t* pxs);
int pxBeginFontHeader(px_args_t* par, px_state_t* pxs);
int pxReadFontHeader(px_args_t* par, px_state_t* pxs);
int pxEndFontHeader(px_args_t* par, px_state_t* pxs);
int pxBeginChar(px_args_t* par, px_state_t* pxs);
int pxReadChar(px_args_t* par, px_state_t* pxs);
int pxEndChar(px_args_t* par, px_state_t* pxs);
int pxRemoveFont(px_args_t* par, px_state_t* pxs);
int pxSetCharAttributes(px_args_t* par, px_state_t* pxs);
int pxSetDefaultGS(px_args_t* par, px_state_t* pxs);
int pxSetColorTreatment(px_args_t* par, px_state_t* pxs);
int pxBeginStream(px_args_t* par, px_state_t* pxs);
int pxReadStream(px_args_t* par, px_state_t* pxs);
int pxEndStream(px_args_t* par, px_state_t* pxs);
int pxExecStream(px_args_t* par, px_state_t* pxs);
int pxRemoveStream(px_args_t* par, px_state_t* pxs);
int pxPopGS(px_args_t* par, px_state_t* pxs);
int pxPushGS(px_args_t* par, px_state_t* pxs);
int pxSetClipReplace(px_args_t* par, px_state_t* pxs);
int pxSetBrushSource(px_args_t* par, px_state_t* pxs);
int pxSetCharAngle(px_args_t* par, px_state_t* pxs);
int pxSetCharScale(px_args_t* par, px_state_t* pxs);
int pxSetCharShear(px_args_t* par, px_state_t* pxs);
int pxSetClipIntersect(px_args_t* par, px_state_t* pxs);
int pxSetClipRectangle(px_args_t* par, px_state_t* pxs);
int pxSetClipToPage(px_args_t* par, px_state_t* pxs);
int pxSetColorSpace(px_args_t* par, px_state_t* pxs);
int pxSetCursor(px_args_t* par, px_state_t* pxs);
int pxSetCursorRel(px_args_t* par, px_state_t* pxs);
int pxSetHalftoneMethod(px_args_t* par, px_state_t* pxs);
int pxSetFillMode(px_args_t* par, px_state_t* pxs);
int pxSetFont(px_args_t* par, px_state_t* pxs);
int pxSetLineDash(px_args_t* par, px_state_t* pxs);
int pxSetLineCap(px_args_t* par, px_state_t* pxs);
int pxSetLineJoin(px_args_t* par, px_state_t* pxs);
int pxSetMiterLimit(px_args_t* par, px_state_t* pxs);
int pxSetPageDefaultCTM(px_args_t* par, px_state_t* pxs);
int pxSetPageOrigin(px_args_t* par, px_state_t* pxs);
int pxSetPageRotation(px_args_t* par, px_state_t* pxs);
int pxSetPageScale(px_args_t* par, px_state_t* pxs);
int pxSetPaintTxMode(px_args_t* par, px_state_t* pxs);
int pxSetPenSource(px_args_t* par, px_state_t* pxs);
int pxSetPenWidth(px_args_t* par, px_state_t* pxs);
int pxSetROP(px_args_t* par, px_state_t* pxs);
int pxSetSourceTxMode(px_args_t* par, px_state_t* pxs);
int pxSetCharBoldValue(px_args_t* par, px_state_t* pxs);
int pxSetNeutralAxis(px_args_t* par, px_state_t* pxs);
int pxSetClipMode(px_args_t* par, px_state_t* pxs);
int pxSetPathToClip(px_args_t* par, px_state_t* pxs);
int pxSetCharSubMode(px_args_t* par, px_state_t* pxs);
int pxBeginUserDefinedLineCap(px_args_t* par, px_state_t* pxs);
int pxEndUserDefinedLineCap(px_args_t* par, px_state_t* pxs);
int pxCloseSubPath(px_args_t* par, px_state_t* pxs);
int pxNewPath(px_args_t* par, px_state_t* pxs);
int pxPaintPath(px_args_t* par, px_state_t* pxs);
int pxArcPath(px_args_t* par, px_state_t* pxs);
int pxSetColorTrapping(px_args_t* par, px_state_t* pxs);
int pxBezierPath(px_args_t* par, px_state_t* pxs);
int pxSetAdaptiveHalftoning(px_args_t* par, px_state_t* pxs);
int pxBezierRelPath(px_args_t* par, px_state_t* pxs);
int pxChord(px_args_t* par, px_state_t* pxs);
int pxChordPath(px_args_t* par, px_state_t* pxs);
int pxEllipse(px_args_t* par, px_state_t* pxs);
int pxEllipsePath(px_args_t* par, px_state_t* pxs);
int pxLinePath(px_args_t* par, px_state_t* pxs);
int pxLineRelPath(px_args_t* par, px_state_t* pxs);
int pxPie(px_args_t* par, px_state_t* pxs);
int pxPiePath(px_args_t* par, px_state_t* pxs);
int pxRectangle(px_args_t* par, px_state_t* pxs);
int pxRectanglePath(px_args_t* par, px_state_t* pxs);
int pxRoundRectangle(px_args_t* par, px_state_t* pxs);
int pxRoundRectanglePath(px_args_t* par, px_state_t* pxs);
int pxText(px_args_t* par, px_state_t* pxs);
int pxTextPath(px_args_t* par, px_state_t* pxs);
int pxBeginImage(px_args_t* par, px_state_t* pxs);
int pxReadImage(px_args_t* par, px_state_t* pxs);
int pxEndImage(px_args_t* par, px_state_t* pxs);
int pxBeginRastPattern(px_args_t* par, px_state_t* pxs);
int pxReadRastPattern(px_args_t* par, px_state_t* pxs);
int pxEndRastPattern(px_args_t* par, px_state_t* pxs);
int pxBeginScan(px_args_t* par, px_state_t* pxs);
int pxEndScan(px_args_t* par, px_state_t* pxs);
int pxScanLineRel(px_args_t* par, px_state_t* pxs);
int pxPassthrough(px_args_t* par, px_state_t* pxs);

// Hooks of the recording stand-ins (none: not reported).  `op` sees every
// call at the operator tag; `data` every piece of embedded data an operator
// takes.
struct px_stub_hooks_t {
    void (*op)(void* closure, int tag, const px_args_t* par);
    void (*data)(void* closure, int tag, const std::uint8_t* data, std::uint32_t count);
    void* closure;
};
extern px_stub_hooks_t px_stub_hooks;

// The recording stand-ins for the tags 0x40-0xBF.
extern const px_operator_proc_t px_recording_operators[128];
// When set, the parser calls these procedures instead of the operator
// table's (tests and benchmarks of the parser alone); none normally.
extern const px_operator_proc_t* px_operator_procs_override;

}  // namespace corvane
