// The PCL XL byte format: tag bytes, attribute identifiers, operator codes
// and the enumerated values that both the interpreter (pclxl/) and the PCL XL
// writer devices use.  One list for reader and writer, so the two can never
// disagree about a code.  It lives under base/ because base/ may not include
// the interpreter; the interpreter includes it from here.
#pragma once

#include <cstdint>

namespace corvane {

// ---- Tag bytes ------------------------------------------------------------

enum px_tag : std::uint8_t {
    pxt_NULL = 0x00,             // white space: 0x00, 0x09-0x0D, 0x20
    pxt_HT = 0x09,
    pxt_LF = 0x0A,
    pxt_VT = 0x0B,
    pxt_FF = 0x0C,
    pxt_CR = 0x0D,
    pxt_ESC = 0x1B,              // starts the universal exit language sequence
    pxt_space = 0x20,

    // Scalars: 1, 2, 4, 2, 4, 4 bytes follow.
    pxt_ubyte = 0xC0,
    pxt_uint16 = 0xC1,
    pxt_uint32 = 0xC2,
    pxt_sint16 = 0xC3,
    pxt_sint32 = 0xC4,
    pxt_real32 = 0xC5,
    // Arrays: a length (0xC0 and one byte, or 0xC1 and a uint16), then the elements.
    pxt_ubyte_array = 0xC8,
    pxt_uint16_array = 0xC9,
    pxt_uint32_array = 0xCA,
    pxt_sint16_array = 0xCB,
    pxt_sint32_array = 0xCC,
    pxt_real32_array = 0xCD,
    // Pairs: two elements.
    pxt_ubyte_xy = 0xD0,
    pxt_uint16_xy = 0xD1,
    pxt_uint32_xy = 0xD2,
    pxt_sint16_xy = 0xD3,
    pxt_sint32_xy = 0xD4,
    pxt_real32_xy = 0xD5,
    // Boxes: four elements.
    pxt_ubyte_box = 0xE0,
    pxt_uint16_box = 0xE1,
    pxt_uint32_box = 0xE2,
    pxt_sint16_box = 0xE3,
    pxt_sint32_box = 0xE4,
    pxt_real32_box = 0xE5,

