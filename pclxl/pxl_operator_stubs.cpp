// Recording stand-ins for the PCL XL operators whose behaviour is not built
// yet (see pxl_operators.h): each reports its call and the embedded data it
// takes, and does nothing else.
#include <algorithm>

#include "pclxl/pxl_operators.h"

namespace corvane {

px_stub_hooks_t px_stub_hooks = {nullptr, nullptr, nullptr};

namespace {

const px_value_t* find_attribute(const px_args_t* par, std::uint8_t id) {
    for (int i = 0; i < par->pv_count; ++i)
        if (par->pv[i] && par->pv[i]->attribute == id) return par->pv[i];
    return nullptr;
}

enum data_kind { no_data, data, data_with_points };

// Reports the call; for an operator that reads embedded data (a path
// operator only when given NumberOfPoints), asks for it and takes the length
// the attribute `length_id` gives (when present), else the rest of each
// data block.
int stand_in(int tag, px_args_t* par, data_kind kind, std::uint8_t length_id) {
    const px_value_t* length = length_id ? find_attribute(par, length_id) : nullptr;
    const std::uint32_t want = length ? static_cast<std::uint32_t>(length->value.i) : 0;
    if (par->phase == 0) {
        if (px_stub_hooks.op) px_stub_hooks.op(px_stub_hooks.closure, tag, par);
        const bool takes_data = kind == data || (kind == data_with_points && find_attribute(par, pxaNumberOfPoints));
        if (!takes_data || (length && want == 0)) return 0;
        par->phase = 1;
        return pxNeedData;
    }
    std::uint32_t n = par->source.available;
    if (length) n = std::min(n, want - par->source.position);
    if (px_stub_hooks.data) px_stub_hooks.data(px_stub_hooks.closure, tag, par->source.data, n);
    par->source.data += n;
    par->source.available -= n;
    par->source.position += n;
    if (length) return par->source.position < want ? pxNeedData : 0;
    return pxNeedDataInBlock;
}

}  // namespace

int pxOpenDataSource(px_args_t* par, px_state_t* pxs) {
    const int code = stand_in(pxtOpenDataSource, par, no_data, 0);
    pxs->data_source_open = true;
    pxs->data_source_big_endian = par->pv[1]->value.i == eBinaryHighByteFirst;
    return code;
}

int pxCloseDataSource(px_args_t* par, px_state_t* pxs) {
    const int code = stand_in(pxtCloseDataSource, par, no_data, 0);
    pxs->data_source_open = false;
    return code;
}

int pxBeginSession(px_args_t* par, px_state_t*) { return stand_in(pxtBeginSession, par, no_data, 0); }
int pxEndSession(px_args_t* par, px_state_t*) { return stand_in(pxtEndSession, par, no_data, 0); }
int pxBeginPage(px_args_t* par, px_state_t*) { return stand_in(pxtBeginPage, par, no_data, 0); }
int pxEndPage(px_args_t* par, px_state_t*) { return stand_in(pxtEndPage, par, no_data, 0); }
int pxVendorUnique(px_args_t* par, px_state_t*) { return stand_in(pxtVendorUnique, par, no_data, 0); }
int pxComment(px_args_t* par, px_state_t*) { return stand_in(pxtComment, par, no_data, 0); }
int pxBeginFontHeader(px_args_t* par, px_state_t*) { return stand_in(pxtBeginFontHeader, par, no_data, 0); }
int pxReadFontHeader(px_args_t* par, px_state_t*) { return stand_in(pxtReadFontHeader, par, data, pxaFontHeaderLength); }
int pxEndFontHeader(px_args_t* par, px_state_t*) { return stand_in(pxtEndFontHeader, par, no_data, 0); }
int pxBeginChar(px_args_t* par, px_state_t*) { return stand_in(pxtBeginChar, par, no_data, 0); }
int pxReadChar(px_args_t* par, px_state_t*) { return stand_in(pxtReadChar, par, data, pxaCharDataSize); }
int pxEndChar(px_args_t* par, px_state_t*) { return stand_in(pxtEndChar, par, no_data, 0); }
int pxRemoveFont(px_args_t* par, px_state_t*) { return stand_in(pxtRemoveFont, par, no_data, 0); }
int pxSetCharAttributes(px_args_t* par, px_state_t*) { return stand_in(pxtSetCharAttributes, par, no_data, 0); }
int pxSetDefaultGS(px_args_t* par, px_state_t*) { return stand_in(pxtSetDefaultGS, par, no_data, 0); }
int pxSetColorTreatment(px_args_t* par, px_state_t*) { return stand_in(pxtSetColorTreatment, par, no_data, 0); }
int pxBeginStream(px_args_t* par, px_state_t*) { return stand_in(pxtBeginStream, par, no_data, 0); }
int pxReadStream(px_args_t* par, px_state_t*) { return stand_in(pxtReadStream, par, data, pxaStreamDataLength); }
int pxEndStream(px_args_t* par, px_state_t*) { return stand_in(pxtEndStream, par, no_data, 0); }
int pxExecStream(px_args_t* par, px_state_t*) { return stand_in(pxtExecStream, par, no_data, 0); }
int pxRemoveStream(px_args_t* par, px_state_t*) { return stand_in(pxtRemoveStream, par, no_data, 0); }
int pxPopGS(px_args_t* par, px_state_t*) { return stand_in(pxtPopGS, par, no_data, 0); }
int pxPushGS(px_args_t* par, px_state_t*) { return stand_in(pxtPushGS, par, no_data, 0); }
int pxSetClipReplace(px_args_t* par, px_state_t*) { return stand_in(pxtSetClipReplace, par, no_data, 0); }
int pxSetBrushSource(px_args_t* par, px_state_t*) { return stand_in(pxtSetBrushSource, par, no_data, 0); }
int pxSetCharAngle(px_args_t* par, px_state_t*) { return stand_in(pxtSetCharAngle, par, no_data, 0); }
int pxSetCharScale(px_args_t* par, px_state_t*) { return stand_in(pxtSetCharScale, par, no_data, 0); }
int pxSetCharShear(px_args_t* par, px_state_t*) { return stand_in(pxtSetCharShear, par, no_data, 0); }
int pxSetClipIntersect(px_args_t* par, px_state_t*) { return stand_in(pxtSetClipIntersect, par, no_data, 0); }
int pxSetClipRectangle(px_args_t* par, px_state_t*) { return stand_in(pxtSetClipRectangle, par, no_data, 0); }
int pxSetClipToPage(px_args_t* par, px_state_t*) { return stand_in(pxtSetClipToPage, par, no_data, 0); }
int pxSetColorSpace(px_args_t* par, px_state_t*) { return stand_in(pxtSetColorSpace, par, no_data, 0); }
int pxSetCursor(px_args_t* par, px_state_t*) { return stand_in(pxtSetCursor, par, no_data, 0); }
int pxSetCursorRel(px_args_t* par, px_state_t*) { return stand_in(pxtSetCursorRel, par, no_data, 0); }
int pxSetHalftoneMethod(px_args_t* par, px_state_t*) { return stand_in(pxtSetHalftoneMethod, par, no_data, 0); }
int pxSetFillMode(px_args_t* par, px_state_t*) { return stand_in(pxtSetFillMode, par, no_data, 0); }
int pxSetFont(px_args_t* par, px_state_t*) { return stand_in(pxtSetFont, par, no_data, 0); }
int pxSetLineDash(px_args_t* par, px_state_t*) { return stand_in(pxtSetLineDash, par, no_data, 0); }
int pxSetLineCap(px_args_t* par, px_state_t*) { return stand_in(pxtSetLineCap, par, no_data, 0); }
int pxSetLineJoin(px_args_t* par, px_state_t*) { return stand_in(pxtSetLineJoin, par, no_data, 0); }
int pxSetMiterLimit(px_args_t* par, px_state_t*) { return stand_in(pxtSetMiterLimit, par, no_data, 0); }
int pxSetPageDefaultCTM(px_args_t* par, px_state_t*) { return stand_in(pxtSetPageDefaultCTM, par, no_data, 0); }
int pxSetPageOrigin(px_args_t* par, px_state_t*) { return stand_in(pxtSetPageOrigin, par, no_data, 0); }
int pxSetPageRotation(px_args_t* par, px_state_t*) { return stand_in(pxtSetPageRotation, par, no_data, 0); }
int pxSetPageScale(px_args_t* par, px_state_t*) { return stand_in(pxtSetPageScale, par, no_data, 0); }
int pxSetPaintTxMode(px_args_t* par, px_state_t*) { return stand_in(pxtSetPaintTxMode, par, no_data, 0); }
int pxSetPenSource(px_args_t* par, px_state_t*) { return stand_in(pxtSetPenSource, par, no_data, 0); }
int pxSetPenWidth(px_args_t* par, px_state_t*) { return stand_in(pxtSetPenWidth, par, no_data, 0); }
int pxSetROP(px_args_t* par, px_state_t*) { return stand_in(pxtSetROP, par, no_data, 0); }
int pxSetSourceTxMode(px_args_t* par, px_state_t*) { return stand_in(pxtSetSourceTxMode, par, no_data, 0); }
int pxSetCharBoldValue(px_args_t* par, px_state_t*) { return stand_in(pxtSetCharBoldValue, par, no_data, 0); }
int pxSetNeutralAxis(px_args_t* par, px_state_t*) { return stand_in(pxtSetNeutralAxis, par, no_data, 0); }
int pxSetClipMode(px_args_t* par, px_state_t*) { return stand_in(pxtSetClipMode, par, no_data, 0); }
int pxSetPathToClip(px_args_t* par, px_state_t*) { return stand_in(pxtSetPathToClip, par, no_data, 0); }
int pxSetCharSubMode(px_args_t* par, px_state_t*) { return stand_in(pxtSetCharSubMode, par, no_data, 0); }
int pxBeginUserDefinedLineCap(px_args_t* par, px_state_t*) { return stand_in(pxtBeginUserDefinedLineCap, par, no_data, 0); }
int pxEndUserDefinedLineCap(px_args_t* par, px_state_t*) { return stand_in(pxtEndUserDefinedLineCap, par, no_data, 0); }
int pxCloseSubPath(px_args_t* par, px_state_t*) { return stand_in(pxtCloseSubPath, par, no_data, 0); }
int pxNewPath(px_args_t* par, px_state_t*) { return stand_in(pxtNewPath, par, no_data, 0); }
int pxPaintPath(px_args_t* par, px_state_t*) { return stand_in(pxtPaintPath, par, no_data, 0); }
int pxArcPath(px_args_t* par, px_state_t*) { return stand_in(pxtArcPath, par, no_data, 0); }
int pxSetColorTrapping(px_args_t* par, px_state_t*) { return stand_in(pxtSetColorTrapping, par, no_data, 0); }
int pxBezierPath(px_args_t* par, px_state_t*) { return stand_in(pxtBezierPath, par, data_with_points, 0); }
int pxSetAdaptiveHalftoning(px_args_t* par, px_state_t*) { return stand_in(pxtSetAdaptiveHalftoning, par, no_data, 0); }
int pxBezierRelPath(px_args_t* par, px_state_t*) { return stand_in(pxtBezierRelPath, par, data_with_points, 0); }
int pxChord(px_args_t* par, px_state_t*) { return stand_in(pxtChord, par, no_data, 0); }
int pxChordPath(px_args_t* par, px_state_t*) { return stand_in(pxtChordPath, par, no_data, 0); }
int pxEllipse(px_args_t* par, px_state_t*) { return stand_in(pxtEllipse, par, no_data, 0); }
int pxEllipsePath(px_args_t* par, px_state_t*) { return stand_in(pxtEllipsePath, par, no_data, 0); }
int pxLinePath(px_args_t* par, px_state_t*) { return stand_in(pxtLinePath, par, data_with_points, 0); }
int pxLineRelPath(px_args_t* par, px_state_t*) { return stand_in(pxtLineRelPath, par, data_with_points, 0); }
int pxPie(px_args_t* par, px_state_t*) { return stand_in(pxtPie, par, no_data, 0); }
int pxPiePath(px_args_t* par, px_state_t*) { return stand_in(pxtPiePath, par, no_data, 0); }
int pxRectangle(px_args_t* par, px_state_t*) { return stand_in(pxtRectangle, par, no_data, 0); }
int pxRectanglePath(px_args_t* par, px_state_t*) { return stand_in(pxtRectanglePath, par, no_data, 0); }
int pxRoundRectangle(px_args_t* par, px_state_t*) { return stand_in(pxtRoundRectangle, par, no_data, 0); }
int pxRoundRectanglePath(px_args_t* par, px_state_t*) { return stand_in(pxtRoundRectanglePath, par, no_data, 0); }
int pxText(px_args_t* par, px_state_t*) { return stand_in(pxtText, par, no_data, 0); }
int pxTextPath(px_args_t* par, px_state_t*) { return stand_in(pxtTextPath, par, no_data, 0); }
int pxBeginImage(px_args_t* par, px_state_t*) { return stand_in(pxtBeginImage, par, no_data, 0); }
int pxReadImage(px_args_t* par, px_state_t*) { return stand_in(pxtReadImage, par, data, pxaBlockByteLength); }
int pxEndImage(px_args_t* par, px_state_t*) { return stand_in(pxtEndImage, par, no_data, 0); }
int pxBeginRastPattern(px_args_t* par, px_state_t*) { return stand_in(pxtBeginRastPattern, par, no_data, 0); }
int pxReadRastPattern(px_args_t* par, px_state_t*) { return stand_in(pxtReadRastPattern, par, data, pxaBlockByteLength); }
int pxEndRastPattern(px_args_t* par, px_state_t*) { return stand_in(pxtEndRastPattern, par, no_data, 0); }
int pxBeginScan(px_args_t* par, px_state_t*) { return stand_in(pxtBeginScan, par, no_data, 0); }
int pxEndScan(px_args_t* par, px_state_t*) { return stand_in(pxtEndScan, par, no_data, 0); }
int pxScanLineRel(px_args_t* par, px_state_t*) { return stand_in(pxtScanLineRel, par, data, 0); }
int pxPassthrough(px_args_t* par, px_state_t*) { return stand_in(pxtPassthrough, par, data, 0); }

}  // namespace corvane
