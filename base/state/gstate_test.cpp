// Graphics state: defaults, gsave/grestore with sharing and counting,
// client data, free-standing copies and the small operators.
#include "base/state/gstate.h"
#include "base/stream/iodev.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "base/clip/clip_ops.h"
#include "base/clip/clip_path.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/path/path.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// Runs the graphics state operators on a real state and checks both the values they leave and who
// owns the records behind them. The fixture allocates one state per test, and gsave, grestore and
// the copy operators then act on it. The tests compare pointers to see which records are shared or
// kept, and reference counts, heap use and a client log to see that each reference taken is given
// back. A test that frees the chain itself sets pgs_ to null, so that TearDown does not free it
// again. Coordinates are fixed point with 256 units to the pixel.
class GStateTest : public testing::env_fixture {
protected:
    // The io devices must be up before the state is allocated, because allocation loads the
    // default profiles through them.
    void SetUp() override {
        // The default colour profiles are read from %rom%.
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        pgs_ = kq_state_alloc(env.mem());
        ASSERT_NE(pgs_, nullptr);
    }
    // Undoes SetUp in reverse: the chain goes first, while the io devices and the memory it was
    // allocated from still exist, and the base fixture goes last.
    void TearDown() override {
        kq_state_free_chain(pgs_);
        kq_iodev_finit(env.mem());
        testing::env_fixture::TearDown();
    }
    // Follows the next links from the first subpath, so a starting point counts as a segment too:
    // one point and one line give 2. An empty path gives 0.
    int segment_count(const path* p) {
        int n = 0;
        for (const segment* s = kx_path_first_subpath(p); s; s = s->next) ++n;
        return n;
    }
    kq_state* pgs_ = nullptr;
};

TEST_F(GStateTest, NewStateHasTheDefaults) {
    ASSERT_NE(pgs_->device, nullptr);
    EXPECT_STREQ(pgs_->device->name, "null");
    EXPECT_EQ(pgs_->device->rc.ref_count, 1);
    // 76 is what kq_setfilladjust stores for 0.3: 0.3 * 256 = 76.8, cut to 76. It differs from the
    // half pixel, 128, in the imager template, so a finished state does not keep every template
    // value.
    EXPECT_EQ(pgs_->fill_adjust.x, 76);
    EXPECT_EQ(pgs_->fill_adjust.y, 76);
    EXPECT_EQ(pgs_->flatness, 1.0f);
    EXPECT_EQ(pgs_->stroke_adjust, 1);
    ASSERT_NE(pgs_->transfer.gray.map, nullptr);
    EXPECT_EQ(pgs_->transfer.gray.map->proc, kq_identity_transfer);
    // The effective entry is the gray map itself and not a copy. It carries no reference of its
    // own.
    EXPECT_EQ(pgs_->effective_transfer[0], pgs_->transfer.gray.map);
    EXPECT_EQ(pgs_->alpha, 65535);
    EXPECT_EQ(pgs_->limit_clamp, 0);
    EXPECT_EQ(pgs_->level, 0);
    EXPECT_EQ(pgs_->saved, nullptr);
    EXPECT_EQ(pgs_->log_op, 252u);
    // Half the line width is stored, so 0.5 here means a default width of 1.
    EXPECT_EQ(pgs_->line_params.half_width, 0.5f);
    EXPECT_EQ(pgs_->line_params.miter_limit, 10.0f);
    EXPECT_EQ(pgs_->line_params.curve_join, -1);
    ASSERT_NE(pgs_->halftone, nullptr);
    EXPECT_EQ(pgs_->halftone->type, kq_ht_type_none);
    // Both colour sets are DeviceGray; the device colour waits for the device.
    for (const kq_state_color& set : pgs_->color) {
        ASSERT_NE(set.color_space, nullptr);
        // DeviceGray, installed: ICC-typed with its fixed id.
        EXPECT_EQ(kq_color_space_get_index(set.color_space), kq_color_space_index_ICC);
        EXPECT_EQ(set.color_space->id, 1u);
    }
    // The two sets differ here: set 0 has no device colour yet, while set 1 already holds a pure
    // one. The swap test depends on this to tell them apart.
    EXPECT_FALSE(color_is_set(pgs_->color[0].device_color));
    EXPECT_TRUE(color_is_pure(pgs_->color[1].device_color));
    // The clip is the null device's page, the effective clip the clip itself.
    EXPECT_EQ(pgs_->clip_path->rule, -1);
    EXPECT_EQ(pgs_->effective_clip_path, pgs_->clip_path);
    EXPECT_EQ(pgs_->effective_clip_shared, 1);
    ASSERT_NE(pgs_->view_clip, nullptr);
    EXPECT_EQ(pgs_->view_clip->rule, 0);
    EXPECT_TRUE(kx_path_is_null(pgs_->path));
}

