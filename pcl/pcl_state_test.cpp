// The module table, resets, copies, single parameter puts and the PCL gsave
// stack.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/device/device.h"
#include "base/memory/heap.h"
#include "base/state/gstate.h"
#include "pcl/pcl_gstate.h"
#include "pcl/pcl_modules.h"
#include "pcl/testing/pcl_fixture.h"

namespace corvane::testing {
namespace {

// An instance built from the program's own module table on the gray device.
class pcl_state_test : public pcl_rec_instance_fixture {
protected:
    void SetUp() override
    {
        // A failure in the base set-up returns here, before the instance pointer is used.
        ASSERT_NO_FATAL_FAILURE(pcl_rec_instance_fixture::SetUp());
        pst = &static_cast<pcl_interp_instance_t*>(inst)->pst;
    }
    std::int64_t heap_used() const { return env.heap_used(); }

    pcl_parser_state_t* pst = nullptr;
};

TEST_F(pcl_state_test, EveryModuleRegistersItsCells)
{
    // A zero byte marks an empty cell in all three tables, so counting the nonzero bytes counts
    // the registered commands.
    const pcl_command_index_t* index = pst->definitions;
    int cells = 0;
    for (std::uint8_t c : index->control)
        cells += c != 0;
    for (std::uint8_t c : index->escape)
        cells += c != 0;
    for (const auto& cls : index->classes)
        for (const auto& group : cls)
            for (std::uint8_t c : group)
                cells += c != 0;
    // The command table's 198 distinct cells (ESC%#A is registered twice),
    // and ESC(#X and ESC)#X.
    EXPECT_EQ(cells, 200);
    // Cells and definitions are counted apart, since several cells can share one definition, as
    // the symbol-set rows below do.
    EXPECT_LE(index->count, pcl_max_definitions);
    EXPECT_EQ(env.err(), "");

    const pcl_command_definition_t* d = pcl_get_command_definition(pst, '%', 0, 'A');
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->proc, pcl_enter_pcl_mode);
    // ESC%#A is registered twice, and this pins down which of the two handlers is in force.
    EXPECT_NE(d->proc, rtl_enter_pcl_mode);
    EXPECT_EQ(d->actions, 0x8F);
    // The symbol-set rows: every final but X; X selects by font id.
    const pcl_command_definition_t* q = pcl_get_command_definition(pst, '(', 0, 'Q');
    const pcl_command_definition_t* a = pcl_get_command_definition(pst, '(', 0, 'A');
    ASSERT_NE(q, nullptr);
    // The same pointer, not just equal contents: both finals lead to one shared definition.
    EXPECT_EQ(q, a);
    EXPECT_NE(pcl_get_command_definition(pst, '(', 0, 'X'), q);
    EXPECT_NE(pcl_get_command_definition(pst, ')', 0, 'X'), nullptr);
    struct Row {
        int cls, group, command;
        std::uint16_t actions;
    };
    // A zero class or group stands for a command that has none, so {0, 0, 'E'} is the plain
    // two-character ESC E.
    const Row rows[] = {
        {0, 0, 'E', 0x80},     {'%', 0, 'X', 0x87},   {'&', 'l', 'A', 0x0B}, {'*', 'b', 'W', 0xBD},
        {'&', 'k', 'H', 0x03}, {'&', 'a', 'C', 0x0F}, {'*', 'p', 'R', 0x8B}, {'*', 'r', 'B', 0xAF},
        {0, 0, 'Y', 0x40},     {0, 0, 'A', 0x80},     {'*', 'c', 'L', 0x05}, {'&', 'f', 'X', 0x45},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(1, static_cast<char>(r.cls)) + static_cast<char>(r.group) +
                     static_cast<char>(r.command));
        const pcl_command_definition_t* def = pcl_get_command_definition(pst, r.cls, r.group, r.command);
        ASSERT_NE(def, nullptr);
        EXPECT_EQ(def->actions, r.actions);
    }
}

// Never called by the test itself; its address is what shows whether a reset cleared the hook.
int hook(void*, pcl_state_t*, pl_read_window_t*) { return 0; }

// The printer reset comes last because it clears the hook that the two earlier checks still need
// to find.
TEST_F(pcl_state_test, ResetsReachTheModulesThatAct)
{
    pcs->parse_other = hook;
    EXPECT_EQ(pcl_do_resets(pcs, pcl_reset_permanent), 0);
    EXPECT_EQ(pcs->parse_other, hook);   // the parser acts only on initial and printer resets
    EXPECT_EQ(pcl_do_resets(pcs, pcl_reset_overlay), 0);
    EXPECT_EQ(pcs->parse_other, hook);
    EXPECT_EQ(pcl_do_resets(pcs, pcl_reset_printer), 0);
    EXPECT_EQ(pcs->parse_other, nullptr);
}

