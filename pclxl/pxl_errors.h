// PCL XL error codes: -1000 plus the index of the error's name, from
// IllegalOperatorSequence (-1000) to WarningsReported (-945).
#pragma once

namespace corvane {

// Each value is written out and the run has no gaps, so adding 1000 to a code gives its index:
// errorFontUndefined, -981, is name 19. A name put in the middle would move the index of those
// after it. All are negative, which lets callers test for code < 0.
enum : int {
    errorIllegalOperatorSequence = -1000,
    errorIllegalTag = -999,
    // Also the answer to sizes refused before an allocation is tried, as in pxReadFontHeader and
    // pxReadChar.
    errorInsufficientMemory = -998,
    // pxReadChar gives this for any failure of pl_font_add_glyph, whatever code that call
    // returned.
    errorInternalOverflow = -997,
    errorIllegalArraySize = -996,
    errorIllegalAttribute = -995,
    errorIllegalAttributeCombination = -994,
    errorIllegalAttributeDataType = -993,
    errorIllegalAttributeValue = -992,
    errorMissingAttribute = -991,
    errorCurrentCursorUndefined = -990,
    errorNoCurrentFont = -989,
    errorBadFontData = -988,
    errorDataSourceNotOpen = -987,
    errorExtraData = -986,
    errorIllegalDataLength = -985,
    errorIllegalDataValue = -984,
    errorMissingData = -983,
    errorCannotReplaceCharacter = -982,
    errorFontUndefined = -981,
    // Covers a name whose download is unfinished or failed too, since its entry stays in the font
    // dictionary.
    errorFontNameAlreadyExists = -980,
    errorImagePaletteMismatch = -979,
    errorMissingPalette = -978,
    errorIllegalMediaSize = -977,
    errorIllegalMediaSource = -976,
    errorIllegalOrientation = -975,
    errorStreamUndefined = -974,
    errorStreamNestingFull = -973,
    errorDataSourceNotClosed = -972,
    errorMaxGSLevelsExceeded = -971,
    errorFSTMismatch = -970,
    errorUnsupportedCharacterClass = -969,
    errorUnsupportedCharacterFormat = -968,
    errorIllegalCharacterData = -967,
    errorIllegalFontData = -966,
    errorIllegalFontHeaderFields = -965,
    errorIllegalNullSegmentSize = -964,
    errorIllegalFontSegment = -963,
    errorMissingRequiredSegment = -962,
    errorIllegalGlobalTrueTypeSegment = -961,
    errorIllegalGalleyCharacterSegment = -960,
    errorIllegalVerticalTxSegment = -959,
    errorIllegalBitmapResolutionSegment = -958,
    // pxRemoveFont records this condition and the next two as warnings and still returns 0.
    errorUndefinedFontNotRemoved = -957,
    errorInternalFontNotRemoved = -956,
    errorMassStorageFontNotRemoved = -955,
    errorColorSpaceMismatch = -954,
    errorRasterPatternUndefined = -953,
    errorClipModeMismatch = -952,
    errorFontUndefinedNoSubstituteFound = -951,
    errorSymbolSetRemapUndefined = -950,
    errorUnsupportedBinding = -949,
    errorUnsupportedClassName = -948,
    errorUnsupportedProtocol = -947,
    errorIllegalStreamHeader = -946,
    errorWarningsReported = -945,
};

// The universal exit language sequence ended PCL XL.
inline constexpr int px_end_of_language = -102;

}  // namespace corvane