TEST_F(GStateTest, GrestoreBringsBackThePathSharedUntilWritten) {
    ASSERT_EQ(kx_path_add_point(pgs_->path, 0, 0), 0);
    ASSERT_EQ(kx_path_add_line(pgs_->path, 256, 0), 0);
    // Keeps the address of the path record, to show below which level owns it after the save.
    path* before = pgs_->path;
    ASSERT_EQ(kq_gsave(pgs_), 0);
    EXPECT_EQ(pgs_->level, 1);
    // The levels share the segments until one writes.
    EXPECT_EQ(pgs_->path->segment_list, pgs_->saved->path->segment_list);
    // The state at pgs_ stays current over a gsave. The old path record moves to the saved level,
    // and the current level gets a new record that points at the same segment list.
    EXPECT_NE(pgs_->path, before);
    EXPECT_EQ(pgs_->saved->path, before);
    // The first write gives the current level its own segments. It ends with the 2 inherited ones
    // plus 2 new ones, while the saved level still counts 2.
    ASSERT_EQ(kx_path_add_line(pgs_->path, 256, 256), 0);
    ASSERT_EQ(kx_path_add_line(pgs_->path, 0, 256), 0);
    EXPECT_EQ(segment_count(pgs_->path), 4);
    EXPECT_EQ(segment_count(pgs_->saved->path), 2);
    ASSERT_EQ(kq_grestore(pgs_), 0);
    EXPECT_EQ(segment_count(pgs_->path), 2);
    // The current point must come back along with the segments: it is the end of the line drawn
    // before the gsave, not (0, 256) from the inner level.
    kq_fixed_point cp;
    ASSERT_EQ(kx_path_current_point(pgs_->path, &cp), 0);
    EXPECT_EQ(cp.x, 256);
    EXPECT_EQ(cp.y, 0);
}

TEST_F(GStateTest, GrestoreAtTheBottomSavesAgain) {
    // With nothing saved, kq_grestore_only returns 1 and leaves the state alone. kq_grestore
    // instead makes a new saved level, so after it there is one to return to.
    EXPECT_EQ(kq_grestore_only(pgs_), 1);
    ASSERT_EQ(kq_grestore(pgs_), 0);
    EXPECT_EQ(pgs_->level, 1);
    ASSERT_NE(pgs_->saved, nullptr);
    // Popping the only saved level leaves none: save again.
    ASSERT_EQ(kq_grestore(pgs_), 0);
    EXPECT_EQ(pgs_->level, 1);
    EXPECT_NE(pgs_->saved, nullptr);

    // Two saves on top of level 1 give level 3. kq_grestoreall drops them all and saves once more,
    // which leaves level 1 with a single saved state below it.
    ASSERT_EQ(kq_gsave(pgs_), 0);
    ASSERT_EQ(kq_gsave(pgs_), 0);
    EXPECT_EQ(pgs_->level, 3);
    ASSERT_EQ(kq_grestoreall(pgs_), 0);
    EXPECT_EQ(pgs_->level, 1);
    EXPECT_EQ(pgs_->saved->saved, nullptr);
}

// Client data that records what happened to it.
struct client_log {
    int allocs = 0, frees = 0;
    std::vector<int> reasons;
};
// The client procedures receive no context argument, so they find the log here. It must be set
// before the first client_alloc and stay set until the chain is freed, because client_free writes
// to it too.
client_log* g_log = nullptr;
struct client_obj {
    int value;
};
// Returns raw bytes: value is not set until the caller writes it or client_copy_for fills it.
void* client_alloc(kq_memory_t* mem) {
    ++g_log->allocs;
    return kq_alloc_bytes(mem, sizeof(client_obj), "test client");
}
// The reason tells which operator asked for the copy, and the order of the recorded reasons shows
// the steps inside an operator. The plain byte copy is enough because client_obj holds just an
// int.
int client_copy_for(void* to, const void* from, kq_state_copy_reason reason) {
    g_log->reasons.push_back(reason);
    std::memcpy(to, from, sizeof(client_obj));
    return 0;
}
void client_free(void* obj, kq_memory_t* mem) {
    ++g_log->frees;
    kq_free_object(mem, obj, "test client");
}

