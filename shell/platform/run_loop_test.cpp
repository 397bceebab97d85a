// The minimal run loop and the application start-up built on it.
#include "shell/platform/run_loop.h"

#include <gtest/gtest.h>

#include <string>

#include "shell/platform/app_main.h"

namespace corvane {
namespace {

// Records which events ran, in order, as a string of their tags.
struct trace {
  std::string seen;
};
struct tagged {
  trace* t;
  char tag;
};
void record(kp_run_loop*, void* ctx) {
  auto* e = static_cast<tagged*>(ctx);
  e->t->seen += e->tag;
}

TEST(RunLoop, DispatchesInOrderIncludingEventsPostedByHandlers) {
  trace t;
  tagged a{&t, 'a'}, b{&t, 'b'}, c{&t, 'c'};
  struct poster {
    tagged* first;
    tagged* then;
  } p{&a, &c};
  auto post_two = [](kp_run_loop* loop, void* ctx) {
    auto* q = static_cast<poster*>(ctx);
    q->first->t->seen += 'P';
    EXPECT_EQ(kp_run_loop_post(loop, record, q->first), 0);
    EXPECT_EQ(kp_run_loop_post(loop, record, q->then), 0);
  };
  kp_run_loop loop;
  kp_run_loop_init(&loop);
  ASSERT_EQ(kp_run_loop_post(&loop, post_two, &p), 0);
  ASSERT_EQ(kp_run_loop_post(&loop, record, &b), 0);
  EXPECT_EQ(kp_run_loop_run(&loop), 0);
  // b was waiting before the handler posted a and c.
  EXPECT_EQ(t.seen, "Pbac");
  EXPECT_EQ(loop.count, 0);
}

TEST(RunLoop, TerminateStopsAfterCurrentEventAndKeepsFirstStatus) {
  trace t;
  tagged a{&t, 'a'}, z{&t, 'z'};
  auto quit = [](kp_run_loop* loop, void* ctx) {
    static_cast<tagged*>(ctx)->t->seen += 'Q';
    kp_run_loop_terminate(loop, 3);
    kp_run_loop_terminate(loop, 5);  // a later request does not replace the status
  };
  kp_run_loop loop;
  kp_run_loop_init(&loop);
  kp_run_loop_post(&loop, record, &a);
  kp_run_loop_post(&loop, quit, &a);
  kp_run_loop_post(&loop, record, &z);
  EXPECT_EQ(kp_run_loop_run(&loop), 3);
  EXPECT_EQ(t.seen, "aQ");
  EXPECT_EQ(loop.count, 0) << "events left behind are dropped";
}

// The queue is a fixed ring: it refuses the event that does not fit and
// keeps the order of the others across the wrap.
TEST(RunLoop, FullQueueRefusesAndRingKeepsOrder) {
  struct counter {
    int next;
    bool in_order;
  } ctr{0, true};
  struct item {
    counter* c;
    int value;
  } items[kp_run_loop_capacity + 10];
  auto check = [](kp_run_loop*, void* ctx) {
    auto* it = static_cast<item*>(ctx);
    if (it->value != it->c->next) it->c->in_order = false;
    ++it->c->next;
  };
  for (int i = 0; i < kp_run_loop_capacity + 10; ++i) items[i] = item{&ctr, i};
  kp_run_loop loop;
  kp_run_loop_init(&loop);
  // Move the ring's head along first so that the full queue wraps.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(kp_run_loop_post(&loop, check, &items[i]), 0);
  ASSERT_EQ(kp_run_loop_run(&loop), 0);
  for (int i = 10; i < 10 + kp_run_loop_capacity; ++i)
    ASSERT_EQ(kp_run_loop_post(&loop, check, &items[i]), 0) << i;
  EXPECT_EQ(kp_run_loop_post(&loop, check, &items[0]), kp_run_loop_full);
  EXPECT_EQ(kp_run_loop_post(&loop, nullptr, nullptr), kp_run_loop_full);
  EXPECT_EQ(kp_run_loop_run(&loop), 0);
  EXPECT_EQ(ctr.next, 10 + kp_run_loop_capacity);
  EXPECT_TRUE(ctr.in_order);
}

struct app_trace {
  std::string seen;
  int status;  // given to terminate in did_finish_launching when non-zero
};

TEST(ApplicationMain, LaunchesRunsQueuedWorkAndTerminates) {
  kp_application_procs procs{};
  procs.will_finish_launching = [](kp_run_loop* loop, void* ctx) {
    auto* a = static_cast<app_trace*>(ctx);
    a->seen += "will,";
    // Work queued while launching runs before the launch finishes.
    kp_run_loop_post(loop, [](kp_run_loop*, void* c) { static_cast<app_trace*>(c)->seen += "work,"; }, a);
  };
  procs.did_finish_launching = [](kp_run_loop* loop, void* ctx) {
    auto* a = static_cast<app_trace*>(ctx);
    a->seen += "did,";
    if (a->status != 0) kp_run_loop_terminate(loop, a->status);
  };
  procs.will_terminate = [](kp_run_loop*, void* ctx) {
    static_cast<app_trace*>(ctx)->seen += "end";
  };
  const char* argv[] = {"app", nullptr};

  app_trace plain{"", 0};
  EXPECT_EQ(kp_application_main(1, argv, &procs, &plain), 0);
  EXPECT_EQ(plain.seen, "will,work,did,end");

  app_trace failing{"", 7};
  EXPECT_EQ(kp_application_main(1, argv, &procs, &failing), 7);
  EXPECT_EQ(failing.seen, "will,work,did,end");
}

TEST(ApplicationMain, PlatformEntryRunsToCompletion) {
  const char* argv[] = {"ostrel", "-flag", nullptr};
  EXPECT_EQ(NSApplicationMain(2, argv), 0);
  EXPECT_EQ(kp_application_main(0, nullptr, nullptr, nullptr), 0);
}

}  // namespace
}  // namespace corvane
