// The run loop and the NSApplicationMain stand-in; see run_loop.h.
#include "shell/platform/run_loop.h"

#include "shell/platform/app_main.h"

namespace corvane {

void kp_run_loop_init(kp_run_loop* loop) { *loop = kp_run_loop{}; }

int kp_run_loop_post(kp_run_loop* loop, kp_event_proc proc, void* ctx) {
  if (proc == nullptr || loop->count >= kp_run_loop_capacity) return kp_run_loop_full;
  const int tail = (loop->head + loop->count) % kp_run_loop_capacity;
  loop->queue[tail] = kp_event{proc, ctx};
  ++loop->count;
  return 0;
}

void kp_run_loop_terminate(kp_run_loop* loop, int status) {
  if (loop->terminating) return;
  loop->terminating = true;
  loop->exit_status = status;
}

int kp_run_loop_run(kp_run_loop* loop) {
  while (!loop->terminating && loop->count > 0) {
    // Take the event off the queue before dispatching, so that the handler
    // sees a consistent queue and may post more.
    const kp_event ev = loop->queue[loop->head];
    loop->head = (loop->head + 1) % kp_run_loop_capacity;
    --loop->count;
    ev.proc(loop, ev.ctx);
  }
  if (loop->terminating) {
    loop->head = 0;
    loop->count = 0;
  }
  return loop->exit_status;
}

namespace {

struct launch_state {
  const kp_application_procs* procs;
  void* ctx;
};

void did_finish_launching(kp_run_loop* loop, void* ctx) {
  auto* st = static_cast<launch_state*>(ctx);
  if (st->procs->did_finish_launching) st->procs->did_finish_launching(loop, st->ctx);
}

void will_finish_launching(kp_run_loop* loop, void* ctx) {
  auto* st = static_cast<launch_state*>(ctx);
  if (st->procs->will_finish_launching) st->procs->will_finish_launching(loop, st->ctx);
  // Finishing the launch is an event of its own, behind anything the
  // application queued while getting ready.
  if (kp_run_loop_post(loop, did_finish_launching, ctx) < 0) kp_run_loop_terminate(loop, 1);
}

}  // namespace

int kp_application_main(int /*argc*/, const char* /*argv*/[],
                        const kp_application_procs* procs, void* ctx) {
  static const kp_application_procs no_procs{};
  launch_state st{procs != nullptr ? procs : &no_procs, ctx};
  kp_run_loop loop;
  kp_run_loop_init(&loop);
  kp_run_loop_post(&loop, will_finish_launching, &st);
  const int status = kp_run_loop_run(&loop);
  if (st.procs->will_terminate) st.procs->will_terminate(&loop, ctx);
  return status;
}

}  // namespace corvane

#if !defined(__APPLE__)
extern "C" int NSApplicationMain(int argc, const char* argv[]) {
  return corvane::kp_application_main(argc, argv, nullptr, nullptr);
}
#endif
