// A minimal application run loop: a FIFO of events (a handler and its
// context), dispatched one at a time until the application asks to quit or
// nothing is left to do.  It stands in for the platform application loop on
// systems that have none; NSApplicationMain is built on it.
//
// The loop owns no memory: the queue is a fixed ring inside the record.
#pragma once

#include <type_traits>

namespace corvane {

struct kp_run_loop;
using kp_event_proc = void (*)(kp_run_loop* loop, void* ctx);

struct kp_event {
  kp_event_proc proc;
  void* ctx;
};

enum : int { kp_run_loop_capacity = 64 };

// Returned by kp_run_loop_post when the queue is full ("limitcheck").
enum : int { kp_run_loop_full = -13 };

struct kp_run_loop {
  kp_event queue[kp_run_loop_capacity];
  int head;          // index of the next event to dispatch
  int count;         // events waiting
  bool terminating;  // set by kp_run_loop_terminate
  int exit_status;
};
static_assert(std::is_trivially_copyable_v<kp_run_loop>);

void kp_run_loop_init(kp_run_loop* loop);

// Queues an event behind those already waiting.  Returns 0, or
// kp_run_loop_full with nothing queued when kp_run_loop_capacity events are
// already waiting or proc is null.
int kp_run_loop_post(kp_run_loop* loop, kp_event_proc proc, void* ctx);

// Asks the loop to stop after the event being dispatched; events still
// waiting are dropped.  The first request's status is the one kept.
void kp_run_loop_terminate(kp_run_loop* loop, int status);

// Dispatches events in order, including those posted by handlers, until
// termination is asked for or the queue is empty.  Returns the exit status
// (0 unless a handler gave another one to kp_run_loop_terminate).
int kp_run_loop_run(kp_run_loop* loop);

// What an application may hook into its launch; any slot may be null.
struct kp_application_procs {
  void (*will_finish_launching)(kp_run_loop* loop, void* ctx);  // will_finish_launching
  void (*did_finish_launching)(kp_run_loop* loop, void* ctx);   // did_finish_launching
  void (*will_terminate)(kp_run_loop* loop, void* ctx);         // will_terminate
};

// Starts an application: queues its launch, runs the loop and returns the
// exit status.  On this platform an application has no interface
// description and no windows, so once its events are handled and nothing
// more is queued it terminates, with will_terminate called last.
int kp_application_main(int argc, const char* argv[], const kp_application_procs* procs,
                        void* ctx);

}  // namespace corvane