TEST_F(GStateTest, ClientObjectKeepsItsIdentityAcrossLevels) {
    client_log log;
    g_log = &log;
    const kq_state_client_procs procs{client_alloc, nullptr, client_free, client_copy_for};
    // Made through client_alloc so that the log counts it. The state takes it over with
    // kq_state_set_client, and the test does not free it.
    auto* own = static_cast<client_obj*>(client_alloc(env.mem()));
    own->value = 1;
    kq_state_set_client(pgs_, own, &procs, 0);

    ASSERT_EQ(kq_gsave(pgs_), 0);
    EXPECT_EQ(kq_state_client_data(pgs_), own);
    auto* saved_obj = static_cast<client_obj*>(pgs_->saved->client_data);
    // The object given to the state stays with the current level, and the saved level gets the
    // duplicate. Pointers held by the client therefore stay good across a gsave.
    ASSERT_NE(saved_obj, own);
    EXPECT_EQ(saved_obj->value, 1);
    own->value = 2;   // changed on the inner level
    ASSERT_EQ(kq_grestore(pgs_), 0);
    // Back at level 1 of the re-saved bottom: the same object, the saved contents.
    EXPECT_EQ(kq_state_client_data(pgs_), own);
    EXPECT_EQ(own->value, 1);
    // One grestore gives two entries: the saved contents are copied back, and then the bottom is
    // saved again, which copies once more for a gsave.
    EXPECT_EQ(log.reasons, (std::vector<int>{copy_for_gsave, copy_for_grestore, copy_for_gsave}));
    kq_state_free_chain(pgs_);
    pgs_ = nullptr;
    EXPECT_EQ(log.allocs, log.frees);
    g_log = nullptr;
}

TEST_F(GStateTest, ReferenceCountsBalanceOverManyCycles) {
    kx_device* dev = pgs_->device;
    kq_color_space* cs = pgs_->color[0].color_space;
    kx_transfer_map* tm = pgs_->transfer.gray.map;
    const float dash[] = {2, 1};
    ASSERT_EQ(kq_setdash(pgs_, dash, 2, 0.5), 0);
    ASSERT_EQ(kx_path_add_point(pgs_->path, 0, 0), 0);
    // Baselines are taken with no saved level. Each later gsave adds one reference to the device,
    // and popping everything must bring back exactly these numbers.
    const auto dev_rc = dev->rc.ref_count, cs_rc = cs->rc.ref_count, tm_rc = tm->rc.ref_count;
    const auto list_rc = pgs_->clip_path->rect_list->rc.ref_count;
    // This outer level keeps the loop off the bottom. Each round goes 1, 2, 3, 2, 1, so its last
    // grestore has a level to pop and does not save again.
    ASSERT_EQ(kq_gsave(pgs_), 0);
    std::int64_t heap_after_warmup = 0;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(kq_gsave(pgs_), 0);
        // Two above the baseline: one for the outer gsave and one for the gsave just made.
        EXPECT_EQ(dev->rc.ref_count, dev_rc + 2);
        ASSERT_EQ(kq_gsave(pgs_), 0);
        ASSERT_EQ(kx_path_add_line(pgs_->path, 256, i), 0);
        ASSERT_EQ(kq_setlinewidth(pgs_, i), 0);
        ASSERT_EQ(kq_grestore(pgs_), 0);
        ASSERT_EQ(kq_grestore(pgs_), 0);
        ASSERT_EQ(pgs_->level, 1);
        // The first rounds may still grow the heap, so the reference value is read after the
        // eleventh round. The remaining 989 must add nothing to it.
        if (i == 10) heap_after_warmup = env.heap_used();
    }
    // Nothing accumulates from cycle to cycle.
    EXPECT_EQ(env.heap_used(), heap_after_warmup);
    // Pops the outer level without saving again, which a plain kq_grestore would do. The counts
    // can then be compared with the baselines.
    ASSERT_EQ(kq_grestore_only(pgs_), 0);
    EXPECT_EQ(pgs_->saved, nullptr);
    EXPECT_EQ(pgs_->device, dev);
    EXPECT_EQ(dev->rc.ref_count, dev_rc);
    EXPECT_EQ(cs->rc.ref_count, cs_rc);
    EXPECT_EQ(tm->rc.ref_count, tm_rc);
    EXPECT_EQ(pgs_->clip_path->rect_list->rc.ref_count, list_rc);
    // The dash pattern is the level's own copy and survived intact.
    ASSERT_EQ(pgs_->line_params.dash_params.pattern_size, 2u);
    EXPECT_EQ(pgs_->line_params.dash_params.pattern[0], 2.0f);
    EXPECT_EQ(pgs_->line_params.half_width, 0.5f);
}

