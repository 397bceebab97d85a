// Recording stand-ins for the PCL XL operators (see pxl_operators.h).
// Every operator has a recording form in `px_recording_operators`, which
// reports its call and the embedded data it takes and does nothing else, so
// the parser can be driven and observed on its own.
#include <algorithm>

#include "pclxl/pxl_operators.h"

namespace corvane {

px_stub_hooks_t px_stub_hooks = {nullptr, nullptr, nullptr};
const px_operator_proc_t* px_operator_procs_override = nullptr;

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

template <int Tag, data_kind Kind, std::uint8_t LengthId>
int recorded(px_args_t* par, px_state_t*) {
    return stand_in(Tag, par, Kind, LengthId);
}

// The data source operators also open and close the session's source.
int recorded_open_data_source(px_args_t* par, px_state_t* pxs) {
    const int code = stand_in(pxtOpenDataSource, par, no_data, 0);
    pxs->data_source_open = true;
    pxs->data_source_big_endian = par->pv[1]->value.i == eBinaryHighByteFirst;
    return code;
}
int recorded_close_data_source(px_args_t* par, px_state_t* pxs) {
    const int code = stand_in(pxtCloseDataSource, par, no_data, 0);
    pxs->data_source_open = false;
    return code;
}

}  // namespace

// ---- The recording table ---------------------------------------------------------------