std::string& copy_log()
{
    static std::string s;
    return s;
}
// Logs its number and the copy type, then returns the chosen result, so the log shows which copies
// ran and in what order.
template <int N, int Result>
int rec_copy(pcl_state_t*, const pcl_state_t*, int type)
{
    copy_log() += std::to_string(N) + ":" + std::to_string(type) + " ";
    return Result;
}
const pcl_init_t copy1 = {nullptr, nullptr, rec_copy<1, 0>};
const pcl_init_t copy2 = {nullptr, nullptr, rec_copy<2, -25>};
const pcl_init_t copy3 = {nullptr, nullptr, rec_copy<3, 0>};
// Stands between working entries to check that the walk passes over a null hook without stopping.
const pcl_init_t no_copy = {nullptr, nullptr, nullptr};

TEST_F(pcl_state_test, FailingCopyStopsTheLaterOnes)
{
    const pcl_init_t* const table[] = {&copy1, &no_copy, &copy2, &copy3, nullptr};
    // The global now points at a local array, so it must be set back before the test ends. The
    // checks in between are EXPECTs, which do not return early.
    pcl_active_init_table = table;
    pcl_state_t saved = *pcs;
    copy_log().clear();
    EXPECT_EQ(do_copies(&saved, pcs, pcl_copy_before_call), -25);
    // The second copy failed with -25, so the third left no entry; the 1 after each colon is the
    // before-call type.
    EXPECT_EQ(copy_log(), "1:1 2:1 ");
    const pcl_init_t* const none[] = {&no_copy, nullptr};
    pcl_active_init_table = none;
    // With no copy hook to run, the result is the starting value 0.
    EXPECT_EQ(do_copies(&saved, pcs, pcl_copy_after_call), 0);
    pcl_active_init_table = pcl_init_table;
}

TEST_F(pcl_state_test, SingleParameterPuts)
{
    const float size[2] = {595.2f, 841.68f};
    EXPECT_GE(put_param1_float_array(pcs, "PageSize", size), 0);
    EXPECT_FLOAT_EQ(dev->MediaSize[0], 595.2f);
    EXPECT_FLOAT_EQ(dev->MediaSize[1], 841.68f);
    EXPECT_LT(put_param1_int(pcs, "PageSize", 3), 0);   // wrong type: the device's error comes back
    // The refused put left the width from the first call in place.
    EXPECT_FLOAT_EQ(dev->MediaSize[0], 595.2f);
}

void free_ht(kq_memory_t* memory, void* object, const char* cname) { kq_free_object(memory, object, cname); }
// Only the reference count is set up and the rest of the bytes are left as allocated, so the
// object serves for counting references and not as a working halftone. It starts with one
// reference, owned by the caller.
pcl_ht_t* new_ht(kq_memory_t* memory)
{
    auto* ht = static_cast<pcl_ht_t*>(kq_alloc_bytes(memory, sizeof(pcl_ht_t), "test halftone"));
    rc_init_free(ht, memory, 1, free_ht);
    return ht;
}

TEST_F(pcl_state_test, GsaveStackCountsTheColourObjects)
{
    // The instance holds its own level; take it off to test an empty stack.
    ASSERT_EQ(pcl_grestore(pcs), 0);
    ASSERT_EQ(pcs->pids->prev, nullptr);
    const int level = pcs->pgs->level;
    EXPECT_EQ(pcl_grestore(pcs), 0);   // nothing saved: nothing changes
    EXPECT_EQ(pcs->pgs->level, level);

    pcl_ht_t* first = new_ht(env.mem());
    pcs->pids->pht = first;
    // Measured after the first halftone exists but before the save, so the node and the second
    // halftone must both be freed for the final comparison to hold.
    const std::int64_t before = heap_used();
    ASSERT_EQ(pcl_gsave(pcs), 0);
    // One reference belongs to the current state and one to the saved level.
    EXPECT_EQ(first->rc.ref_count, 2);
    pcl_ht_t* second = new_ht(env.mem());
    // The state gives up its reference to the first halftone and takes one on the second, which
    // leaves the first with the saved level alone.
    pcl_ht_copy_from(&pcs->pids->pht, second);
    rc_decrement(second, "test");   // the state holds the only reference
    EXPECT_EQ(first->rc.ref_count, 1);
    ASSERT_EQ(pcl_grestore(pcs), 0);
    // The restore drops the second halftone, whose last reference was the state's, and brings the
    // first back with a count of one.
    EXPECT_EQ(pcs->pids->pht, first);
    EXPECT_EQ(first->rc.ref_count, 1);
    EXPECT_EQ(heap_used(), before);   // the replacement and the node are gone
    ASSERT_EQ(pcl_gsave(pcs), 0);     // the level the instance keeps
}

}  // namespace
}  // namespace corvane::testing