TEST_F(GStateTest, FreeStandingCopyLeavesTheChainAndTheViewClip) {
    ASSERT_EQ(kq_gsave(pgs_), 0);
    ASSERT_EQ(kq_clipsave(pgs_), 0);
    kq_state* copy = kq_gstate(pgs_);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->saved, nullptr);
    EXPECT_EQ(copy->view_clip, nullptr);
    EXPECT_NE(pgs_->view_clip, nullptr);
    EXPECT_NE(copy->path, pgs_->path);
    // The clip stack is shared by reference, unlike the view clip, which the copy does not get at
    // all. Freeing the copy must take back just that one reference.
    EXPECT_EQ(copy->clip_stack, pgs_->clip_stack);
    EXPECT_EQ(pgs_->clip_stack->rc.ref_count, 2);
    EXPECT_EQ(copy->device, pgs_->device);
    EXPECT_EQ(pgs_->device->rc.ref_count, 3);   // bottom, current, copy
    kq_state_free(copy);
    EXPECT_EQ(pgs_->clip_stack->rc.ref_count, 1);
    EXPECT_EQ(pgs_->device->rc.ref_count, 2);
}

TEST_F(GStateTest, SetCopyAndCurrentGstateAssignContentsAndKeepRecords) {
    client_log log;
    g_log = &log;
    const kq_state_client_procs procs{client_alloc, nullptr, client_free, client_copy_for};
    auto* own = static_cast<client_obj*>(client_alloc(env.mem()));
    own->value = 7;
    kq_state_set_client(pgs_, own, &procs, 0);
    ASSERT_EQ(kq_gsave(pgs_), 0);
    const float dash[] = {3, 1, 2};
    ASSERT_EQ(kq_setdash(pgs_, dash, 3, 1), 0);
    ASSERT_EQ(kq_setlinewidth(pgs_, 5), 0);
    ASSERT_EQ(kx_path_add_point(pgs_->path, 256, 512), 0);
    ASSERT_EQ(kx_path_add_line(pgs_->path, 1024, 512), 0);
    // From here the two states differ in width, path length and client value, so the checks below
    // can tell whose contents arrived. The copy has its own client object, as writing 8 to it
    // leaves 7 in own.
    kq_state* other = kq_gstate(pgs_);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(kq_setlinewidth(other, 9), 0);
    ASSERT_EQ(kx_path_add_line(other->path, 2048, 4096), 0);
    static_cast<client_obj*>(other->client_data)->value = 8;

    kx_device* dev = pgs_->device;
    const auto dev_rc = dev->rc.ref_count;
    // These are the records the target must keep. Assignment changes what is in them and never
    // swaps the pointers, so whoever holds one still sees the current state.
    path* const own_path = pgs_->path;
    clip_path* const own_clip = pgs_->clip_path;
    float* const own_dash = pgs_->line_params.dash_params.pattern;
    kq_state* const saved = pgs_->saved;
    const int level = pgs_->level;
    ASSERT_EQ(kq_setgstate(pgs_, other), 0);
    // Width 9 is stored as its half, 4.5.
    EXPECT_EQ(pgs_->line_params.half_width, 4.5f);
    EXPECT_EQ(segment_count(pgs_->path), 3);            // the other's segments
    EXPECT_EQ(pgs_->path, own_path);                     // in its own record
    EXPECT_EQ(pgs_->clip_path, own_clip);
    EXPECT_EQ(pgs_->line_params.dash_params.pattern, own_dash);
    EXPECT_NE(pgs_->line_params.dash_params.pattern, other->line_params.dash_params.pattern);
    EXPECT_EQ(pgs_->saved, saved);
    EXPECT_EQ(pgs_->level, level);
    EXPECT_EQ(kq_state_client_data(pgs_), own);
    EXPECT_EQ(own->value, 8);
    EXPECT_EQ(dev->rc.ref_count, dev_rc);                // one reference moved for one
    EXPECT_EQ(log.reasons.back(), copy_for_setgstate);

    // Copy back the other way, and the current state into a copy.
    ASSERT_EQ(kx_path_add_line(pgs_->path, 0, 0), 0);
    // The target is the first argument in all three operators. The path has 4 segments now: the 3
    // assigned before and the line just added.
    ASSERT_EQ(kq_copygstate(other, pgs_), 0);
    EXPECT_EQ(segment_count(other->path), 4);
    EXPECT_EQ(log.reasons.back(), copy_for_copygstate);
    // Gives the current state a clip stack, so that kq_currentgstate has one to share with the
    // copy.
    ASSERT_EQ(kq_clipsave(pgs_), 0);
    ASSERT_EQ(kq_currentgstate(other, pgs_), 0);
    EXPECT_EQ(other->view_clip, nullptr);
    EXPECT_EQ(other->clip_stack, pgs_->clip_stack);
    EXPECT_EQ(pgs_->clip_stack->rc.ref_count, 2);
    EXPECT_EQ(log.reasons.back(), copy_for_currentgstate);
    // The path written in one state leaves the other alone.
    ASSERT_EQ(kx_path_add_line(other->path, 77, 77), 0);
    EXPECT_EQ(segment_count(pgs_->path), 4);
    kq_state_free(other);
    EXPECT_EQ(pgs_->clip_stack->rc.ref_count, 1);
    EXPECT_EQ(dev->rc.ref_count, dev_rc - 1);
    kq_state_free_chain(pgs_);
    pgs_ = nullptr;
    EXPECT_EQ(log.allocs, log.frees);
    g_log = nullptr;
}