    pxt_attr_ubyte = 0xF8,       // attribute id: one byte follows
    pxt_attr_uint16 = 0xF9,      // attribute id: a uint16 follows
    pxt_dataLength = 0xFA,       // embedded data: uint32 length, then the data
    pxt_dataLengthByte = 0xFB,   // embedded data: one length byte, then the data
};

// The universal exit language sequence that ends PCL XL.
inline constexpr char px_uel[] = "\033%-12345X";
inline constexpr int px_uel_length = 9;

// ---- Attribute identifiers (0-177; the ones not listed are undefined) -----

inline constexpr int px_attribute_count = 178;

enum px_attribute : std::uint8_t {
    pxaPaletteDepth = 2,
    pxaColorSpace = 3,
    pxaNullBrush = 4,
    pxaNullPen = 5,
    pxaPaletteData = 6,
    pxaPatternSelectID = 8,
    pxaGrayLevel = 9,
    pxaRGBColor = 11,
    pxaPatternOrigin = 12,
    pxaNewDestinationSize = 13,
    pxaPrimaryArray = 14,
    pxaPrimaryDepth = 15,
    pxaColorimetricColorSpace = 17,
    pxaXYChromaticities = 18,
    pxaWhiteReferencePoint = 19,
    pxaCRGBMinMax = 20,
    pxaGammaGain = 21,
    pxaAllObjectTypes = 29,
    pxaTextObjects = 30,
    pxaVectorObjects = 31,
    pxaRasterObjects = 32,
    pxaDeviceMatrix = 33,
    pxaDitherMatrixDataType = 34,
    pxaDitherOrigin = 35,
    pxaMediaDestination = 36,
    pxaMediaSize = 37,
    pxaMediaSource = 38,
    pxaMediaType = 39,
    pxaOrientation = 40,
    pxaPageAngle = 41,
    pxaPageOrigin = 42,
    pxaPageScale = 43,
    pxaROP3 = 44,
    pxaTxMode = 45,
    pxaCustomMediaSize = 47,
    pxaCustomMediaSizeUnits = 48,
    pxaPageCopies = 49,
    pxaDitherMatrixSize = 50,
    pxaDitherMatrixDepth = 51,
    pxaSimplexPageMode = 52,
    pxaDuplexPageMode = 53,
    pxaDuplexPageSide = 54,
    pxaArcDirection = 65,
    pxaBoundingBox = 66,
    pxaDashOffset = 67,
    pxaEllipseDimension = 68,
    pxaEndPoint = 69,
    pxaFillMode = 70,
    pxaLineCapStyle = 71,
    pxaLineJoinStyle = 72,
    pxaMiterLength = 73,
    pxaLineDashStyle = 74,
    pxaPenWidth = 75,
    pxaPoint = 76,
    pxaNumberOfPoints = 77,
    pxaSolidLine = 78,
    pxaStartPoint = 79,
    pxaPointType = 80,
    pxaControlPoint1 = 81,
    pxaControlPoint2 = 82,
    pxaClipRegion = 83,
    pxaClipMode = 84,
    pxaColorDepth = 98,
    pxaBlockHeight = 99,
    pxaColorMapping = 100,
    pxaCompressMode = 101,
    pxaDestinationBox = 102,
    pxaDestinationSize = 103,
    pxaPatternPersistence = 104,
    pxaPatternDefineID = 105,
    pxaSourceHeight = 107,
    pxaSourceWidth = 108,
    pxaStartLine = 109,
    pxaPadBytesMultiple = 110,
    pxaBlockByteLength = 111,
    pxaNumberOfScanLines = 115,
    pxaColorTreatment = 120,
    pxaCommentData = 129,
    pxaDataOrg = 130,
    pxaMeasure = 134,
    pxaSourceType = 136,
    pxaUnitsPerMeasure = 137,
    pxaStreamName = 139,
    pxaStreamDataLength = 140,
    pxaPCLSelectFont = 141,
    pxaErrorReport = 143,
    pxaVUExtension = 145,
    pxaVUAttr1 = 147,
    pxaVUAttr2 = 148,
    pxaVUAttr3 = 149,
    pxaCharAngle = 161,
    pxaCharCode = 162,
    pxaCharDataSize = 163,
    pxaCharScale = 164,
    pxaCharShear = 165,
    pxaCharSize = 166,
    pxaFontHeaderLength = 167,
    pxaFontName = 168,
    pxaFontFormat = 169,
    pxaSymbolSet = 170,
    pxaTextData = 171,
    pxaCharSubModeArray = 172,
    pxaWritingMode = 173,
    pxaXSpacingData = 175,
    pxaYSpacingData = 176,
    pxaCharBoldValue = 177,
};

// ---- Operators (0x41-0xBF; the codes not listed are unassigned) -----------

enum px_operator_tag : std::uint8_t {
    pxtBeginSession = 0x41,
    pxtEndSession = 0x42,
    pxtBeginPage = 0x43,
    pxtEndPage = 0x44,
    pxtVendorUnique = 0x46,
    pxtComment = 0x47,
    pxtOpenDataSource = 0x48,
    pxtCloseDataSource = 0x49,
    pxtBeginFontHeader = 0x4F,
    pxtReadFontHeader = 0x50,
    pxtEndFontHeader = 0x51,
    pxtBeginChar = 0x52,
    pxtReadChar = 0x53,
    pxtEndChar = 0x54,
    pxtRemoveFont = 0x55,
    pxtSetCharAttributes = 0x56,
    pxtSetDefaultGS = 0x57,
    pxtSetColorTreatment = 0x58,
    pxtBeginStream = 0x5B,
    pxtReadStream = 0x5C,
    pxtEndStream = 0x5D,
    pxtExecStream = 0x5E,
    pxtRemoveStream = 0x5F,
    pxtPopGS = 0x60,
    pxtPushGS = 0x61,
    pxtSetClipReplace = 0x62,
    pxtSetBrushSource = 0x63,
    pxtSetCharAngle = 0x64,
    pxtSetCharScale = 0x65,
    pxtSetCharShear = 0x66,
    pxtSetClipIntersect = 0x67,
    pxtSetClipRectangle = 0x68,
    pxtSetClipToPage = 0x69,
    pxtSetColorSpace = 0x6A,
    pxtSetCursor = 0x6B,
    pxtSetCursorRel = 0x6C,
    pxtSetHalftoneMethod = 0x6D,
    pxtSetFillMode = 0x6E,
    pxtSetFont = 0x6F,
    pxtSetLineDash = 0x70,
    pxtSetLineCap = 0x71,
    pxtSetLineJoin = 0x72,
    pxtSetMiterLimit = 0x73,
    pxtSetPageDefaultCTM = 0x74,
    pxtSetPageOrigin = 0x75,
    pxtSetPageRotation = 0x76,
    pxtSetPageScale = 0x77,
    pxtSetPaintTxMode = 0x78,
    pxtSetPenSource = 0x79,
    pxtSetPenWidth = 0x7A,
    pxtSetROP = 0x7B,
    pxtSetSourceTxMode = 0x7C,
    pxtSetCharBoldValue = 0x7D,
    pxtSetNeutralAxis = 0x7E,
    pxtSetClipMode = 0x7F,
    pxtSetPathToClip = 0x80,
    pxtSetCharSubMode = 0x81,
    pxtBeginUserDefinedLineCap = 0x82,
    pxtEndUserDefinedLineCap = 0x83,
    pxtCloseSubPath = 0x84,
    pxtNewPath = 0x85,
    pxtPaintPath = 0x86,
    pxtArcPath = 0x91,
    pxtSetColorTrapping = 0x92,
    pxtBezierPath = 0x93,
    pxtSetAdaptiveHalftoning = 0x94,
    pxtBezierRelPath = 0x95,
    pxtChord = 0x96,
    pxtChordPath = 0x97,
    pxtEllipse = 0x98,
    pxtEllipsePath = 0x99,
    pxtLinePath = 0x9B,
    pxtLineRelPath = 0x9D,
    pxtPie = 0x9E,
    pxtPiePath = 0x9F,
    pxtRectangle = 0xA0,
    pxtRectanglePath = 0xA1,
    pxtRoundRectangle = 0xA2,
    pxtRoundRectanglePath = 0xA3,
    pxtText = 0xA8,
    pxtTextPath = 0xA9,
    pxtBeginImage = 0xB0,
    pxtReadImage = 0xB1,
    pxtEndImage = 0xB2,
    pxtBeginRastPattern = 0xB3,
    pxtReadRastPattern = 0xB4,
    pxtEndRastPattern = 0xB5,
    pxtBeginScan = 0xB6,
    pxtEndScan = 0xB8,
    pxtScanLineRel = 0xB9,
    pxtPassthrough = 0xBF,
};
// ---- Enumerated attribute values ------------------------------------------

enum : std::uint8_t {
    // Measure, CustomMediaSizeUnits
    eInch = 0,
    eMillimeter = 1,
    eTenthsOfAMillimeter = 2,
    // ErrorReport
    eNoReporting = 0,
    eBackChannel = 1,
    eErrorPage = 2,
    eBackChAndErrPage = 3,
    // SourceType
    eDefaultDataSource = 0,
    // DataOrg
    eBinaryHighByteFirst = 0,
    eBinaryLowByteFirst = 1,
    // Orientation
    ePortraitOrientation = 0,
    eLandscapeOrientation = 1,
    eReversePortrait = 2,
    eReverseLandscape = 3,
    // SimplexPageMode
    eSimplexFrontSide = 0,
    // DuplexPageMode
    eDuplexHorizontalBinding = 0,
    eDuplexVerticalBinding = 1,
    // DuplexPageSide
    eFrontMediaSide = 0,
    eBackMediaSide = 1,
    // MediaSource
    eDefaultSource = 0,
    eAutoSelect = 1,
    // ColorSpace
    eGray = 1,
    eRGB = 2,
    // PaletteDepth, ColorDepth
    e1Bit = 0,
    e4Bit = 1,
    e8Bit = 2,
    // ColorMapping
    eDirectPixel = 0,
    eIndexedPixel = 1,
    // CompressMode
    eNoCompression = 0,
    eRLECompression = 1,
    eJPEGCompression = 2,
    eDeltaRowCompression = 3,
    // FillMode, ClipMode
    eNonZeroWinding = 0,
    eEvenOdd = 1,
    // ClipRegion
    eInterior = 0,
    eExterior = 1,
    // TxMode
    eOpaque = 0,
    eTransparent = 1,
    // PointType
    eUByte = 0,
    eSByte = 1,
    eUInt16 = 2,
    eSInt16 = 3,
};

// The media code that stands for a custom size.
inline constexpr int px_custom_media_code = 96;

}  // namespace corvane
