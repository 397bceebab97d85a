// The tables of the PCL XL byte format as the parser reads it: the syntax of
// each tag byte, the operators with their attribute lists, and the value
// types and checks of the attributes.
#include <cmath>

#include "pclxl/pxl_operators.h"
#include "pclxl/pxl_parser.h"

namespace corvane {

namespace {

// ---- Attribute lists: required ids, 0, optional ids, 0 ---------------------

const std::uint8_t apxBadOperator[] = {0, 0};
// Two required ids, the 0 that ends them, one optional id, and the 0 that ends the list. Id 0 can
// serve as the end mark because no attribute has it: row 0 of px_attr_value_types is blank. A byte
// is wide enough for an id because the last row of that table is 177.
const std::uint8_t apxBeginSession[] = {pxaMeasure, pxaUnitsPerMeasure, 0, pxaErrorReport, 0};
// The shortest list: an empty required part and an empty optional part, each still closed by its
// own 0.
const std::uint8_t apxEndSession[] = {0, 0};
// The leading 0 closes an empty required part, so the list lets BeginPage come with no attributes
// at all. A list cannot tie ids together either: it does not say that CustomMediaSizeUnits belongs
// with CustomMediaSize, so such combinations are a matter for pxBeginPage.
const std::uint8_t apxBeginPage[] = {0, pxaOrientation, pxaMediaSource, pxaMediaSize, pxaCustomMediaSize, pxaCustomMediaSizeUnits, pxaSimplexPageMode, pxaDuplexPageMode, pxaDuplexPageSide, pxaMediaDestination, pxaMediaType, 0};
const std::uint8_t apxEndPage[] = {0, pxaPageCopies, 0};
const std::uint8_t apxVendorUnique[] = {pxaVUExtension, 0, pxaVUAttr1, pxaVUAttr2, pxaVUAttr3, 0};
const std::uint8_t apxComment[] = {0, pxaCommentData, 0};
// Both zeros are needed when nothing is optional. The first ends the required ids and the second
// ends the empty optional part; with one of them gone, a reader looking for the second end mark
// would run off the array.
const std::uint8_t apxOpenDataSource[] = {pxaSourceType, pxaDataOrg, 0, 0};
const std::uint8_t apxCloseDataSource[] = {0, 0};
const std::uint8_t apxBeginFontHeader[] = {pxaFontName, pxaFontFormat, 0, 0};
// The 0x50 row of operator_syntax asks for state 33 under mask 61. That is 1, which BeginSession
// toggles, plus 32, which BeginFontHeader toggles, so the operator is legal only between
// BeginFontHeader and EndFontHeader.
const std::uint8_t apxReadFontHeader[] = {pxaFontHeaderLength, 0, 0};
const std::uint8_t apxEndFontHeader[] = {0, 0};
const std::uint8_t apxBeginChar[] = {pxaFontName, 0, 0};
// The character counterpart of ReadFontHeader: its syntax row asks for 25, which is the session's
// 1 plus the 24 that BeginChar sets and EndChar clears. Code and size are both required, so each
// ReadChar names the character it brings.
const std::uint8_t apxReadChar[] = {pxaCharCode, pxaCharDataSize, 0, 0};
const std::uint8_t apxEndChar[] = {0, 0};
const std::uint8_t apxRemoveFont[] = {pxaFontName, 0, 0};
const std::uint8_t apxSetCharAttributes[] = {pxaWritingMode, 0, 0};
const std::uint8_t apxSetDefaultGS[] = {0, 0};
// Nothing is marked required, because a list has no way to say "at least one of these". A
// SetColorTreatment with no attributes therefore satisfies the list, and pxSetColorTreatment has
// to be ready for any of the five values to be absent.
const std::uint8_t apxSetColorTreatment[] = {0, pxaColorTreatment, pxaAllObjectTypes, pxaTextObjects, pxaVectorObjects, pxaRasterObjects, 0};
// pxBeginStream takes the name from par->pv[0], the place of the first id here, so StreamName has
// to stay first. Its type, 0x038, admits a ubyte or a uint16 array, and tag_stream_name puts the
// element size in front of the bytes to keep the two kinds of name apart.
const std::uint8_t apxBeginStream[] = {pxaStreamName, 0, 0};
// pxReadStream reads this one value from par->pv[0] as the count of bytes that this operator
// brings, not the size of the whole stream. Each ReadStream appends to what the earlier ones left
// in pxs->stream_data, so a body of 101 bytes may come as 50 and then 51.
const std::uint8_t apxReadStream[] = {pxaStreamDataLength, 0, 0};
// No name is needed: pxBeginStream left the key in pxs->stream_name, and pxEndStream stores the
// collected bytes under it.
const std::uint8_t apxEndStream[] = {0, 0};
// The 0x5E row asks for state 1 under mask 61. The mask leaves out 2, the page bit, so a stream
// may run in a session both inside and outside a page. It also leaves out 64, which the masks of
// 125 on the three stream-definition rows include; that is why a running stream may run another
// one but may not define one.
const std::uint8_t apxExecStream[] = {pxaStreamName, 0, 0};
// Takes the same name as ExecStream but is legal in fewer places: the 0x5F row asks for 2 under
// mask 62, so a page must be open. In a session with no page the operator is an illegal sequence,
// whether or not the stream exists.
const std::uint8_t apxRemoveStream[] = {pxaStreamName, 0, 0};
const std::uint8_t apxPopGS[] = {0, 0};
const std::uint8_t apxPushGS[] = {0, 0};
const std::uint8_t apxSetClipReplace[] = {pxaClipRegion, 0, 0};
// These are alternative ways to give a brush (a color, a gray level, an array of primaries, no
// brush, a pattern), so none can be marked required. The list accepts them in any mixture, and the
// choice between them falls to pxSetBrushSource.
const std::uint8_t apxSetBrushSource[] = {0, pxaRGBColor, pxaGrayLevel, pxaPrimaryArray, pxaPrimaryDepth, pxaNullBrush, pxaPatternSelectID, pxaPatternOrigin, pxaNewDestinationSize, 0};
const std::uint8_t apxSetCharAngle[] = {pxaCharAngle, 0, 0};
const std::uint8_t apxSetCharScale[] = {pxaCharScale, 0, 0};
const std::uint8_t apxSetCharShear[] = {pxaCharShear, 0, 0};
const std::uint8_t apxSetClipIntersect[] = {pxaClipRegion, 0, 0};
const std::uint8_t apxSetClipRectangle[] = {pxaClipRegion, pxaBoundingBox, 0, 0};
const std::uint8_t apxSetClipToPage[] = {0, 0};
// ColorSpace is optional here because ColorimetricColorSpace, with its chromaticities, white
// point, ranges and gamma, is another way to name the space. The list does not pair PaletteDepth
// with PaletteData, so one can arrive without the other as far as this table is concerned.
const std::uint8_t apxSetColorSpace[] = {0, pxaColorSpace, pxaColorimetricColorSpace, pxaXYChromaticities, pxaWhiteReferencePoint, pxaCRGBMinMax, pxaGammaGain, pxaPaletteDepth, pxaPaletteData, 0};
const std::uint8_t apxSetCursor[] = {pxaPoint, 0, 0};
const std::uint8_t apxSetCursorRel[] = {pxaPoint, 0, 0};
// The matrix attributes are narrowed further by their value checks: data type 0 only, depth e8Bit
// only, and sides of 1 to 256. Those checks look at one attribute at a time; whether a matrix came
// with its size is not something this list or the checks can tell.
const std::uint8_t apxSetHalftoneMethod[] = {0, pxaDitherOrigin, pxaDeviceMatrix, pxaDitherMatrixDataType, pxaDitherMatrixSize, pxaDitherMatrixDepth, pxaAllObjectTypes, pxaTextObjects, pxaVectorObjects, pxaRasterObjects, 0};
const std::uint8_t apxSetFillMode[] = {pxaFillMode, 0, 0};
// FontName is optional here, though BeginChar and RemoveFont require it, since a font may instead
// be chosen through PCLSelectFont and a list cannot express "one or the other".
const std::uint8_t apxSetFont[] = {0, pxaFontName, pxaCharSize, pxaSymbolSet, pxaPCLSelectFont, 0};
// SolidLine and LineDashStyle are two answers to the same question, so both are optional.
// DashOffset has a meaning only beside a dash style, which the list does not enforce.
const std::uint8_t apxSetLineDash[] = {0, pxaLineDashStyle, pxaDashOffset, pxaSolidLine, 0};
const std::uint8_t apxSetLineCap[] = {pxaLineCapStyle, 0, 0};
const std::uint8_t apxSetLineJoin[] = {pxaLineJoinStyle, 0, 0};
const std::uint8_t apxSetMiterLimit[] = {pxaMiterLength, 0, 0};
const std::uint8_t apxSetPageDefaultCTM[] = {0, 0};
const std::uint8_t apxSetPageOrigin[] = {pxaPageOrigin, 0, 0};
const std::uint8_t apxSetPageRotation[] = {pxaPageAngle, 0, 0};
// Measure and UnitsPerMeasure are the same attributes that BeginSession requires, so the same rows
// of px_attr_value_types apply: units of 0 are refused here as they are there. Here they are
// optional, as is PageScale itself.
const std::uint8_t apxSetPageScale[] = {0, pxaPageScale, pxaMeasure, pxaUnitsPerMeasure, 0};
const std::uint8_t apxSetPaintTxMode[] = {pxaTxMode, 0, 0};
// Keeps the order of apxSetBrushSource id for id, with NullPen in the fifth place instead of
// NullBrush. Change the two lists together, so that a value has the same place for pen and brush.
const std::uint8_t apxSetPenSource[] = {0, pxaRGBColor, pxaGrayLevel, pxaPrimaryArray, pxaPrimaryDepth, pxaNullPen, pxaPatternSelectID, pxaPatternOrigin, pxaNewDestinationSize, 0};
const std::uint8_t apxSetPenWidth[] = {pxaPenWidth, 0, 0};
const std::uint8_t apxSetROP[] = {pxaROP3, 0, 0};
const std::uint8_t apxSetSourceTxMode[] = {pxaTxMode, 0, 0};
const std::uint8_t apxSetCharBoldValue[] = {pxaCharBoldValue, 0, 0};
const std::uint8_t apxSetNeutralAxis[] = {0, pxaAllObjectTypes, pxaTextObjects, pxaVectorObjects, pxaRasterObjects, 0};
const std::uint8_t apxSetClipMode[] = {pxaClipMode, 0, 0};
const std::uint8_t apxSetPathToClip[] = {0, 0};
const std::uint8_t apxSetCharSubMode[] = {pxaCharSubModeArray, 0, 0};
const std::uint8_t apxBeginUserDefinedLineCap[] = {0, 0};
const std::uint8_t apxEndUserDefinedLineCap[] = {0, 0};
const std::uint8_t apxCloseSubPath[] = {0, 0};
const std::uint8_t apxNewPath[] = {0, 0};
const std::uint8_t apxPaintPath[] = {0, 0};
// Only an arc has a direction to choose, and it may be left out. Chord and Pie, with their path
// forms, take the same three required attributes and no ArcDirection.
const std::uint8_t apxArcPath[] = {pxaBoundingBox, pxaStartPoint, pxaEndPoint, 0, pxaArcDirection, 0};
const std::uint8_t apxSetColorTrapping[] = {pxaAllObjectTypes, 0, 0};
// Covers two forms of the operator: one curve given by two control points and an end point, or a
// number of points of a stated type that follow as data. Since either set may be absent, all five
// ids are optional and the list does not check that a set is complete.
const std::uint8_t apxBezierPath[] = {0, pxaNumberOfPoints, pxaPointType, pxaControlPoint1, pxaControlPoint2, pxaEndPoint, 0};
const std::uint8_t apxSetAdaptiveHalftoning[] = {0, pxaAllObjectTypes, pxaTextObjects, pxaVectorObjects, pxaRasterObjects, 0};
const std::uint8_t apxBezierRelPath[] = {0, pxaNumberOfPoints, pxaPointType, pxaControlPoint1, pxaControlPoint2, pxaEndPoint, 0};
const std::uint8_t apxChord[] = {pxaBoundingBox, pxaStartPoint, pxaEndPoint, 0, 0};
const std::uint8_t apxChordPath[] = {pxaBoundingBox, pxaStartPoint, pxaEndPoint, 0, 0};
const std::uint8_t apxEllipse[] = {pxaBoundingBox, 0, 0};
const std::uint8_t apxEllipsePath[] = {pxaBoundingBox, 0, 0};
// Has the same two forms as BezierPath, but EndPoint stands first here and last in the Bezier
// lists. Code that finds values by their place in the list cannot be shared between the two
// families without allowing for that.
const std::uint8_t apxLinePath[] = {0, pxaEndPoint, pxaNumberOfPoints, pxaPointType, 0};
const std::uint8_t apxLineRelPath[] = {0, pxaEndPoint, pxaNumberOfPoints, pxaPointType, 0};
const std::uint8_t apxPie[] = {pxaBoundingBox, pxaStartPoint, pxaEndPoint, 0, 0};
const std::uint8_t apxPiePath[] = {pxaBoundingBox, pxaStartPoint, pxaEndPoint, 0, 0};
const std::uint8_t apxRectangle[] = {pxaBoundingBox, 0, 0};
const std::uint8_t apxRectanglePath[] = {pxaBoundingBox, 0, 0};
const std::uint8_t apxRoundRectangle[] = {pxaBoundingBox, pxaEllipseDimension, 0, 0};
const std::uint8_t apxRoundRectanglePath[] = {pxaBoundingBox, pxaEllipseDimension, 0, 0};
// The spacing arrays are optional, and each is independent of the other. The list does not compare
// their lengths with the length of TextData; that needs the values themselves.
const std::uint8_t apxText[] = {pxaTextData, 0, pxaXSpacingData, pxaYSpacingData, 0};
const std::uint8_t apxTextPath[] = {pxaTextData, 0, pxaXSpacingData, pxaYSpacingData, 0};
// All five describe the whole image, so none can be left out. DestinationSize, SourceWidth and
// SourceHeight also have checks that refuse zero, so an image that gets past them has a real
// extent in both directions.
const std::uint8_t apxBeginImage[] = {pxaColorMapping, pxaColorDepth, pxaSourceWidth, pxaSourceHeight, pxaDestinationSize, 0, 0};
// One block of rows. BeginImage sets toggle 40 and this operator's row asks for 43, that is 40
// plus session 1 plus page 2, so blocks are legal only between BeginImage and EndImage, as many as
// the image needs.
const std::uint8_t apxReadImage[] = {pxaStartLine, pxaBlockHeight, pxaCompressMode, 0, pxaPadBytesMultiple, pxaBlockByteLength, 0};
const std::uint8_t apxEndImage[] = {0, 0};
// Starts with the five ids of apxBeginImage in the same order and adds the pattern's id and its
// persistence, both required. The matching toggle is 16 rather than 40, which keeps ReadImage
// illegal inside a pattern and ReadRastPattern illegal inside an image.
const std::uint8_t apxBeginRastPattern[] = {pxaColorMapping, pxaColorDepth, pxaSourceWidth, pxaSourceHeight, pxaDestinationSize, pxaPatternDefineID, pxaPatternPersistence, 0, 0};
// The same ids in the same order as apxReadImage, since a block of a pattern is described just as
// a block of an image is.
const std::uint8_t apxReadRastPattern[] = {pxaStartLine, pxaBlockHeight, pxaCompressMode, 0, pxaPadBytesMultiple, pxaBlockByteLength, 0};
const std::uint8_t apxEndRastPattern[] = {0, 0};
const std::uint8_t apxBeginScan[] = {0, 0};
const std::uint8_t apxEndScan[] = {0, 0};
const std::uint8_t apxScanLineRel[] = {0, pxaNumberOfScanLines, 0};
// Passthrough carries no attributes. run_stream looks for it as the last operator of a stream, so
// that PCL5 data at the end of a run is closed off before control goes back to the caller.
const std::uint8_t apxPassthrough[] = {0, 0};
// ---- Tag syntax -------------------------------------------------------------

// The operator rows (0x40-0xBF) of the syntax table: minimum, required
// state, mask, toggle.  Unassigned codes wait for a second byte and are legal
// only in a page (0x40 only outside one).
constexpr px_tag_syntax_t operator_syntax[128] = {
    {2, 0, 61, 0},      // 0x40 unassigned
    {1, 0, 61, 1},      // 0x41 BeginSession
    {1, 1, 63, 1},      // 0x42 EndSession
    {1, 1, 63, 2},      // 0x43 BeginPage
    {1, 2, 62, 2},      // 0x44 EndPage
    {2, 2, 62, 0},      // 0x45 unassigned
    {1, 1, 1, 0},       // 0x46 VendorUnique
    {1, 1, 61, 0},      // 0x47 Comment
    {1, 1, 61, 0},      // 0x48 OpenDataSource
    {1, 1, 61, 0},      // 0x49 CloseDataSource
    {2, 2, 62, 0},      // 0x4A unassigned
    {2, 2, 62, 0},      // 0x4B unassigned
    {2, 2, 62, 0},      // 0x4C unassigned
    {2, 2, 62, 0},      // 0x4D unassigned
    {2, 2, 62, 0},      // 0x4E unassigned
    {1, 1, 61, 32},     // 0x4F BeginFontHeader
    {1, 33, 61, 0},     // 0x50 ReadFontHeader
    {1, 33, 61, 32},    // 0x51 EndFontHeader
    {1, 1, 61, 24},     // 0x52 BeginChar
    {1, 25, 61, 0},     // 0x53 ReadChar
    {1, 25, 61, 24},    // 0x54 EndChar
    {1, 1, 61, 0},      // 0x55 RemoveFont
    {1, 2, 62, 0},      // 0x56 SetCharAttributes
    {1, 2, 62, 0},      // 0x57 SetDefaultGS
    {1, 2, 62, 0},      // 0x58 SetColorTreatment
    {2, 2, 62, 0},      // 0x59 unassigned
    {2, 2, 62, 0},      // 0x5A unassigned
    {1, 1, 125, 8},     // 0x5B BeginStream
    {1, 9, 125, 0},     // 0x5C ReadStream
    {1, 9, 125, 8},     // 0x5D EndStream
    {1, 1, 61, 0},      // 0x5E ExecStream
    {1, 2, 62, 0},      // 0x5F RemoveStream
    {1, 2, 62, 0},      // 0x60 PopGS
    {1, 2, 62, 0},      // 0x61 PushGS
    {1, 2, 62, 0},      // 0x62 SetClipReplace
    {1, 2, 62, 0},      // 0x63 SetBrushSource
    {1, 2, 62, 0},      // 0x64 SetCharAngle
    {1, 2, 62, 0},      // 0x65 SetCharScale
    {1, 2, 62, 0},      // 0x66 SetCharShear
    {1, 2, 62, 0},      // 0x67 SetClipIntersect
    {1, 2, 62, 0},      // 0x68 SetClipRectangle
    {1, 2, 62, 0},      // 0x69 SetClipToPage
    {1, 2, 62, 0},      // 0x6A SetColorSpace
    {1, 2, 62, 0},      // 0x6B SetCursor
    {1, 2, 62, 0},      // 0x6C SetCursorRel
    {1, 2, 62, 0},      // 0x6D SetHalftoneMethod
    {1, 2, 62, 0},      // 0x6E SetFillMode
    {1, 2, 62, 0},      // 0x6F SetFont
    {1, 2, 62, 0},      // 0x70 SetLineDash
    {1, 2, 62, 0},      // 0x71 SetLineCap
    {1, 2, 62, 0},      // 0x72 SetLineJoin
    {1, 2, 62, 0},      // 0x73 SetMiterLimit
    {1, 2, 62, 0},      // 0x74 SetPageDefaultCTM
    {1, 2, 62, 0},      // 0x75 SetPageOrigin
    {1, 2, 62, 0},      // 0x76 SetPageRotation
    {1, 2, 62, 0},      // 0x77 SetPageScale
    {1, 2, 62, 0},      // 0x78 SetPaintTxMode
    {1, 2, 62, 0},      // 0x79 SetPenSource
    {1, 2, 62, 0},      // 0x7A SetPenWidth
    {1, 2, 62, 0},      // 0x7B SetROP
    {1, 2, 62, 0},      // 0x7C SetSourceTxMode
    {1, 2, 62, 0},      // 0x7D SetCharBoldValue
    {1, 2, 62, 0},      // 0x7E SetNeutralAxis
    {1, 2, 62, 0},      // 0x7F SetClipMode
    {1, 2, 62, 0},      // 0x80 SetPathToClip
    {1, 2, 62, 0},      // 0x81 SetCharSubMode
    {1, 2, 62, 0},      // 0x82 BeginUserDefinedLineCap
    {1, 2, 62, 0},      // 0x83 EndUserDefinedLineCap
    {1, 2, 62, 0},      // 0x84 CloseSubPath
    {1, 2, 62, 0},      // 0x85 NewPath
    {1, 2, 62, 0},      // 0x86 PaintPath
    {2, 2, 62, 0},      // 0x87 unassigned
    {2, 2, 62, 0},      // 0x88 unassigned
    {2, 2, 62, 0},      // 0x89 unassigned
    {2, 2, 62, 0},      // 0x8A unassigned
    {2, 2, 62, 0},      // 0x8B unassigned
    {2, 2, 62, 0},      // 0x8C unassigned
    {2, 2, 62, 0},      // 0x8D unassigned
    {2, 2, 62, 0},      // 0x8E unassigned
    {2, 2, 62, 0},      // 0x8F unassigned
    {2, 2, 62, 0},      // 0x90 unassigned
    {1, 2, 62, 0},      // 0x91 ArcPath
    {1, 2, 62, 0},      // 0x92 SetColorTrapping
    {1, 2, 62, 0},      // 0x93 BezierPath
    {1, 2, 62, 0},      // 0x94 SetAdaptiveHalftoning
    {1, 2, 62, 0},      // 0x95 BezierRelPath
    {1, 2, 62, 0},      // 0x96 Chord
    {1, 2, 62, 0},      // 0x97 ChordPath
    {1, 2, 62, 0},      // 0x98 Ellipse
    {1, 2, 62, 0},      // 0x99 EllipsePath
    {2, 2, 62, 0},      // 0x9A unassigned
    {1, 2, 62, 0},      // 0x9B LinePath
    {2, 2, 62, 0},      // 0x9C unassigned
    {1, 2, 62, 0},      // 0x9D LineRelPath
    {1, 2, 62, 0},      // 0x9E Pie
    {1, 2, 62, 0},      // 0x9F PiePath
    {1, 2, 62, 0},      // 0xA0 Rectangle
    {1, 2, 62, 0},      // 0xA1 RectanglePath
    {1, 2, 62, 0},      // 0xA2 RoundRectangle
    {1, 2, 62, 0},      // 0xA3 RoundRectanglePath
    {2, 2, 62, 0},      // 0xA4 unassigned
    {2, 2, 62, 0},      // 0xA5 unassigned
    {2, 2, 62, 0},      // 0xA6 unassigned
    {2, 2, 62, 0},      // 0xA7 unassigned
    {1, 2, 62, 0},      // 0xA8 Text
    {1, 2, 62, 0},      // 0xA9 TextPath
    {2, 2, 62, 0},      // 0xAA unassigned
    {2, 2, 62, 0},      // 0xAB unassigned
    {2, 2, 62, 0},      // 0xAC unassigned
    {2, 2, 62, 0},      // 0xAD unassigned
    {2, 2, 62, 0},      // 0xAE unassigned
    {2, 2, 62, 0},      // 0xAF unassigned
    {1, 3, 63, 40},     // 0xB0 BeginImage
    {1, 43, 63, 0},     // 0xB1 ReadImage
    {1, 43, 63, 40},    // 0xB2 EndImage
    {1, 3, 63, 16},     // 0xB3 BeginRastPattern
    {1, 19, 63, 0},     // 0xB4 ReadRastPattern
    {1, 19, 63, 16},    // 0xB5 EndRastPattern
    {1, 3, 63, 48},     // 0xB6 BeginScan
    {2, 2, 62, 0},      // 0xB7 unassigned
    {1, 51, 63, 48},    // 0xB8 EndScan
    {1, 51, 63, 0},     // 0xB9 ScanLineRel
    {2, 2, 62, 0},      // 0xBA unassigned
    {2, 2, 62, 0},      // 0xBB unassigned
    {2, 2, 62, 0},      // 0xBC unassigned
    {2, 2, 62, 0},      // 0xBD unassigned
    {2, 2, 62, 0},      // 0xBE unassigned
    {1, 2, 62, 0},      // 0xBF Passthrough
};

// Gives the row for one byte value, with the same four fields as operator_syntax. The tests climb
// through the byte range and lean on each other: "below 0xC0" means an operator only because
// everything below 0x40 has already returned. A new test therefore has to go in at its place in
// that order.
constexpr px_tag_syntax_t make_tag_syntax(int b) {
    // Value tags: legal when no value waits for its id; they set that bit.
    constexpr std::uint8_t scalar_min[6] = {2, 3, 5, 3, 5, 5};
    // One tag byte and two components: 1 + 2 x 1 = 3 for ubyte, 1 + 2 x 2 = 5 for uint16, 1 + 2 x
    // 4 = 9 for the four-byte types. The columns follow the order of scalar_min, where one
    // component gives 2, 3 and 5.
    constexpr std::uint8_t xy_min[6] = {3, 5, 9, 5, 9, 9};
    // The same sum with the four components of a box: 1 + 4 x 1 = 5, 1 + 4 x 2 = 9 and 1 + 4 x 4 =
    // 17.
    constexpr std::uint8_t box_min[6] = {5, 9, 17, 9, 17, 17};
    // ESC lies below 0x40, so this test has to come before the next one, which would give it a
    // minimum of one byte. With 2, the byte after ESC is there to be looked at before anything is
    // decided.
    if (b == pxt_ESC) return {2, 0, 0, 0};
    // A mask of 0 compares no state bits and a toggle of 0 changes none, so these bytes are legal
    // anywhere and leave the state as it was.
    if (b < 0x40) return {1, 0, 0, 0};
    // Operator rows start at 0x40: ExecStream, 0x5E, is row 30. The two tests before and in this
    // line keep the index within 0 to 127.
    if (b < 0xC0) return operator_syntax[b - 0x40];
    // Required 0 under mask ptsData means that no value may be waiting, and the toggle then sets
    // the bit. So a value followed by its attribute id and then another value is legal, while two
    // values in a row are not.
    if (b <= 0xC5) return {scalar_min[b - 0xC0], 0, ptsData, ptsData};
    // An array is at least its tag, the tag of its length's type, and one byte of length. This is
    // a floor, not the size: a uint16 length already needs 4 bytes, and the elements come after
    // it, so the full size is known only once the length has been read.
    if (b >= 0xC8 && b <= 0xCD) return {3, 0, ptsData, ptsData};
    // Pairs follow the same state rule as scalars. 0xD1, a uint16 pair, takes xy_min[1], 5 bytes;
    // the range test is what keeps the index within the six columns.
    if (b >= 0xD0 && b <= 0xD5) return {xy_min[b - 0xD0], 0, ptsData, ptsData};
    // 0xE0 to 0xE5 are the boxes in the same six types, so 0xE5 takes the last column, 17 bytes.
    if (b >= 0xE0 && b <= 0xE5) return {box_min[b - 0xE0], 0, ptsData, ptsData};
    // The codes left between the groups of value tags. They keep the state rule of a value, but
    // with no type there is no size to wait for, so the tag byte alone is enough to act on.
    if (b == 0xC6 || b == 0xC7 || b == 0xCE || b == 0xCF || (b >= 0xD6 && b <= 0xDF) || (b >= 0xE6 && b <= 0xEF))
        return {1, 0, ptsData, ptsData};
    // The mirror of the value tags: the ptsData bit must be set, and the toggle clears it again,
    // so an attribute id is legal only straight after a value. The two bytes are the tag and a
    // one-byte id.
    if (b == pxt_attr_ubyte) return {2, ptsData, ptsData, ptsData};
    // The same rule with a two-byte id, hence one byte more.
    if (b == pxt_attr_uint16) return {3, ptsData, ptsData, ptsData};
    // The tag and a four-byte length. Like the bytes below 0x40 it has no state rule in this
    // table, so a stray length is not caught by the mask.
    if (b == pxt_dataLength) return {5, 0, 0, 0};
    // The short form has one byte of length and so can announce at most 255 bytes of data.
    if (b == pxt_dataLengthByte) return {2, 0, 0, 0};
    // What is left has no rule of its own: one byte, no state compared and none changed.
    return {1, 0, 0, 0};   // 0xF0-0xF7, 0xFC-0xFF
}

// Runs make_tag_syntax for all 256 byte values while compiling. A wrong index into operator_syntax
// or one of the small size arrays is then a compile error, since a constant expression may not
// read outside an array.
constexpr std::array<px_tag_syntax_t, 256> build_tag_syntax() {
    std::array<px_tag_syntax_t, 256> t{};
    // The counter is an int on purpose of the bound: an eight-bit one would wrap from 255 to 0 and
    // never reach 256.
    for (int b = 0; b < 256; ++b) t[static_cast<std::size_t>(b)] = make_tag_syntax(b);
    return t;
}

// ---- Value checks -------------------------------------------------------------

// Both components of a pair (or the scalar) within [lo, hi]; a value that
// is not a number fails.
bool within(const px_value_t* v, int components, float lo, float hi) {
    // The count has to suit the attribute, 1 for a scalar and 2 for a pair. Nothing here looks at
    // v->type, so the callers rely on the type masks in px_attr_value_types to have settled the
    // shape.
    for (int i = 0; i < components; ++i) {
        // Reading each component as a real lets one check serve the integer and the real forms of
        // an attribute.
        const float x = px_value_real(v, i);
        // Written as "not inside" rather than "below or above". Each comparison with a NaN is
        // false, so the test x < lo || x > hi would let one through, while this form refuses it.
        if (!(x >= lo && x <= hi)) return false;
    }
    return true;
}

// Both ends count as legal, so a full turn either way passes: 360 and -360 are accepted and 361 is
// not.
int checkCharAngle(const px_value_t* v) {
    return within(v, 1, -360.0f, 360.0f) ? 0 : errorIllegalAttributeValue;
}
// The attribute's type mask, 0x201, admits only a real scalar, so this range is the whole limit on
// it; 0 and 1 themselves are legal.
int checkCharBoldValue(const px_value_t* v) {
    return within(v, 1, 0.0f, 1.0f) ? 0 : errorIllegalAttributeValue;
}
// Serves CharScale and CharShear. The limits are those of a signed 16-bit number, so a sint16 pair
// cannot fail; a uint16 component such as 40000 does, and so does a real beyond either end.
int checkCharScale(const px_value_t* v) {
    return within(v, 2, -32768.0f, 32767.0f) ? 0 : errorIllegalAttributeValue;
}
// Differs from checkCharScale in its lower limit: a negative page scale is refused, while 0 is
// still within the range.
int checkPageScale(const px_value_t* v) {
    return within(v, 2, 0.0f, 32767.0f) ? 0 : errorIllegalAttributeValue;
}
// Checks the pair by itself instead of calling within, whose lower limit is inclusive: units of 0
// must fail here. A pair of 600 passes, and so does a fraction such as 0.5. The upper limit is the
// largest uint16, so an integer component can fail only by being 0.
int checkUnitsPerMeasure(const px_value_t* v) {
    for (int i = 0; i < 2; ++i) {
        const float x = px_value_real(v, i);
        // Zero, negative numbers and NaN all fail the first comparison, and the negation turns
        // each of them into an error.
        if (!(x > 0.0f && x <= 65535.0f)) return errorIllegalAttributeValue;
    }
    return 0;
}
// Reads the integer components directly, which holds only while both rows that use it,
// NewDestinationSize and DestinationSize, admit nothing but a uint16 pair (0x022). A row that also
// admitted reals would need px_value_real here.
int checkDestinationSize(const px_value_t* v) {
    return v->value.ia[0] != 0 && v->value.ia[1] != 0 ? 0 : errorIllegalAttributeValue;
}
// Both sides of the dither matrix: a consumer sizes its cells from them.
int checkDitherMatrixSize(const px_value_t* v) {
    // Both ends are included, so the largest matrix is 256 x 256, or 65536 cells, and a side of 0
    // is refused.
    return within(v, 2, 1.0f, 256.0f) ? 0 : errorIllegalAttributeValue;
}
// Narrower than the attribute's row, which allows an enumeration with more values: only value 0
// gets through, and the others give errorIllegalAttributeValue.
int checkDitherMatrixDataType(const px_value_t* v) {
    return v->value.i == 0 ? 0 : errorIllegalAttributeValue;
}
// Here too a single value of the enumeration is accepted, so code that reads the matrix can count
// on one byte for each cell.
int checkDitherMatrixDepth(const px_value_t* v) {
    return v->value.i == e8Bit ? 0 : errorIllegalAttributeValue;
}
// Only a real gray level is range-checked; an integer one is 0-255 anyway.
int checkGrayLevel(const px_value_t* v) {
    // The type is a set of bits, so the real form is picked out with a mask and not by equality,
    // which the shape bits would upset. Gray runs from 0 to 1 as a real, with both ends legal.
    if (v->type & pxd_real32) return within(v, 1, 0.0f, 1.0f) ? 0 : errorIllegalAttributeValue;
    return 0;
}
// Used for SourceWidth as well as SourceHeight. Both rows admit only a uint16, so the test comes
// down to refusing 0.
int checkSourceHeight(const px_value_t* v) {
    return v->value.i > 0 ? 0 : errorIllegalAttributeValue;
}
// Gives 0 without looking at the value, so PageAngle is limited here by its type alone.
int checkPageAngle(const px_value_t*) { return 0; }
// Sorts out two different faults: a wrong number of components is errorIllegalArraySize, a
// component out of range is errorIllegalAttributeValue.
int checkRGBColor(const px_value_t* v) {
    // This has to come first, because the loop below reads elements 0 to 2 without asking how many
    // there are.
    if (v->value.array.size != 3) return errorIllegalArraySize;
    // Only reals can leave the range; three ubyte components are 0 to 255 by their type and pass
    // as they are.
    if (v->type & pxd_real32)
        for (std::uint32_t i = 0; i < 3; ++i) {
            const float x = real_elt(v, i);
            // The negated form refuses a NaN component, as in within.
            if (!(x >= 0.0f && x <= 1.0f)) return errorIllegalAttributeValue;
        }
    // Reached by a real array whose three components are all in range, and by an integer array of
    // three.
    return 0;
}

}  // namespace

// There is an entry for each possible byte, so a lookup by an unsigned byte needs no range test.
// The table is computed from make_tag_syntax and operator_syntax; change those to change it.
constexpr std::array<px_tag_syntax_t, 256> tag_syntax = build_tag_syntax();

// The handler and attribute list of each operator, at index code - 0x40. The rows must keep step
// with operator_syntax: a new operator needs its list, its syntax row and its row here, all at the
// same code. The compiler checks neither the order nor a shortfall; too few rows would leave null
// pointers at the end. Unassigned codes name pxBadOperator and an empty list, so every row has a
// function to call.
const px_operator_definition_t px_operator_definitions[128] = {
    {pxBadOperator, apxBadOperator},                        // 0x40
    {pxBeginSession, apxBeginSession},                      // 0x41
    {pxEndSession, apxEndSession},                          // 0x42
    {pxBeginPage, apxBeginPage},                            // 0x43
    {pxEndPage, apxEndPage},                                // 0x44
    {pxBadOperator, apxBadOperator},                        // 0x45
    {pxVendorUnique, apxVendorUnique},                      // 0x46
    {pxComment, apxComment},                                // 0x47
    {pxOpenDataSource, apxOpenDataSource},                  // 0x48
    {pxCloseDataSource, apxCloseDataSource},                // 0x49
    {pxBadOperator, apxBadOperator},                        // 0x4A
    {pxBadOperator, apxBadOperator},                        // 0x4B
    {pxBadOperator, apxBadOperator},                        // 0x4C
    {pxBadOperator, apxBadOperator},                        // 0x4D
    {pxBadOperator, apxBadOperator},                        // 0x4E
    {pxBeginFontHeader, apxBeginFontHeader},                // 0x4F
    {pxReadFontHeader, apxReadFontHeader},                  // 0x50
    {pxEndFontHeader, apxEndFontHeader},                    // 0x51
    {pxBeginChar, apxBeginChar},                            // 0x52
    {pxReadChar, apxReadChar},                              // 0x53
    {pxEndChar, apxEndChar},                                // 0x54
    {pxRemoveFont, apxRemoveFont},                          // 0x55
    {pxSetCharAttributes, apxSetCharAttributes},            // 0x56
    {pxSetDefaultGS, apxSetDefaultGS},                      // 0x57
    {pxSetColorTreatment, apxSetColorTreatment},            // 0x58
    {pxBadOperator, apxBadOperator},                        // 0x59
    {pxBadOperator, apxBadOperator},                        // 0x5A
    {pxBeginStream, apxBeginStream},                        // 0x5B
    {pxReadStream, apxReadStream},                          // 0x5C
    {pxEndStream, apxEndStream},                            // 0x5D
    {pxExecStream, apxExecStream},                          // 0x5E
    {pxRemoveStream, apxRemoveStream},                      // 0x5F
    {pxPopGS, apxPopGS},                                    // 0x60
    {pxPushGS, apxPushGS},                                  // 0x61
    {pxSetClipReplace, apxSetClipReplace},                  // 0x62
    {pxSetBrushSource, apxSetBrushSource},                  // 0x63
    {pxSetCharAngle, apxSetCharAngle},                      // 0x64
    {pxSetCharScale, apxSetCharScale},                      // 0x65
    {pxSetCharShear, apxSetCharShear},                      // 0x66
    {pxSetClipIntersect, apxSetClipIntersect},              // 0x67
    {pxSetClipRectangle, apxSetClipRectangle},              // 0x68
    {pxSetClipToPage, apxSetClipToPage},                    // 0x69
    {pxSetColorSpace, apxSetColorSpace},                    // 0x6A
    {pxSetCursor, apxSetCursor},                            // 0x6B
    {pxSetCursorRel, apxSetCursorRel},                      // 0x6C
    {pxSetHalftoneMethod, apxSetHalftoneMethod},            // 0x6D
    {pxSetFillMode, apxSetFillMode},                        // 0x6E
    {pxSetFont, apxSetFont},                                // 0x6F
    {pxSetLineDash, apxSetLineDash},                        // 0x70
    {pxSetLineCap, apxSetLineCap},                          // 0x71
    {pxSetLineJoin, apxSetLineJoin},                        // 0x72
    {pxSetMiterLimit, apxSetMiterLimit},                    // 0x73
    {pxSetPageDefaultCTM, apxSetPageDefaultCTM},            // 0x74
    {pxSetPageOrigin, apxSetPageOrigin},                    // 0x75
    {pxSetPageRotation, apxSetPageRotation},                // 0x76
    {pxSetPageScale, apxSetPageScale},                      // 0x77
    {pxSetPaintTxMode, apxSetPaintTxMode},                  // 0x78
    {pxSetPenSource, apxSetPenSource},                      // 0x79
    {pxSetPenWidth, apxSetPenWidth},                        // 0x7A
    {pxSetROP, apxSetROP},                                  // 0x7B
    {pxSetSourceTxMode, apxSetSourceTxMode},                // 0x7C
    {pxSetCharBoldValue, apxSetCharBoldValue},              // 0x7D
    {pxSetNeutralAxis, apxSetNeutralAxis},                  // 0x7E
    {pxSetClipMode, apxSetClipMode},                        // 0x7F
    {pxSetPathToClip, apxSetPathToClip},                    // 0x80
    {pxSetCharSubMode, apxSetCharSubMode},                  // 0x81
    {pxBeginUserDefinedLineCap, apxBeginUserDefinedLineCap},// 0x82
    {pxEndUserDefinedLineCap, apxEndUserDefinedLineCap},    // 0x83
    {pxCloseSubPath, apxCloseSubPath},                      // 0x84
    {pxNewPath, apxNewPath},                                // 0x85
    {pxPaintPath, apxPaintPath},                            // 0x86
    {pxBadOperator, apxBadOperator},                        // 0x87
    {pxBadOperator, apxBadOperator},                        // 0x88
    {pxBadOperator, apxBadOperator},                        // 0x89
    {pxBadOperator, apxBadOperator},                        // 0x8A
    {pxBadOperator, apxBadOperator},                        // 0x8B
    {pxBadOperator, apxBadOperator},                        // 0x8C
    {pxBadOperator, apxBadOperator},                        // 0x8D
    {pxBadOperator, apxBadOperator},                        // 0x8E
    {pxBadOperator, apxBadOperator},                        // 0x8F
    {pxBadOperator, apxBadOperator},                        // 0x90
    {pxArcPath, apxArcPath},                                // 0x91
    {pxSetColorTrapping, apxSetColorTrapping},              // 0x92
    {pxBezierPath, apxBezierPath},                          // 0x93
    {pxSetAdaptiveHalftoning, apxSetAdaptiveHalftoning},    // 0x94
    {pxBezierRelPath, apxBezierRelPath},                    // 0x95
    {pxChord, apxChord},                                    // 0x96
    {pxChordPath, apxChordPath},                            // 0x97
    {pxEllipse, apxEllipse},                                // 0x98
    {pxEllipsePath, apxEllipsePath},                        // 0x99
    {pxBadOperator, apxBadOperator},                        // 0x9A
    {pxLinePath, apxLinePath},                              // 0x9B
    {pxBadOperator, apxBadOperator},                        // 0x9C
    {pxLineRelPath, apxLineRelPath},                        // 0x9D
    {pxPie, apxPie},                                        // 0x9E
    {pxPiePath, apxPiePath},                                // 0x9F
    {pxRectangle, apxRectangle},                            // 0xA0
    {pxRectanglePath, apxRectanglePath},                    // 0xA1
    {pxRoundRectangle, apxRoundRectangle},                  // 0xA2
    {pxRoundRectanglePath, apxRoundRectanglePath},          // 0xA3
    {pxBadOperator, apxBadOperator},                        // 0xA4
    {pxBadOperator, apxBadOperator},                        // 0xA5
    {pxBadOperator, apxBadOperator},                        // 0xA6
    {pxBadOperator, apxBadOperator},                        // 0xA7
    {pxText, apxText},                                      // 0xA8
    {pxTextPath, apxTextPath},                              // 0xA9
    {pxBadOperator, apxBadOperator},                        // 0xAA
    {pxBadOperator, apxBadOperator},                        // 0xAB
    {pxBadOperator, apxBadOperator},                        // 0xAC
    {pxBadOperator, apxBadOperator},                        // 0xAD
    {pxBadOperator, apxBadOperator},                        // 0xAE
    {pxBadOperator, apxBadOperator},                        // 0xAF
    {pxBeginImage, apxBeginImage},                          // 0xB0
    {pxReadImage, apxReadImage},                            // 0xB1
    {pxEndImage, apxEndImage},                              // 0xB2
    {pxBeginRastPattern, apxBeginRastPattern},              // 0xB3
    {pxReadRastPattern, apxReadRastPattern},                // 0xB4
    {pxEndRastPattern, apxEndRastPattern},                  // 0xB5
    {pxBeginScan, apxBeginScan},                            // 0xB6
    {pxBadOperator, apxBadOperator},                        // 0xB7
    {pxEndScan, apxEndScan},                                // 0xB8
    {pxScanLineRel, apxScanLineRel},                        // 0xB9
    {pxBadOperator, apxBadOperator},                        // 0xBA
    {pxBadOperator, apxBadOperator},                        // 0xBB
    {pxBadOperator, apxBadOperator},                        // 0xBC
    {pxBadOperator, apxBadOperator},                        // 0xBD
    {pxBadOperator, apxBadOperator},                        // 0xBE
    {pxPassthrough, apxPassthrough},                        // 0xBF
};

// Indexed by attribute id, so blank rows hold the places of unused ids; dropping one would shift
// every later attribute. In the type, the low digit is the shape (1 scalar, 2 pair, 4 box, 8
// array) and the rest are the admitted element types: StreamName, 0x038, is an array of ubyte
// (0x10) or uint16 (0x20). A 0 in the second column is not a limit of zero, as SourceHeight shows:
// its check refuses 0. The third column is a further check, or null when there is none.
const px_attr_value_type_t px_attr_value_types[px_attribute_count] = {
    {0, 0, nullptr},                            // 0
    {0, 0, nullptr},                            // 1
    {0x011, 2, nullptr},                        // 2 PaletteDepth
    {0x011, 6, nullptr},                        // 3 ColorSpace
    {0x011, 0, nullptr},                        // 4 NullBrush
    {0x011, 0, nullptr},                        // 5 NullPen
    {0x018, 0, nullptr},                        // 6 PaletteData
    {0, 0, nullptr},                            // 7
    {0x081, 0, nullptr},                        // 8 PatternSelectID
    {0x211, 0, checkGrayLevel},                 // 9 GrayLevel
    {0, 0, nullptr},                            // 10
    {0x218, 0, checkRGBColor},                  // 11 RGBColor
    {0x082, 0, nullptr},                        // 12 PatternOrigin
    {0x022, 0, checkDestinationSize},           // 13 NewDestinationSize
    {0x018, 0, nullptr},                        // 14 PrimaryArray
    {0x011, 2, nullptr},                        // 15 PrimaryDepth
    {0, 0, nullptr},                            // 16
    {0x011, 5, nullptr},                        // 17 ColorimetricColorSpace
    {0x208, 0, nullptr},                        // 18 XYChromaticities
    {0x208, 0, nullptr},                        // 19 WhiteReferencePoint
    {0x208, 0, nullptr},                        // 20 CRGBMinMax
    {0x208, 0, nullptr},                        // 21 GammaGain
    {0, 0, nullptr},                            // 22
    {0, 0, nullptr},                            // 23
    {0, 0, nullptr},                            // 24
    {0, 0, nullptr},                            // 25
    {0, 0, nullptr},                            // 26
    {0, 0, nullptr},                            // 27
    {0, 0, nullptr},                            // 28
    {0x011, 3, nullptr},                        // 29 AllObjectTypes
    {0x011, 3, nullptr},                        // 30 TextObjects
    {0x011, 3, nullptr},                        // 31 VectorObjects
    {0x011, 3, nullptr},                        // 32 RasterObjects
    {0x011, 0, nullptr},                        // 33 DeviceMatrix
    {0x011, 3, checkDitherMatrixDataType},      // 34 DitherMatrixDataType
    {0x0B2, 0, nullptr},                        // 35 DitherOrigin
    {0x011, 255, nullptr},                      // 36 MediaDestination
    {0x019, 255, nullptr},                      // 37 MediaSize
    {0x011, 255, nullptr},                      // 38 MediaSource
    {0x018, 0, nullptr},                        // 39 MediaType
    {0x011, 255, nullptr},                      // 40 Orientation
    {0x0A1, 0, checkPageAngle},                 // 41 PageAngle
    {0x0B2, 0, nullptr},                        // 42 PageOrigin
    {0x232, 0, checkPageScale},                 // 43 PageScale
    {0x011, 255, nullptr},                      // 44 ROP3
    {0x011, 1, nullptr},                        // 45 TxMode
    {0, 0, nullptr},                            // 46
    {0x222, 0, nullptr},                        // 47 CustomMediaSize
    {0x011, 2, nullptr},                        // 48 CustomMediaSizeUnits
    {0x021, 0, nullptr},                        // 49 PageCopies
    {0x022, 0, checkDitherMatrixSize},          // 50 DitherMatrixSize
    {0x011, 2, checkDitherMatrixDepth},         // 51 DitherMatrixDepth
    {0x011, 0, nullptr},                        // 52 SimplexPageMode
    {0x011, 1, nullptr},                        // 53 DuplexPageMode
    {0x011, 1, nullptr},                        // 54 DuplexPageSide
    {0, 0, nullptr},                            // 55
    {0, 0, nullptr},                            // 56
    {0, 0, nullptr},                            // 57
    {0, 0, nullptr},                            // 58
    {0, 0, nullptr},                            // 59
    {0, 0, nullptr},                            // 60
    {0, 0, nullptr},                            // 61
    {0, 0, nullptr},                            // 62
    {0, 0, nullptr},                            // 63
    {0, 0, nullptr},                            // 64
    {0x011, 1, nullptr},                        // 65 ArcDirection
    {0x0B4, 0, nullptr},                        // 66 BoundingBox
    {0x0B1, 0, nullptr},                        // 67 DashOffset
    {0x032, 0, nullptr},                        // 68 EllipseDimension
    {0x0B2, 0, nullptr},                        // 69 EndPoint
    {0x011, 1, nullptr},                        // 70 FillMode
    {0x011, 3, nullptr},                        // 71 LineCapStyle
    {0x011, 3, nullptr},                        // 72 LineJoinStyle
    {0x031, 0, nullptr},                        // 73 MiterLength
    {0x0B8, 0, nullptr},                        // 74 LineDashStyle
    {0x031, 0, nullptr},                        // 75 PenWidth
    {0x0B2, 0, nullptr},                        // 76 Point
    {0x031, 0, nullptr},                        // 77 NumberOfPoints
    {0x011, 0, nullptr},                        // 78 SolidLine
    {0x0B2, 0, nullptr},                        // 79 StartPoint
    {0x011, 3, nullptr},                        // 80 PointType
    {0x0B2, 0, nullptr},                        // 81 ControlPoint1
    {0x0B2, 0, nullptr},                        // 82 ControlPoint2
    {0x011, 1, nullptr},                        // 83 ClipRegion
    {0x011, 1, nullptr},                        // 84 ClipMode
    {0, 0, nullptr},                            // 85
    {0, 0, nullptr},                            // 86
    {0, 0, nullptr},                            // 87
    {0, 0, nullptr},                            // 88
    {0, 0, nullptr},                            // 89
    {0, 0, nullptr},                            // 90
    {0, 0, nullptr},                            // 91
    {0, 0, nullptr},                            // 92
    {0, 0, nullptr},                            // 93
    {0, 0, nullptr},                            // 94
    {0, 0, nullptr},                            // 95
    {0, 0, nullptr},                            // 96
    {0, 0, nullptr},                            // 97
    {0x011, 2, nullptr},                        // 98 ColorDepth
    {0x021, 0, nullptr},                        // 99 BlockHeight
    {0x011, 1, nullptr},                        // 100 ColorMapping
    {0x011, 3, nullptr},                        // 101 CompressMode
    {0x024, 0, nullptr},                        // 102 DestinationBox
    {0x022, 0, checkDestinationSize},           // 103 DestinationSize
    {0x011, 2, nullptr},                        // 104 PatternPersistence
    {0x081, 0, nullptr},                        // 105 PatternDefineID
    {0, 0, nullptr},                            // 106
    {0x021, 0, checkSourceHeight},              // 107 SourceHeight
    {0x021, 0, checkSourceHeight},              // 108 SourceWidth
    {0x021, 0, nullptr},                        // 109 StartLine
    {0x011, 255, nullptr},                      // 110 PadBytesMultiple
    {0x041, 0, nullptr},                        // 111 BlockByteLength
    {0, 0, nullptr},                            // 112
    {0, 0, nullptr},                            // 113
    {0, 0, nullptr},                            // 114
    {0x021, 0, nullptr},                        // 115 NumberOfScanLines
    {0, 0, nullptr},                            // 116
    {0, 0, nullptr},                            // 117
    {0, 0, nullptr},                            // 118
    {0, 0, nullptr},                            // 119
    {0x011, 6, nullptr},                        // 120 ColorTreatment
    {0, 0, nullptr},                            // 121
    {0, 0, nullptr},                            // 122
    {0, 0, nullptr},                            // 123
    {0, 0, nullptr},                            // 124
    {0, 0, nullptr},                            // 125
    {0, 0, nullptr},                            // 126
    {0, 0, nullptr},                            // 127
    {0, 0, nullptr},                            // 128
    {0x038, 0, nullptr},                        // 129 CommentData
    {0x011, 1, nullptr},                        // 130 DataOrg
    {0, 0, nullptr},                            // 131
    {0, 0, nullptr},                            // 132
    {0, 0, nullptr},                            // 133
    {0x011, 2, nullptr},                        // 134 Measure
    {0, 0, nullptr},                            // 135
    {0x011, 0, nullptr},                        // 136 SourceType
    {0x222, 0, checkUnitsPerMeasure},           // 137 UnitsPerMeasure
    {0, 0, nullptr},                            // 138
    {0x038, 0, nullptr},                        // 139 StreamName
    {0x041, 0, nullptr},                        // 140 StreamDataLength
    {0x038, 0, nullptr},                        // 141 PCLSelectFont
    {0, 0, nullptr},                            // 142
    {0x011, 6, nullptr},                        // 143 ErrorReport
    {0, 0, nullptr},                            // 144
    {0x041, 0, nullptr},                        // 145 VUExtension
    {0, 0, nullptr},                            // 146
    {0x011, 255, nullptr},                      // 147 VUAttr1
    {0x011, 255, nullptr},                      // 148 VUAttr2
    {0x011, 255, nullptr},                      // 149 VUAttr3
    {0, 0, nullptr},                            // 150
    {0, 0, nullptr},                            // 151
    {0, 0, nullptr},                            // 152
    {0, 0, nullptr},                            // 153
    {0, 0, nullptr},                            // 154
    {0, 0, nullptr},                            // 155
    {0, 0, nullptr},                            // 156
    {0, 0, nullptr},                            // 157
    {0, 0, nullptr},                            // 158
    {0, 0, nullptr},                            // 159
    {0, 0, nullptr},                            // 160
    {0x2A1, 0, checkCharAngle},                 // 161 CharAngle
    {0x031, 0, nullptr},                        // 162 CharCode
    {0x061, 0, nullptr},                        // 163 CharDataSize
    {0x232, 0, checkCharScale},                 // 164 CharScale
    {0x2B2, 0, checkCharScale},                 // 165 CharShear
    {0x231, 0, nullptr},                        // 166 CharSize
    {0x021, 0, nullptr},                        // 167 FontHeaderLength
    {0x038, 0, nullptr},                        // 168 FontName
    {0x011, 0, nullptr},                        // 169 FontFormat
    {0x021, 0, nullptr},                        // 170 SymbolSet
    {0x038, 0, nullptr},                        // 171 TextData
    {0x018, 0, nullptr},                        // 172 CharSubModeArray
    {0x011, 1, nullptr},                        // 173 WritingMode
    {0, 0, nullptr},                            // 174
    {0x0B8, 0, nullptr},                        // 175 XSpacingData
    {0x0B8, 0, nullptr},                        // 176 YSpacingData
    {0x201, 0, checkCharBoldValue},             // 177 CharBoldValue
};

}  // namespace corvane