TEST_F(GStateTest, SaveLevelPairDetachesAndRelinksTheSavedLevel) {
    ASSERT_EQ(kq_gsave(pgs_), 0);
    ASSERT_EQ(kx_path_add_point(pgs_->path, 256, 256), 0);
    ASSERT_EQ(kx_path_add_line(pgs_->path, 256, 768), 0);
    const int level = pgs_->level;
    kq_state* old_chain = pgs_->saved;
    pgs_->saved = nullptr;   // a chain of one, as a save would see it
    // The saved level comes back as the return value and is not linked under pgs_, whose saved
    // pointer stays null.
    kq_state* detached = kq_gsave_for_save(pgs_);
    ASSERT_NE(detached, nullptr);
    EXPECT_EQ(pgs_->saved, nullptr);
    EXPECT_NE(pgs_->view_clip, detached->view_clip);     // a copy of its own
    ASSERT_EQ(kq_gsave(pgs_), 0);
    ASSERT_EQ(kx_path_add_line(pgs_->path, 512, 512), 0);
    // Drops the level saved in between, restores from the detached one and saves again. The line
    // to (512, 512) is lost, which leaves 2 segments, and the level ends one above where it
    // started.
    ASSERT_EQ(kq_grestoreall_for_restore(pgs_, detached), 0);
    EXPECT_EQ(segment_count(pgs_->path), 2);             // the detached level's path
    EXPECT_NE(pgs_->saved, nullptr);                     // saved again at the bottom
    EXPECT_EQ(pgs_->level, level + 1);
    // The levels share their view clip with the chain cut off above: put the
    // chain back under the bottom level so that the clip is freed once.
    kq_state* bottom = pgs_;
    while (bottom->saved) bottom = bottom->saved;
    bottom->saved = old_chain;
    kq_state_free_chain(pgs_);
    pgs_ = nullptr;
}

TEST_F(GStateTest, CompatibilityFlagLivesInTheLibraryContext) {
    EXPECT_EQ(kq_currentcpsimode(env.mem()), 0);
    // Any nonzero value turns the flag on and it reads back as 1. It is reached through the memory
    // handle, so no graphics state is involved.
    kq_setcpsimode(env.mem(), 5);
    EXPECT_EQ(kq_currentcpsimode(env.mem()), 1);
    kq_setcpsimode(env.mem(), 0);
    EXPECT_EQ(kq_currentcpsimode(env.mem()), 0);
}

