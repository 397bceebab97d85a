// Symbol sets: the download format, the two map flavours under one
// identifier, symbol-set control, the map lookup with its fallbacks and the
// coverage test.
#include "pcl/pcl_symset.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "base/testing/test_env.h"
#include "pcl/pcl_font.h"
#include "pcl/pcl_gstate.h"

namespace corvane::testing {
namespace {

// Drives the symbol-set procedures directly, without the parser, and inspects the dictionaries and
// maps they leave behind. Downloads are built byte by byte, and set_id has to precede define or
// control because both act on the current identifier. The fixture gives each test a new state with
// the built-in sets entered and releases the dictionaries afterwards. A separate table checks the
// coverage test, which needs no state.
constexpr std::uint32_t id_8U = 8 * 32 + 'U' - 64;     // 277
constexpr std::uint32_t id_10L = 10 * 32 + 'L' - 64;   // 332
// Several tests add 32 or 64 to this, which raises the number and keeps the letter: 145 is 4Q and
// 177 is 5Q.
constexpr std::uint32_t id_user = 3 * 32 + 'Q' - 64;   // 113, no built-in set

// A symbol-set download: 18-byte header, then 2 bytes per code.
std::vector<std::uint8_t> download(std::uint32_t id, std::uint8_t format, std::uint32_t first, std::uint32_t last,
                                   std::uint16_t base = 0x100)
{
    // The vector starts zeroed, so setting d[1] alone makes the big-endian header size 18.
    std::vector<std::uint8_t> d(18);
    d[1] = 18;
    d[2] = static_cast<std::uint8_t>(id >> 8);
    d[3] = static_cast<std::uint8_t>(id);
    d[4] = format;
    d[5] = 1;
    d[6] = static_cast<std::uint8_t>(first >> 8);
    d[7] = static_cast<std::uint8_t>(first);
    d[8] = static_cast<std::uint8_t>(last >> 8);
    d[9] = static_cast<std::uint8_t>(last);
    // Marks the codes as Unicode-valued in the low bits of the last header byte. The download
    // procedure picks the slot from d[4] and does not read this byte.
    d[17] = format == 3 ? 1 : 0;
    for (std::uint32_t c = first; c <= last && last >= first; ++c) {
        // Each value is base plus the code itself, not plus its index: with base 0x1000 and first
        // code 32, the first stored value is 0x1020.
        const std::uint16_t v = static_cast<std::uint16_t>(base + c);
        d.push_back(static_cast<std::uint8_t>(v >> 8));
        d.push_back(static_cast<std::uint8_t>(v));
    }
    return d;
}

// Arguments are held as sign and magnitude, so -1 becomes the value 1 with the pcv_neg flag set.
pcl_args_t value_arg(int v)
{
    pcl_args_t a{};
    a.value.type = pcv_int | (v < 0 ? std::uint32_t{pcv_neg} : 0u);
    a.value.i = static_cast<std::uint32_t>(v < 0 ? -v : v);
    return a;
}

class pcl_symset_test : public env_fixture {
protected:
    void SetUp() override
    {
        pcs = std::make_unique<pcl_state_t>();
        pcl_init_state(pcs.get(), env.mem());
        // Has to follow pcl_init_state, since the dictionaries are set up with the memory held in
        // the state.
        pcsymbol_do_reset(pcs.get(), pcl_reset_initial);
    }
    void TearDown() override
    {
        // The dictionaries are released while the state and its memory still exist; the base
        // fixture goes last.
        pcsymbol_do_reset(pcs.get(), pcl_reset_permanent);
        pcl_free_gstate_stk(pcs.get());
        pcs.reset();
        env_fixture::TearDown();
    }
    void set_id(std::uint32_t id)
    {
        pcl_args_t a = value_arg(static_cast<int>(id));
        ASSERT_EQ(pcl_symbol_set_id_code(&a, pcs.get()), 0);
    }
    // Takes the bytes by value, so they can be passed as a mutable pointer and stay alive for the
    // call. The argument is the real size, which is what the length check compares with the
    // header.
    int define(std::vector<std::uint8_t> data)
    {
        pcl_args_t a = value_arg(static_cast<int>(data.size()));
        a.data = data.data();
        return pcl_define_symbol_set(&a, pcs.get());
    }
    int control(int v)
    {
        pcl_args_t a = value_arg(v);
        return pcl_symbol_set_control(&a, pcs.get());
    }
    // Looks in the downloaded dictionary only, so null means "not downloaded" even when a built-in
    // set has the id.
    const pcl_symbol_set_entry_t* downloaded(std::uint32_t id)
    {
        const std::uint8_t key[2] = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
        void* v = nullptr;
        if (!pl_dict_lookup(&pcs->soft_symbol_sets, key, 2, &v, false, nullptr))
            return nullptr;
        return static_cast<const pcl_symbol_set_entry_t*>(v);
    }
    // Marks both requests and the current font as resolved, to see decaching.
    void resolve_fonts()
    {
        // The dummy is only a non-null marker: after a decache these pointers are null, which is
        // how the tests notice it.
        for (pcl_font_selection_t& s : pcs->font_selection)
            s.font = &dummy_font;
        pcs->font = &dummy_font;
    }
    // One cleared pointer is enough here; tests that expect all three cleared check them one by
    // one.
    bool any_decached() const
    {
        return !pcs->font || !pcs->font_selection[0].font || !pcs->font_selection[1].font;
    }

