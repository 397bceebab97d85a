/*
 * Tests the notification lists by registering callbacks that leave a trace. Each call of
 * record_call appends the event's character to its recorder, so the strings show which
 * registrations ran and how often. The fixture supplies an initialised list for each test, while
 * the out-of-memory test builds its own on a heap whose limit it can lower.
 */
#include "base/core/notify.h"

#include <gtest/gtest.h>

#include <string>

#include "base/memory/heap.h"
#include "base/testing/test_env.h"

namespace corvane {
namespace {

using testing::env_fixture;

struct recorder {
    std::string calls;
    int result = 0;
    kq_notify_list_t *list = nullptr; // set: unregister itself when called
};

// Unregistering frees the registration but not the recorder, which the test owns, so r->result can
// still be read afterwards.
int record_call(void *data, void *event)
{
    auto *r = static_cast<recorder *>(data);
    r->calls += *static_cast<const char *>(event);
    if (r->list)
        kq_notify_unregister(r->list, record_call, r);
    return r->result;
}

// Registered with the same data as record_call to show that data alone does not make a match.
int other_proc(void *, void *)
{
    return 0;
}

class Notify : public env_fixture {
protected:
    void SetUp() override { kq_notify_init(&list, env.mem()); }
    void TearDown() override
    {
        // The registrations came from env.mem(), so they are freed before the base class tears
        // down.
        kq_notify_release(&list);
        env_fixture::TearDown();
    }
    kq_notify_list_t list{};
};

// The two codes differ so that the order shows: calling oldest first, or keeping the last failure,
// would give -15.
TEST_F(Notify, CallsNewestFirstAndKeepsTheFirstFailure)
{
    recorder a, b, c;
    b.result = -15;
    c.result = -20;
    ASSERT_EQ(kq_notify_register(&list, record_call, &a), 0);
    ASSERT_EQ(kq_notify_register(&list, record_call, &b), 0);
    ASSERT_EQ(kq_notify_register(&list, record_call, &c), 0);
    char ev = 'x';
    // c runs first (newest) and fails; b fails later; a still runs.
    EXPECT_EQ(kq_notify_all(&list, &ev), -20);
    EXPECT_EQ(a.calls, "x");
    EXPECT_EQ(b.calls, "x");
    EXPECT_EQ(c.calls, "x");
}

// self is newest, so it frees its registration while a is still to be called; "ee" shows that the
// walk went on to a both times.
TEST_F(Notify, RegistrationMayRemoveItselfWhileCalled)
{
    recorder a, self;
    self.list = &list;
    kq_notify_register(&list, record_call, &a);
    kq_notify_register(&list, record_call, &self);
    char ev = 'e';
    EXPECT_EQ(kq_notify_all(&list, &ev), 0);
    EXPECT_EQ(kq_notify_all(&list, &ev), 0);
    EXPECT_EQ(self.calls, "e");
    EXPECT_EQ(a.calls, "ee");
}

std::string unregistered;
// The callback receives just the data pointer, so it collects its trace in a namespace-scope
// string that the test clears first.
void note_unregister(void *data)
{
    unregistered += static_cast<recorder *>(data)->calls;
}

TEST_F(Notify, UnregisterByProcedureAndData)
{
    recorder a{"A"}, b{"B"};
    kq_notify_register(&list, record_call, &a);
    kq_notify_register(&list, other_proc, &a);
    kq_notify_register(&list, record_call, &b);
    kq_notify_register(&list, record_call, &a);
    unregistered.clear();
    // Newest first the list is a, b, other_proc with a, a. The first and last match, giving "AA";
    // b differs in data and other_proc in procedure.
    EXPECT_EQ(kq_notify_unregister_calling(&list, record_call, &a, note_unregister), 1);
    EXPECT_EQ(unregistered, "AA");
    EXPECT_EQ(kq_notify_unregister_calling(&list, record_call, &a, note_unregister), 0);
    // No data: every registration of the procedure goes.
    EXPECT_EQ(kq_notify_unregister(&list, record_call, nullptr), 1);
    ASSERT_NE(list.first, nullptr);
    EXPECT_EQ(list.first->proc, other_proc);
    EXPECT_EQ(list.first->next, nullptr);
}

TEST(NotifyOutOfMemory, RegisterFails)
{
    testing::test_env env;
    kq_notify_list_t list;
    kq_notify_init(&list, env.heap());
    // With the limit equal to what is in use, the next allocation has no room and fails.
    env.heap_record()->limit = env.heap_record()->used;
    EXPECT_EQ(kq_notify_register(&list, other_proc, nullptr), -25);
    EXPECT_EQ(list.first, nullptr);
    env.heap_record()->limit = INT64_MAX;
}

} // namespace
} // namespace corvane