const px_operator_proc_t px_recording_operators[128] = {
    pxBadOperator,                                              // 0x40
    recorded<pxtBeginSession, no_data, 0>,                      // 0x41
    recorded<pxtEndSession, no_data, 0>,                        // 0x42
    recorded<pxtBeginPage, no_data, 0>,                         // 0x43
    recorded<pxtEndPage, no_data, 0>,                           // 0x44
    pxBadOperator,                                              // 0x45
    recorded<pxtVendorUnique, no_data, 0>,                      // 0x46
    recorded<pxtComment, no_data, 0>,                           // 0x47
    recorded_open_data_source,                                  // 0x48
    recorded_close_data_source,                                 // 0x49
    pxBadOperator,                                              // 0x4A
    pxBadOperator,                                              // 0x4B
    pxBadOperator,                                              // 0x4C
    pxBadOperator,                                              // 0x4D
    pxBadOperator,                                              // 0x4E
    recorded<pxtBeginFontHeader, no_data, 0>,                   // 0x4F
    recorded<pxtReadFontHeader, data, pxaFontHeaderLength>,     // 0x50
    recorded<pxtEndFontHeader, no_data, 0>,                     // 0x51
    recorded<pxtBeginChar, no_data, 0>,                         // 0x52
    recorded<pxtReadChar, data, pxaCharDataSize>,               // 0x53
    recorded<pxtEndChar, no_data, 0>,                           // 0x54
    recorded<pxtRemoveFont, no_data, 0>,                        // 0x55
    recorded<pxtSetCharAttributes, no_data, 0>,                 // 0x56
    recorded<pxtSetDefaultGS, no_data, 0>,                      // 0x57
    recorded<pxtSetColorTreatment, no_data, 0>,                 // 0x58
    pxBadOperator,                                              // 0x59
    pxBadOperator,                                              // 0x5A
    recorded<pxtBeginStream, no_data, 0>,                       // 0x5B
    recorded<pxtReadStream, data, pxaStreamDataLength>,         // 0x5C
    recorded<pxtEndStream, no_data, 0>,                         // 0x5D
    recorded<pxtExecStream, no_data, 0>,                        // 0x5E
    recorded<pxtRemoveStream, no_data, 0>,                      // 0x5F
    recorded<pxtPopGS, no_data, 0>,                             // 0x60
    recorded<pxtPushGS, no_data, 0>,                            // 0x61
    recorded<pxtSetClipReplace, no_data, 0>,                    // 0x62
    recorded<pxtSetBrushSource, no_data, 0>,                    // 0x63
    recorded<pxtSetCharAngle, no_data, 0>,                      // 0x64
    recorded<pxtSetCharScale, no_data, 0>,                      // 0x65
    recorded<pxtSetCharShear, no_data, 0>,                      // 0x66
    recorded<pxtSetClipIntersect, no_data, 0>,                  // 0x67
    recorded<pxtSetClipRectangle, no_data, 0>,                  // 0x68
    recorded<pxtSetClipToPage, no_data, 0>,                     // 0x69
    recorded<pxtSetColorSpace, no_data, 0>,                     // 0x6A
    recorded<pxtSetCursor, no_data, 0>,                         // 0x6B
    recorded<pxtSetCursorRel, no_data, 0>,                      // 0x6C
    recorded<pxtSetHalftoneMethod, no_data, 0>,                 // 0x6D
    recorded<pxtSetFillMode, no_data, 0>,                       // 0x6E
    recorded<pxtSetFont, no_data, 0>,                           // 0x6F
    recorded<pxtSetLineDash, no_data, 0>,                       // 0x70
    recorded<pxtSetLineCap, no_data, 0>,                        // 0x71
    recorded<pxtSetLineJoin, no_data, 0>,                       // 0x72
    recorded<pxtSetMiterLimit, no_data, 0>,                     // 0x73
    recorded<pxtSetPageDefaultCTM, no_data, 0>,                 // 0x74
    recorded<pxtSetPageOrigin, no_data, 0>,                     // 0x75
    recorded<pxtSetPageRotation, no_data, 0>,                   // 0x76
    recorded<pxtSetPageScale, no_data, 0>,                      // 0x77
    recorded<pxtSetPaintTxMode, no_data, 0>,                    // 0x78
    recorded<pxtSetPenSource, no_data, 0>,                      // 0x79
    recorded<pxtSetPenWidth, no_data, 0>,                       // 0x7A
    recorded<pxtSetROP, no_data, 0>,                            // 0x7B
    recorded<pxtSetSourceTxMode, no_data, 0>,                   // 0x7C
    recorded<pxtSetCharBoldValue, no_data, 0>,                  // 0x7D
    recorded<pxtSetNeutralAxis, no_data, 0>,                    // 0x7E
    recorded<pxtSetClipMode, no_data, 0>,                       // 0x7F
    recorded<pxtSetPathToClip, no_data, 0>,                     // 0x80
    recorded<pxtSetCharSubMode, no_data, 0>,                    // 0x81
    recorded<pxtBeginUserDefinedLineCap, no_data, 0>,           // 0x82
    recorded<pxtEndUserDefinedLineCap, no_data, 0>,             // 0x83
    recorded<pxtCloseSubPath, no_data, 0>,                      // 0x84
    recorded<pxtNewPath, no_data, 0>,                           // 0x85
    recorded<pxtPaintPath, no_data, 0>,                         // 0x86
    pxBadOperator,                                              // 0x87
    pxBadOperator,                                              // 0x88
    pxBadOperator,                                              // 0x89
    pxBadOperator,                                              // 0x8A
    pxBadOperator,                                              // 0x8B
    pxBadOperator,                                              // 0x8C
    pxBadOperator,                                              // 0x8D
    pxBadOperator,                                              // 0x8E
    pxBadOperator,                                              // 0x8F
    pxBadOperator,                                              // 0x90
    recorded<pxtArcPath, no_data, 0>,                           // 0x91
    recorded<pxtSetColorTrapping, no_data, 0>,                  // 0x92
    recorded<pxtBezierPath, data_with_points, 0>,               // 0x93
    recorded<pxtSetAdaptiveHalftoning, no_data, 0>,             // 0x94
    recorded<pxtBezierRelPath, data_with_points, 0>,            // 0x95
    recorded<pxtChord, no_data, 0>,                             // 0x96
    recorded<pxtChordPath, no_data, 0>,                         // 0x97
    recorded<pxtEllipse, no_data, 0>,                           // 0x98
    recorded<pxtEllipsePath, no_data, 0>,                       // 0x99
    pxBadOperator,                                              // 0x9A
    recorded<pxtLinePath, data_with_points, 0>,                 // 0x9B
    pxBadOperator,                                              // 0x9C
    recorded<pxtLineRelPath, data_with_points, 0>,              // 0x9D
    recorded<pxtPie, no_data, 0>,                               // 0x9E
    recorded<pxtPiePath, no_data, 0>,                           // 0x9F
    recorded<pxtRectangle, no_data, 0>,                         // 0xA0
    recorded<pxtRectanglePath, no_data, 0>,                     // 0xA1
    recorded<pxtRoundRectangle, no_data, 0>,                    // 0xA2
    recorded<pxtRoundRectanglePath, no_data, 0>,                // 0xA3
    pxBadOperator,                                              // 0xA4
    pxBadOperator,                                              // 0xA5
    pxBadOperator,                                              // 0xA6
    pxBadOperator,                                              // 0xA7
    recorded<pxtText, no_data, 0>,                              // 0xA8
    recorded<pxtTextPath, no_data, 0>,                          // 0xA9
    pxBadOperator,                                              // 0xAA
    pxBadOperator,                                              // 0xAB
    pxBadOperator,                                              // 0xAC
    pxBadOperator,                                              // 0xAD
    pxBadOperator,                                              // 0xAE
    pxBadOperator,                                              // 0xAF
    recorded<pxtBeginImage, no_data, 0>,                        // 0xB0
    recorded<pxtReadImage, data, pxaBlockByteLength>,           // 0xB1
    recorded<pxtEndImage, no_data, 0>,                          // 0xB2
    recorded<pxtBeginRastPattern, no_data, 0>,                  // 0xB3
    recorded<pxtReadRastPattern, data, pxaBlockByteLength>,     // 0xB4
    recorded<pxtEndRastPattern, no_data, 0>,                    // 0xB5
    recorded<pxtBeginScan, no_data, 0>,                         // 0xB6
    pxBadOperator,                                              // 0xB7
    recorded<pxtEndScan, no_data, 0>,                           // 0xB8
    recorded<pxtScanLineRel, data, 0>,                          // 0xB9
    pxBadOperator,                                              // 0xBA
    pxBadOperator,                                              // 0xBB
    pxBadOperator,                                              // 0xBC
    pxBadOperator,                                              // 0xBD
    pxBadOperator,                                              // 0xBE
    recorded<pxtPassthrough, data, 0>,                          // 0xBF
};

}  // namespace corvane