    std::unique_ptr<pcl_state_t> pcs;
    pl_font_t dummy_font{};
};

TEST_F(pcl_symset_test, download_is_checked_before_it_is_taken)
{
    using mutate_t = std::function<void(std::vector<std::uint8_t>&)>;
    struct row {
        const char* what;
        mutate_t mutate;
        bool taken;
    };
    // Each row alters a valid 530-byte download. A stated header size of 40 is taken because the
    // field only has to be at least 18. The "header only" row sets the last code to 0, so one code
    // is still announced and 20 bytes would be needed where 18 are given.
    const row rows[] = {
        {"256 codes in exactly 530 bytes", [](auto&) {}, true},
        {"529 bytes", [](auto& d) { d.pop_back(); }, false},
        {"531 bytes", [](auto& d) { d.push_back(0); }, false},
        {"identifier differs from ESC*c#R", [](auto& d) { d[3] ^= 1; }, false},
        {"format 2", [](auto& d) { d[4] = 2; }, false},
        {"type 3", [](auto& d) { d[5] = 3; }, false},
        {"header size 17", [](auto& d) { d[1] = 17; }, false},
        {"last code 256", [](auto& d) { d[8] = 1; d[9] = 0; }, false},
        {"last code below first", [](auto& d) { d[7] = 200; d[9] = 100; }, false},
        {"header size 40 (codes still start at 18)", [](auto& d) { d[1] = 40; }, true},
        {"header only", [](auto& d) { d.resize(18); d[9] = 0; }, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Clears the set left by the row before, so an entry found below can only come from this
        // download.
        ASSERT_EQ(control(0), 0);
        set_id(id_user);
        std::vector<std::uint8_t> d = download(id_user, 1, 0, 255);
        ASSERT_EQ(d.size(), 530u);
        r.mutate(d);
        // A rejected download returns 0 as well, so only the dictionary shows whether it was
        // taken.
        EXPECT_EQ(define(d), 0);
        const pcl_symbol_set_entry_t* e = downloaded(id_user);
        EXPECT_EQ(e != nullptr, r.taken);
        if (e && r.taken) {
            EXPECT_EQ(e->storage, pcl_symset_temporary);
            ASSERT_NE(e->maps[0], nullptr);
            EXPECT_EQ(e->maps[1], nullptr);
            EXPECT_EQ(e->maps[0]->mapping_type, 3);
            EXPECT_EQ(e->maps[0]->codes[0], 0x100);
            // Code 255 with the default base 0x100 gives 0x1FF, which shows that the last of the
            // 256 codes was stored.
            EXPECT_EQ(e->maps[0]->codes[255], 0x1FF);
        }
    }
}

TEST_F(pcl_symset_test, msl_and_unicode_maps_share_an_identifier)
{
    set_id(id_user);
    // Different bases for the two flavours make it visible which map a lookup used.
    ASSERT_EQ(define(download(id_user, 1, 32, 127, 0x1000)), 0);
    ASSERT_EQ(define(download(id_user, 3, 32, 127, 0x2000)), 0);
    const pcl_symbol_set_entry_t* e = downloaded(id_user);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->maps[0], nullptr);
    ASSERT_NE(e->maps[1], nullptr);
    EXPECT_EQ(e->maps[0]->mapping_type, 3);
    EXPECT_EQ(e->maps[1]->mapping_type, 2);
    // 'A' is 65, so in a map starting at 32 it is found at index 33, with the value 0x1041.
    EXPECT_EQ(pl_map_symbol(e->maps[0], 'A', false, true, false), 0x1000u + 'A');
    EXPECT_EQ(pl_map_symbol(e->maps[1], 'A', false, false, false), 0x2000u + 'A');
    EXPECT_EQ(pcl_find_symbol_map(pcs.get(), id_user, false, false), e->maps[0]);
    EXPECT_EQ(pcl_find_symbol_map(pcs.get(), id_user, true, false), e->maps[1]);

    // A second MSL download replaces the first (the old map is freed: the
    // leak check at the end sees it).
    ASSERT_EQ(define(download(id_user, 1, 32, 32, 0x3000)), 0);
    EXPECT_EQ(downloaded(id_user)->maps[0]->codes[0], 0x3000 + 32);
    // Reading e again is valid because replacing a map keeps the entry and changes only the slot
    // concerned.
    EXPECT_EQ(downloaded(id_user)->maps[1], e->maps[1]);
}

TEST_F(pcl_symset_test, lookup_falls_back_from_msl_to_unicode_only)
{
    set_id(id_user);
    ASSERT_EQ(define(download(id_user, 3, 0, 255)), 0);
    // Only slot 1 is filled, so the MSL request below can succeed only through the fallback.
    const pl_symbol_map_t* unicode = downloaded(id_user)->maps[1];
    EXPECT_EQ(pcl_find_symbol_map(pcs.get(), id_user, false, false), unicode) << "MSL request takes a Unicode map";
    EXPECT_EQ(pcl_find_symbol_map(pcs.get(), id_user, true, true), nullptr) << "16-bit fonts take no map";

    const std::uint32_t other = id_user + 32;
    set_id(other);
    ASSERT_EQ(define(download(other, 1, 0, 255)), 0);
    EXPECT_EQ(pcl_find_symbol_map(pcs.get(), other, true, false), nullptr) << "Unicode request takes no MSL map";
    // other + 64 is 209, or 6Q, which this test never downloads.
    EXPECT_EQ(pcl_find_symbol_map(pcs.get(), other + 64, false, false), nullptr) << "unknown set";

    // Built-in sets: 8U is Unicode-valued, 10L MSL-valued.
    EXPECT_EQ(pcl_find_symbol_map(pcs.get(), id_8U, true, false), pl_find_built_in_symbol_map(id_8U));
    EXPECT_EQ(pcl_find_symbol_map(pcs.get(), id_8U, false, false), pl_find_built_in_symbol_map(id_8U));
    EXPECT_EQ(pcl_find_symbol_map(pcs.get(), id_10L, false, false), pl_find_built_in_symbol_map(id_10L));
    // The 10L map sits in slot 0 without the marker a Unicode request accepts, so nothing is
    // returned.
    EXPECT_EQ(pcl_find_symbol_map(pcs.get(), id_10L, true, false), nullptr);

    // A download under a built-in identifier hides the built-in map.
    set_id(id_8U);
    ASSERT_EQ(define(download(id_8U, 3, 0, 255)), 0);
    EXPECT_EQ(pcl_find_symbol_map(pcs.get(), id_8U, true, false), downloaded(id_8U)->maps[1]);
    // The current id is still 8U, so this removes the download and uncovers the built-in map
    // again.
    ASSERT_EQ(control(2), 0);
    EXPECT_EQ(pcl_find_symbol_map(pcs.get(), id_8U, true, false), pl_find_built_in_symbol_map(id_8U));
}

TEST_F(pcl_symset_test, every_built_in_map_is_entered_once)
{
    int seen = 0;
    for (int i = 0; i < pl_built_in_symbol_map_count; ++i) {
        const pl_symbol_map_t* m = &pl_built_in_symbol_maps[i];
        // The same test the initial reset uses to pick a slot, so each map is requested in the
        // flavour it was entered under.
        const bool unicode = (m->character_requirements[7] & 7) == 1;
        EXPECT_EQ(pcl_find_symbol_map(pcs.get(), pl_symbol_map_id(m), unicode, false), m) << i;
        ++seen;
    }
    // The dictionary counts entries, not maps: equal numbers mean that no two built-in maps share
    // an id.
    EXPECT_EQ(pl_dict_length(&pcs->built_in_symbol_sets, false), seen);
    EXPECT_EQ(pl_dict_length(&pcs->soft_symbol_sets, false), 0);
}

TEST_F(pcl_symset_test, control_removes_by_storage_and_decaches)
{
    const std::uint32_t a = id_user, b = id_user + 32, c = id_user + 64;
    // Starts from an empty dictionary each time, since the cases below remove different sets. It
    // leaves a and c temporary, b permanent and c as the current id, which the removal by id
    // depends on.
    auto load_three = [&] {
        ASSERT_EQ(control(0), 0);
        for (std::uint32_t id : {a, b, c}) {
            set_id(id);
            ASSERT_EQ(define(download(id, 3, 0, 9)), 0);
        }
        // Control 5 acts on the current id, so b has to be selected again after the loop ended on
        // c.
        set_id(b);
        ASSERT_EQ(control(5), 0);   // b permanent
        ASSERT_NE(downloaded(b), nullptr);
        EXPECT_EQ(downloaded(b)->storage, pcl_symset_permanent);
        set_id(c);
    };

    load_three();
    resolve_fonts();
    ASSERT_EQ(control(1), 0);   // temporary ones go
    EXPECT_EQ(downloaded(a), nullptr);
    EXPECT_NE(downloaded(b), nullptr);
    EXPECT_EQ(downloaded(c), nullptr);
    // Removing temporary sets drops the current font and both requests, as any of them could hold
    // a freed map.
    EXPECT_TRUE(!pcs->font && !pcs->font_selection[0].font && !pcs->font_selection[1].font);

    load_three();
    resolve_fonts();
    ASSERT_EQ(control(2), 0);   // the current id (c) goes
    EXPECT_NE(downloaded(a), nullptr);
    EXPECT_NE(downloaded(b), nullptr);
    EXPECT_EQ(downloaded(c), nullptr);
    EXPECT_TRUE(any_decached());

    load_three();
    // load_three left c current; without this the change back to temporary would go to c.
    set_id(b);
    ASSERT_EQ(control(4), 0);   // b temporary again
    EXPECT_EQ(downloaded(b)->storage, pcl_symset_temporary);
    // These values remove nothing, so the resolved fonts must stay as they are and all three sets
    // must remain.
    for (int v : {3, 6, -1, 32768}) {
        resolve_fonts();
        ASSERT_EQ(control(v), 0);
        EXPECT_FALSE(any_decached()) << v;
        EXPECT_EQ(pl_dict_length(&pcs->soft_symbol_sets, false), 3) << v;
    }

    resolve_fonts();
    ASSERT_EQ(control(0), 0);
    EXPECT_EQ(pl_dict_length(&pcs->soft_symbol_sets, false), 0);
    EXPECT_TRUE(!pcs->font && !pcs->font_selection[0].font && !pcs->font_selection[1].font);
    EXPECT_GT(pl_dict_length(&pcs->built_in_symbol_sets, false), 0) << "built-in sets stay";
}

TEST_F(pcl_symset_test, printer_reset_keeps_permanent_sets_and_clears_the_id)
{
    for (std::uint32_t id : {id_user, id_user + 32}) {
        set_id(id);
        ASSERT_EQ(define(download(id, 1, 0, 9)), 0);
    }
    // The loop ended on id_user + 32, so only that set becomes permanent and id_user stays
    // temporary.
    ASSERT_EQ(control(5), 0);
    pcsymbol_do_reset(pcs.get(), pcl_reset_printer);
    EXPECT_EQ(pcs->symbol_set_id, 0u);
    EXPECT_EQ(downloaded(id_user), nullptr);
    EXPECT_NE(downloaded(id_user + 32), nullptr);
}

TEST_F(pcl_symset_test, sets_downloaded_in_a_macro_survive_its_restore)
{
    // Copied before the download, as a macro call saves the state, so the copy's dictionary does
    // not have the new set.
    auto saved = std::make_unique<pcl_state_t>(*pcs);
    set_id(id_user);
    ASSERT_EQ(define(download(id_user, 1, 0, 9)), 0);
    ASSERT_EQ(pcsymbol_do_copy(saved.get(), pcs.get(), pcl_copy_after_call), 0);
    *pcs = *saved;
    // Without the copy procedure, the restore would have put back the dictionary from before the
    // download and the set would be missing.
    EXPECT_NE(downloaded(id_user), nullptr);
}

TEST(pcl_symbol_support, requirement_bits_against_complement_bits)
{
    struct row {
        const char* what;
        std::uint8_t req[8];
        std::uint8_t comp[8];
        bool supported;
    };
    // Short initialisers leave the remaining bytes 0. For the resident font, Latin 1 fails at byte
    // 3, where 0x01 & 0xFF is not 0. Collection 32 passes because byte 4 gives 0x80 & 0x00 = 0 and
    // byte 7 gives 0x01 & 0xFE = 0.
    const row rows[] = {
        {"complement all 0 supports anything", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {}, true},
        {"no requirements are always met", {}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true},
        {"a collection the font lacks (byte 0)", {0x80}, {0x80}, false},
        {"a collection the font lacks (byte 6)", {0, 0, 0, 0, 0, 0, 0x01}, {0, 0, 0, 0, 0, 0, 0x01}, false},
        {"a collection the font lacks (byte 7, bit 3)", {0, 0, 0, 0, 0, 0, 0, 0x08}, {0, 0, 0, 0, 0, 0, 0, 0x08}, false},
        {"disjoint bits", {0x0F, 0, 0, 0, 0, 0, 0, 0x10}, {0xF0, 0, 0, 0, 0, 0, 0, 0xE0}, true},
        {"low three bits of byte 7 are not compared", {0, 0, 0, 0, 0, 0, 0, 0x07}, {0, 0, 0, 0, 0, 0, 0, 0x07}, true},
        // A resident font's complement against a set that needs Latin 1 only.
        {"resident font, Latin 1", {0, 0, 0, 0x01, 0, 0, 0, 0x01}, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x3F, 0xFF, 0xFE}, false},
        {"resident font, collection 32", {0, 0, 0, 0, 0x80, 0, 0, 0x01}, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x3F, 0xFF, 0xFE}, true},
    };
    for (const row& r : rows)
        EXPECT_EQ(pcl_check_symbol_support(r.req, r.comp), r.supported) << r.what;
}

}  // namespace
}  // namespace corvane::testing
