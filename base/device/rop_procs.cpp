// The 256 raster operations and their usage table.
//
// Each code is split on T into two functions of (S, D), its low nibble
// (T = 0) and high nibble (T = 1); each nibble names one of the 16 Boolean
// functions of two inputs, written out below in its shortest form.  The
// result is f0 where T is 0 and f1 where T is 1, so every procedure is a
// handful of word operations that the compiler sees as constants.
#include "base/device/rop_procs.h"

namespace corvane {

namespace {

// The two-input function whose truth table is nibble n (bit 2S + D).
template <int n>
constexpr std::uint64_t rop2(std::uint64_t D, std::uint64_t S) {
    // The operands are words, so one call works out 64 independent bit positions. Bit 0 of n
    // answers S=0, D=0; bit 1 answers S=0, D=1; bit 2 answers S=1, D=0; bit 3 answers both set.
    // Nibble 6 has bits 1 and 2 set, true where exactly one input is 1, hence S ^ D. Nothing
    // checks n: a value outside 0 to 15 reaches the last branch and gives all ones.
    if constexpr (n == 0x0) return 0;
    else if constexpr (n == 0x1) return ~(S | D);
    else if constexpr (n == 0x2) return ~S & D;
    else if constexpr (n == 0x3) return ~S;
    else if constexpr (n == 0x4) return S & ~D;
    else if constexpr (n == 0x5) return ~D;
    else if constexpr (n == 0x6) return S ^ D;
    else if constexpr (n == 0x7) return ~(S & D);
    else if constexpr (n == 0x8) return S & D;
    else if constexpr (n == 0x9) return ~(S ^ D);
    else if constexpr (n == 0xa) return D;
    else if constexpr (n == 0xb) return ~S | D;
    else if constexpr (n == 0xc) return S;
    else if constexpr (n == 0xd) return S | ~D;
    else if constexpr (n == 0xe) return S | D;
    else return ~std::uint64_t{0};
}

// Bit 4T + 2S + D of code is the result for those operand values. The order of the tests matters:
// equal and complementary nibbles are taken before the tests for 0 and 15, so 0x00 and 0xff become
// constants that ignore T, while 0xf0 and 0x0f become plain T and ~T.
template <int code>
constexpr std::uint64_t rop3(std::uint64_t D, std::uint64_t S, std::uint64_t T) {
    // Both must be constants, since they choose the branch and serve as template arguments below.
    // The shift yields a nibble only for codes 0 to 255.
    constexpr int lo = code & 15, hi = code >> 4;
    if constexpr (lo == hi) {
        return rop2<lo>(D, S);                       // T plays no part
    } else if constexpr (lo == (hi ^ 15)) {
        // XOR with T keeps f0 where T is 0 and complements it where T is 1, which is f1 here. For
        // 0x5a, lo is 0xa (D) and hi is 5 (~D), so the result is D ^ T.
        return rop2<lo>(D, S) ^ T;                   // T inverts the function
    } else if constexpr (lo == 0) {
        // f0 is all zeros, so T acts as a mask on f1: 0xc0 gives S & T.
        return rop2<hi>(D, S) & T;
    } else if constexpr (hi == 0) {
        // The mirror case, with f1 all zeros: 0x0a gives D & ~T.
        return rop2<lo>(D, S) & ~T;
    } else if constexpr (lo == 15) {
        // f0 is all ones, so every position where T is 0 is forced to 1: 0xcf gives S | ~T.
        return rop2<hi>(D, S) | ~T;
    } else if constexpr (hi == 15) {
        // f1 is all ones, so T itself forces the ones: 0xfa gives D | T.
        return rop2<lo>(D, S) | T;
    } else {
        const std::uint64_t f0 = rop2<lo>(D, S);
        // A bitwise select that needs no ~T. Where T is 0 the mask clears the difference and f0
        // stays; where T is 1, f0 ^ f0 ^ f1 leaves f1. For 0xca, f0 is D and f1 is S, so T picks S
        // over D.
        return f0 ^ ((f0 ^ rop2<hi>(D, S)) & T);
    }
}

// Bit k of the code for every k: does flipping the operand change a result?
constexpr std::array<std::uint8_t, 256> make_usage() {
    std::array<std::uint8_t, 256> t{};
    for (int code = 0; code < 256; ++code) {
        int u = 0;
        // i runs over the eight operand combinations, and XOR with 1, 2 or 4 flips D, S or T
        // alone. In 0xcc bits 2, 3, 6 and 7 are set, so only the i ^ 2 comparison ever differs and
        // the entry is just rop_usage_S. Codes 0 and 255 get no flags.
        for (int i = 0; i < 8; ++i) {
            const int bit = (code >> i) & 1;
            if (bit != ((code >> (i ^ 1)) & 1)) u |= rop_usage_D;
            if (bit != ((code >> (i ^ 2)) & 1)) u |= rop_usage_S;
            if (bit != ((code >> (i ^ 4)) & 1)) u |= rop_usage_T;
        }
        t[static_cast<std::size_t>(code)] = static_cast<std::uint8_t>(u);
    }
    return t;
}

}  // namespace

// The explicit <n> is essential: argument 3 also defines an ordinary function called rop3 with the
// same parameters, and code cannot be deduced from a call, so a bare rop3(D, S, T) could not reach
// the template.
#define KQ_DEFINE_ROP(n) \
    std::uint64_t rop##n(std::uint64_t D, std::uint64_t S, std::uint64_t T) { return rop3<n>(D, S, T); }
// One function for each code from 0 to 255. The table below lists them in the same order, so that
// the entry at index c is the procedure for code c.
KQ_DEFINE_ROP(0) KQ_DEFINE_ROP(1) KQ_DEFINE_ROP(2) KQ_DEFINE_ROP(3)
KQ_DEFINE_ROP(4) KQ_DEFINE_ROP(5) KQ_DEFINE_ROP(6) KQ_DEFINE_ROP(7)
KQ_DEFINE_ROP(8) KQ_DEFINE_ROP(9) KQ_DEFINE_ROP(10) KQ_DEFINE_ROP(11)
KQ_DEFINE_ROP(12) KQ_DEFINE_ROP(13) KQ_DEFINE_ROP(14) KQ_DEFINE_ROP(15)
KQ_DEFINE_ROP(16) KQ_DEFINE_ROP(17) KQ_DEFINE_ROP(18) KQ_DEFINE_ROP(19)
KQ_DEFINE_ROP(20) KQ_DEFINE_ROP(21) KQ_DEFINE_ROP(22) KQ_DEFINE_ROP(23)
KQ_DEFINE_ROP(24) KQ_DEFINE_ROP(25) KQ_DEFINE_ROP(26) KQ_DEFINE_ROP(27)
KQ_DEFINE_ROP(28) KQ_DEFINE_ROP(29) KQ_DEFINE_ROP(30) KQ_DEFINE_ROP(31)
KQ_DEFINE_ROP(32) KQ_DEFINE_ROP(33) KQ_DEFINE_ROP(34) KQ_DEFINE_ROP(35)
KQ_DEFINE_ROP(36) KQ_DEFINE_ROP(37) KQ_DEFINE_ROP(38) KQ_DEFINE_ROP(39)
KQ_DEFINE_ROP(40) KQ_DEFINE_ROP(41) KQ_DEFINE_ROP(42) KQ_DEFINE_ROP(43)
KQ_DEFINE_ROP(44) KQ_DEFINE_ROP(45) KQ_DEFINE_ROP(46) KQ_DEFINE_ROP(47)
KQ_DEFINE_ROP(48) KQ_DEFINE_ROP(49) KQ_DEFINE_ROP(50) KQ_DEFINE_ROP(51)
KQ_DEFINE_ROP(52) KQ_DEFINE_ROP(53) KQ_DEFINE_ROP(54) KQ_DEFINE_ROP(55)
KQ_DEFINE_ROP(56) KQ_DEFINE_ROP(57) KQ_DEFINE_ROP(58) KQ_DEFINE_ROP(59)
KQ_DEFINE_ROP(60) KQ_DEFINE_ROP(61) KQ_DEFINE_ROP(62) KQ_DEFINE_ROP(63)
KQ_DEFINE_ROP(64) KQ_DEFINE_ROP(65) KQ_DEFINE_ROP(66) KQ_DEFINE_ROP(67)
KQ_DEFINE_ROP(68) KQ_DEFINE_ROP(69) KQ_DEFINE_ROP(70) KQ_DEFINE_ROP(71)
KQ_DEFINE_ROP(72) KQ_DEFINE_ROP(73) KQ_DEFINE_ROP(74) KQ_DEFINE_ROP(75)
KQ_DEFINE_ROP(76) KQ_DEFINE_ROP(77) KQ_DEFINE_ROP(78) KQ_DEFINE_ROP(79)
KQ_DEFINE_ROP(80) KQ_DEFINE_ROP(81) KQ_DEFINE_ROP(82) KQ_DEFINE_ROP(83)
KQ_DEFINE_ROP(84) KQ_DEFINE_ROP(85) KQ_DEFINE_ROP(86) KQ_DEFINE_ROP(87)
KQ_DEFINE_ROP(88) KQ_DEFINE_ROP(89) KQ_DEFINE_ROP(90) KQ_DEFINE_ROP(91)
KQ_DEFINE_ROP(92) KQ_DEFINE_ROP(93) KQ_DEFINE_ROP(94) KQ_DEFINE_ROP(95)
KQ_DEFINE_ROP(96) KQ_DEFINE_ROP(97) KQ_DEFINE_ROP(98) KQ_DEFINE_ROP(99)
KQ_DEFINE_ROP(100) KQ_DEFINE_ROP(101) KQ_DEFINE_ROP(102) KQ_DEFINE_ROP(103)
KQ_DEFINE_ROP(104) KQ_DEFINE_ROP(105) KQ_DEFINE_ROP(106) KQ_DEFINE_ROP(107)
KQ_DEFINE_ROP(108) KQ_DEFINE_ROP(109) KQ_DEFINE_ROP(110) KQ_DEFINE_ROP(111)
KQ_DEFINE_ROP(112) KQ_DEFINE_ROP(113) KQ_DEFINE_ROP(114) KQ_DEFINE_ROP(115)
KQ_DEFINE_ROP(116) KQ_DEFINE_ROP(117) KQ_DEFINE_ROP(118) KQ_DEFINE_ROP(119)
KQ_DEFINE_ROP(120) KQ_DEFINE_ROP(121) KQ_DEFINE_ROP(122) KQ_DEFINE_ROP(123)
KQ_DEFINE_ROP(124) KQ_DEFINE_ROP(125) KQ_DEFINE_ROP(126) KQ_DEFINE_ROP(127)
KQ_DEFINE_ROP(128) KQ_DEFINE_ROP(129) KQ_DEFINE_ROP(130) KQ_DEFINE_ROP(131)
KQ_DEFINE_ROP(132) KQ_DEFINE_ROP(133) KQ_DEFINE_ROP(134) KQ_DEFINE_ROP(135)
KQ_DEFINE_ROP(136) KQ_DEFINE_ROP(137) KQ_DEFINE_ROP(138) KQ_DEFINE_ROP(139)
KQ_DEFINE_ROP(140) KQ_DEFINE_ROP(141) KQ_DEFINE_ROP(142) KQ_DEFINE_ROP(143)
KQ_DEFINE_ROP(144) KQ_DEFINE_ROP(145) KQ_DEFINE_ROP(146) KQ_DEFINE_ROP(147)
KQ_DEFINE_ROP(148) KQ_DEFINE_ROP(149) KQ_DEFINE_ROP(150) KQ_DEFINE_ROP(151)
KQ_DEFINE_ROP(152) KQ_DEFINE_ROP(153) KQ_DEFINE_ROP(154) KQ_DEFINE_ROP(155)
KQ_DEFINE_ROP(156) KQ_DEFINE_ROP(157) KQ_DEFINE_ROP(158) KQ_DEFINE_ROP(159)
KQ_DEFINE_ROP(160) KQ_DEFINE_ROP(161) KQ_DEFINE_ROP(162) KQ_DEFINE_ROP(163)
KQ_DEFINE_ROP(164) KQ_DEFINE_ROP(165) KQ_DEFINE_ROP(166) KQ_DEFINE_ROP(167)
KQ_DEFINE_ROP(168) KQ_DEFINE_ROP(169) KQ_DEFINE_ROP(170) KQ_DEFINE_ROP(171)
KQ_DEFINE_ROP(172) KQ_DEFINE_ROP(173) KQ_DEFINE_ROP(174) KQ_DEFINE_ROP(175)
KQ_DEFINE_ROP(176) KQ_DEFINE_ROP(177) KQ_DEFINE_ROP(178) KQ_DEFINE_ROP(179)
KQ_DEFINE_ROP(180) KQ_DEFINE_ROP(181) KQ_DEFINE_ROP(182) KQ_DEFINE_ROP(183)
KQ_DEFINE_ROP(184) KQ_DEFINE_ROP(185) KQ_DEFINE_ROP(186) KQ_DEFINE_ROP(187)
KQ_DEFINE_ROP(188) KQ_DEFINE_ROP(189) KQ_DEFINE_ROP(190) KQ_DEFINE_ROP(191)
KQ_DEFINE_ROP(192) KQ_DEFINE_ROP(193) KQ_DEFINE_ROP(194) KQ_DEFINE_ROP(195)
KQ_DEFINE_ROP(196) KQ_DEFINE_ROP(197) KQ_DEFINE_ROP(198) KQ_DEFINE_ROP(199)
KQ_DEFINE_ROP(200) KQ_DEFINE_ROP(201) KQ_DEFINE_ROP(202) KQ_DEFINE_ROP(203)
KQ_DEFINE_ROP(204) KQ_DEFINE_ROP(205) KQ_DEFINE_ROP(206) KQ_DEFINE_ROP(207)
KQ_DEFINE_ROP(208) KQ_DEFINE_ROP(209) KQ_DEFINE_ROP(210) KQ_DEFINE_ROP(211)
KQ_DEFINE_ROP(212) KQ_DEFINE_ROP(213) KQ_DEFINE_ROP(214) KQ_DEFINE_ROP(215)
KQ_DEFINE_ROP(216) KQ_DEFINE_ROP(217) KQ_DEFINE_ROP(218) KQ_DEFINE_ROP(219)
KQ_DEFINE_ROP(220) KQ_DEFINE_ROP(221) KQ_DEFINE_ROP(222) KQ_DEFINE_ROP(223)
KQ_DEFINE_ROP(224) KQ_DEFINE_ROP(225) KQ_DEFINE_ROP(226) KQ_DEFINE_ROP(227)
KQ_DEFINE_ROP(228) KQ_DEFINE_ROP(229) KQ_DEFINE_ROP(230) KQ_DEFINE_ROP(231)
KQ_DEFINE_ROP(232) KQ_DEFINE_ROP(233) KQ_DEFINE_ROP(234) KQ_DEFINE_ROP(235)
KQ_DEFINE_ROP(236) KQ_DEFINE_ROP(237) KQ_DEFINE_ROP(238) KQ_DEFINE_ROP(239)
KQ_DEFINE_ROP(240) KQ_DEFINE_ROP(241) KQ_DEFINE_ROP(242) KQ_DEFINE_ROP(243)
KQ_DEFINE_ROP(244) KQ_DEFINE_ROP(245) KQ_DEFINE_ROP(246) KQ_DEFINE_ROP(247)
KQ_DEFINE_ROP(248) KQ_DEFINE_ROP(249) KQ_DEFINE_ROP(250) KQ_DEFINE_ROP(251)
KQ_DEFINE_ROP(252) KQ_DEFINE_ROP(253) KQ_DEFINE_ROP(254) KQ_DEFINE_ROP(255)
#undef KQ_DEFINE_ROP

const std::array<rop_proc, 256> rop_proc_table = {
    rop0, rop1, rop2, rop3, rop4, rop5, rop6, rop7,
    rop8, rop9, rop10, rop11, rop12, rop13, rop14, rop15,
    rop16, rop17, rop18, rop19, rop20, rop21, rop22, rop23,
    rop24, rop25, rop26, rop27, rop28, rop29, rop30, rop31,
    rop32, rop33, rop34, rop35, rop36, rop37, rop38, rop39,
    rop40, rop41, rop42, rop43, rop44, rop45, rop46, rop47,
    rop48, rop49, rop50, rop51, rop52, rop53, rop54, rop55,
    rop56, rop57, rop58, rop59, rop60, rop61, rop62, rop63,
    rop64, rop65, rop66, rop67, rop68, rop69, rop70, rop71,
    rop72, rop73, rop74, rop75, rop76, rop77, rop78, rop79,
    rop80, rop81, rop82, rop83, rop84, rop85, rop86, rop87,
    rop88, rop89, rop90, rop91, rop92, rop93, rop94, rop95,
    rop96, rop97, rop98, rop99, rop100, rop101, rop102, rop103,
    rop104, rop105, rop106, rop107, rop108, rop109, rop110, rop111,
    rop112, rop113, rop114, rop115, rop116, rop117, rop118, rop119,
    rop120, rop121, rop122, rop123, rop124, rop125, rop126, rop127,
    rop128, rop129, rop130, rop131, rop132, rop133, rop134, rop135,
    rop136, rop137, rop138, rop139, rop140, rop141, rop142, rop143,
    rop144, rop145, rop146, rop147, rop148, rop149, rop150, rop151,
    rop152, rop153, rop154, rop155, rop156, rop157, rop158, rop159,
    rop160, rop161, rop162, rop163, rop164, rop165, rop166, rop167,
    rop168, rop169, rop170, rop171, rop172, rop173, rop174, rop175,
    rop176, rop177, rop178, rop179, rop180, rop181, rop182, rop183,
    rop184, rop185, rop186, rop187, rop188, rop189, rop190, rop191,
    rop192, rop193, rop194, rop195, rop196, rop197, rop198, rop199,
    rop200, rop201, rop202, rop203, rop204, rop205, rop206, rop207,
    rop208, rop209, rop210, rop211, rop212, rop213, rop214, rop215,
    rop216, rop217, rop218, rop219, rop220, rop221, rop222, rop223,
    rop224, rop225, rop226, rop227, rop228, rop229, rop230, rop231,
    rop232, rop233, rop234, rop235, rop236, rop237, rop238, rop239,
    rop240, rop241, rop242, rop243, rop244, rop245, rop246, rop247,
    rop248, rop249, rop250, rop251, rop252, rop253, rop254, rop255,
};

// Indexed by code, like rop_proc_table.
const std::array<std::uint8_t, 256> rop_usage_table = make_usage();

// Folds the transparency flags into the code itself by replacing truth table bits with those of
// plain D (0xaa) where the destination must survive. The returned code can use other operands than
// the one passed in: 0xcc with S transparent becomes 0x88, which reads D although 0xcc does not.
int kq_transparent_rop(kq_logical_operation lop) {
    // Only the low eight bits are the code, so no flag is carried into the result.
    const int c = static_cast<int>(lop & 0xff);
    // A flag counts only if the code depends on that operand. With S ignored by the code, control
    // falls through to the test for T alone.
    if ((lop & lop_S_transparent) && rop3_uses_S(c)) {
        // Only S=0, T=0 (bits 0 and 1, mask 0x03) keeps the code; the other six bits take D, 0xaa
        // & 0xfc = 0xa8. For 0xfc, S | T, the result is 0xa8, D & (S | T).
        if ((lop & lop_T_transparent) && rop3_uses_T(c)) return (c & 0x03) | 0xa8;
        // Bits 2, 3, 6 and 7, where S is 1, take D: 0xaa & 0xcc = 0x88. Mask 0x33 keeps the bits
        // where S is 0.
        return (c & 0x33) | 0x88;
    }
    // Only bits 4 and 5, T=1 with S=0, take D: 0xaa & 0x30 = 0x20. Where S and T are both 1 the
    // code still applies, unlike the S case, which gives way whatever T is. Thus 0xf0, plain T,
    // becomes 0xe0, T & (S | D).
    if ((lop & lop_T_transparent) && rop3_uses_T(c)) return (c & 0xcf) | 0x20;
    return c;
}

}  // namespace corvane
