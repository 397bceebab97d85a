// Tests of the device filter stack of a graphics state.
#include "base/device/device_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/device/null_device.h"
#include "base/state/gstate.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

// A filter whose device is a null device; every call is logged.
struct logging_filter : kx_device_filter {
    std::vector<std::string>* log;
    const char* name;
    int push_code = 0, prepop_code = 0, postpop_code = 0;
    kx_device* made = nullptr;
    std::int64_t count_seen_in_postpop = -1;
};

logging_filter make_filter(std::vector<std::string>* log, const char* name) {
    logging_filter f{};
    f.log = log;
    f.name = name;
    f.push = [](kx_device_filter* self, kq_memory_t* mem, kq_state*, kx_device** pdev,
                kx_device* target) {
        auto* lf = static_cast<logging_filter*>(self);
        lf->log->push_back(std::string("push ") + lf->name + (target ? " over a device" : ""));
        if (lf->push_code < 0) return lf->push_code;
        const int code = kq_copydevice(pdev, &kq_null_device, mem);
        lf->made = *pdev;
        return code;
    };
    f.prepop = [](kx_device_filter* self, kq_memory_t*, kq_state*, kx_device* dev) {
        auto* lf = static_cast<logging_filter*>(self);
        lf->log->push_back(std::string("prepop ") + lf->name + (dev == lf->made ? " mine" : ""));
        return lf->prepop_code;
    };
    f.postpop = [](kx_device_filter* self, kq_memory_t*, kq_state*, kx_device* dev) {
        auto* lf = static_cast<logging_filter*>(self);
        lf->log->push_back(std::string("postpop ") + lf->name + (dev == lf->made ? " mine" : ""));
        lf->count_seen_in_postpop = dev->rc.ref_count;
        return lf->postpop_code;
    };
    return f;
}

class DeviceFilters : public corvane::testing::env_fixture {
protected:
    void SetUp() override {
        pgs = kq_state_alloc(env.mem());
        ASSERT_NE(pgs, nullptr);
        base = kq_currentdevice(pgs);
    }
    void TearDown() override {
        if (pgs) kq_state_free(pgs);
        env_fixture::TearDown();
    }
    kq_state* pgs = nullptr;
    kx_device* base = nullptr;
    std::vector<std::string> log;
};

TEST_F(DeviceFilters, PushAndPopRestoreTheDevices) {
    EXPECT_EQ(kq_pop_device_filter(env.mem(), pgs), kq_error_rangecheck);
    const std::int64_t base_count = base->rc.ref_count;
    logging_filter a = make_filter(&log, "a"), b = make_filter(&log, "b");
    ASSERT_EQ(kq_push_device_filter(env.mem(), pgs, &a), 0);
    EXPECT_EQ(kq_currentdevice(pgs), a.made);
    EXPECT_EQ(a.made->rc.ref_count, 1);              // the state's only
    EXPECT_EQ(base->rc.ref_count, base_count);       // the entry's replaces the state's
    ASSERT_EQ(kq_push_device_filter(env.mem(), pgs, &b), 0);
    EXPECT_EQ(kq_currentdevice(pgs), b.made);
    EXPECT_EQ(a.made->rc.ref_count, 1);              // now held by b's entry

    ASSERT_EQ(kq_pop_device_filter(env.mem(), pgs), 0);
    EXPECT_EQ(kq_currentdevice(pgs), a.made);
    EXPECT_EQ(b.count_seen_in_postpop, 1);           // alive while postpop runs
    ASSERT_EQ(kq_clear_device_filters(env.mem(), pgs), 0);
    EXPECT_EQ(kq_currentdevice(pgs), base);
    EXPECT_EQ(base->rc.ref_count, base_count);
    EXPECT_EQ(pgs->filter_stack, nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"push a over a device", "push b over a device",
                                             "prepop b mine", "postpop b mine", "prepop a mine",
                                             "postpop a mine"}));
    // The filters' devices are gone: the leak check of the fixture sees to it.
}

TEST_F(DeviceFilters, FailuresLeaveTheStateAsItWas) {
    logging_filter bad = make_filter(&log, "bad");
    bad.push_code = kq_error_limitcheck;
    EXPECT_EQ(kq_push_device_filter(env.mem(), pgs, &bad), kq_error_limitcheck);
    EXPECT_EQ(kq_currentdevice(pgs), base);
    EXPECT_EQ(pgs->filter_stack, nullptr);

    logging_filter stubborn = make_filter(&log, "stubborn");
    stubborn.prepop_code = kq_error_ioerror;
    ASSERT_EQ(kq_push_device_filter(env.mem(), pgs, &stubborn), 0);
    EXPECT_EQ(kq_pop_device_filter(env.mem(), pgs), kq_error_ioerror);
    EXPECT_EQ(kq_currentdevice(pgs), stubborn.made);
    EXPECT_EQ(kq_clear_device_filters(env.mem(), pgs), kq_error_ioerror);
    stubborn.prepop_code = 0;
    stubborn.postpop_code = kq_error_ioerror;
    // A failing postpop is reported, but the filter is gone.
    EXPECT_EQ(kq_pop_device_filter(env.mem(), pgs), kq_error_ioerror);
    EXPECT_EQ(kq_currentdevice(pgs), base);
    EXPECT_EQ(pgs->filter_stack, nullptr);
}

TEST_F(DeviceFilters, LevelsAndCopiesCountTheStack) {
    // Pushed, then saved, popped in the inner level and restored: the
    // restored level's entry must still be alive.
    logging_filter a = make_filter(&log, "a"), b = make_filter(&log, "b");
    ASSERT_EQ(kq_push_device_filter(env.mem(), pgs, &a), 0);
    kq_device_filter_stack* entry = pgs->filter_stack;
    ASSERT_EQ(kq_gsave(pgs), 0);
    EXPECT_EQ(entry->rc.ref_count, 2);
    ASSERT_EQ(kq_pop_device_filter(env.mem(), pgs), 0);
    EXPECT_EQ(kq_currentdevice(pgs), base);
    EXPECT_EQ(entry->rc.ref_count, 1);
    ASSERT_EQ(kq_grestore(pgs), 0);
    ASSERT_NE(pgs->saved, nullptr);   // grestore at the bottom saved again
    kq_state* bottom = pgs->saved;
    EXPECT_EQ(bottom->filter_stack, entry);
    EXPECT_EQ(kq_currentdevice(bottom), a.made);

    // A free-standing copy counts the stack too; freeing it leaves the
    // original's entries alone.
    ASSERT_EQ(kq_push_device_filter(env.mem(), pgs, &b), 0);
    kq_state* copy = kq_state_copy(pgs, env.mem());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(pgs->filter_stack->rc.ref_count, 2);
    kq_state_free(copy);
    EXPECT_EQ(pgs->filter_stack->rc.ref_count, 1);
    ASSERT_EQ(kq_pop_device_filter(env.mem(), pgs), 0);
    EXPECT_EQ(kq_currentdevice(pgs), a.made);

    // Freeing the chain with filters still pushed releases every entry and
    // every device they hold (the fixture's leak check sees it).
    ASSERT_EQ(kq_push_device_filter(env.mem(), pgs, &b), 0);
    kq_state_free_chain(pgs);
    pgs = nullptr;
}

}  // namespace
}  // namespace corvane