TEST_F(GStateTest, ClipSaveAndRestore) {
    // In pixels this is the square from (1, 1) to (2, 2).
    kq_fixed_rect small{{256, 256}, {512, 512}};
    // The id stands for the clip's contents: it changes when the clip is narrowed and returns with
    // the saved clip.
    const std::uint64_t id = pgs_->clip_path->id;
    ASSERT_EQ(kq_clipsave(pgs_), 0);
    ASSERT_EQ(kx_clip_to_rectangle(pgs_, &small), 0);
    EXPECT_NE(pgs_->clip_path->id, id);
    ASSERT_EQ(kq_cliprestore(pgs_), 0);
    EXPECT_EQ(pgs_->clip_path->id, id);
    EXPECT_EQ(pgs_->clip_stack, nullptr);
    // Nothing saved at the bottom level: an error, and nothing changes.
    EXPECT_EQ(kq_cliprestore(pgs_), kq_error_rangecheck);
    EXPECT_EQ(pgs_->clip_path->id, id);
}

TEST_F(GStateTest, SettersStoreAndCheckTheirRanges) {
    // Each row holds the input, the stored fixed values and the values read back. Input is limited
    // to 0 through 0.5 and cut to 1/256: 0.7 becomes 128, -1 becomes 0, and 0.3 becomes 76, which
    // reads back as 76 / 256 = 0.296875. Those fractions are exact in binary, so plain equality
    // works.
    struct {
        double x, y;
        fixed fx, fy;
        double cx, cy;
    } adjust[] = {
        {0.3, 0.7, 76, 128, 0.296875, 0.5},
        {-1, 0, 0, 0, 0, 0},
        {0.5, 0.25, 128, 64, 0.5, 0.25},
    };
    for (const auto& a : adjust) {
        ASSERT_EQ(kq_setfilladjust(pgs_, a.x, a.y), 0);
        EXPECT_EQ(pgs_->fill_adjust.x, a.fx);
        EXPECT_EQ(pgs_->fill_adjust.y, a.fy);
        kq_point c;
        ASSERT_EQ(kq_currentfilladjust(pgs_, &c), 0);
        EXPECT_EQ(c.x, a.cx);
        EXPECT_EQ(c.y, a.cy);
    }

    // Alpha is clamped to 0 through 1 and scaled by 65535 without rounding: 0.5 gives 32767.5,
    // stored as 32767.
    ASSERT_EQ(kq_setalpha(pgs_, 1.5), 0);
    EXPECT_EQ(pgs_->alpha, 65535);
    ASSERT_EQ(kq_setalpha(pgs_, -1), 0);
    EXPECT_EQ(pgs_->alpha, 0);
    ASSERT_EQ(kq_setalpha(pgs_, 0.5), 0);
    EXPECT_EQ(pgs_->alpha, 32767);
    EXPECT_FLOAT_EQ(kq_currentalpha(pgs_), 32767.0f / 65535.0f);

    // Unlike alpha, these setters refuse a value out of range, and the last good one stays in
    // force.
    ASSERT_EQ(kq_setoverprintmode(pgs_, 1), 0);
    EXPECT_EQ(kq_setoverprintmode(pgs_, 2), kq_error_rangecheck);
    EXPECT_EQ(kq_setoverprintmode(pgs_, -1), kq_error_rangecheck);
    EXPECT_EQ(kq_currentoverprintmode(pgs_), 1);
    EXPECT_EQ(kq_setrenderingintent(pgs_, 3), 0);
    EXPECT_EQ(kq_setrenderingintent(pgs_, 4), kq_error_rangecheck);
    EXPECT_EQ(kq_currentrenderingintent(pgs_), 3);
}

TEST_F(GStateTest, SwapColorsExchangesTheSetsAndTheirOverprint) {
    // Plain copies for comparison; the test does not release them.
    kq_state_color c0 = pgs_->color[0], c1 = pgs_->color[1];
    ASSERT_EQ(kq_setoverprint(pgs_, 1), 0);
    // Overprint travels with its colour set: the 1 given to set 0 moves to overprint_alt, and the
    // second swap brings it back.
    kq_swapcolors_quick(pgs_);
    EXPECT_EQ(pgs_->color[0].device_color, c1.device_color);
    EXPECT_EQ(pgs_->color[1].client_color, c0.client_color);
    EXPECT_EQ(pgs_->overprint, 0);
    EXPECT_EQ(pgs_->overprint_alt, 1);
    ASSERT_EQ(kq_swapcolors(pgs_), 0);
    EXPECT_EQ(pgs_->overprint, 1);
    EXPECT_EQ(pgs_->color[0].color_space, c0.color_space);
}

}  // namespace
}  // namespace corvane
