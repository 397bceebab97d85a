// The shared test environment: heap, library context with captured output,
// chunk sub-allocator, and the heap's `used` as leak oracle.
#include "base/testing/test_env.h"

#include <cstdlib>

#include "base/core/lib_ctx.h"
#include "base/memory/chunk.h"
#include "base/memory/heap.h"

namespace corvane::testing {

test_env::test_env() {
    // Saved before the heap is made, since making it replaces this global; the destructor needs
    // the old value.
    previous_err_memory_ = mem_err_print;
    heap_ = kq_malloc_init();   // also makes the heap the process-wide error memory
    if (!heap_) {
        ADD_FAILURE() << "test_env: cannot make the heap";
        std::abort();
    }
    kq_lib_ctx* c = heap_->lib_ctx;
    // The capture callbacks cast this handle back to the environment, so the object must stay at
    // one address while the context lives.
    c->caller_handle = this;
    c->stdout_fn = capture_out;
    c->stderr_fn = capture_err;
    if (kq_memory_chunk_wrap(&chunk_, heap_) < 0) {
        ADD_FAILURE() << "test_env: cannot make the chunk allocator";
        std::abort();
    }
    // Taken after the chunk allocator exists, so what its set-up holds on the heap does not count
    // as leaked.
    baseline_ = heap_used();
}

test_env::~test_env() {
    // Goes before the heap it was wrapped around. Nested environments must end in reverse order,
    // or the last line reinstates an already released heap.
    kq_memory_chunk_release(chunk_);
    kq_malloc_release(heap_);
    mem_err_print = previous_err_memory_;
}

kq_memory_t* test_env::heap() const { return heap_; }
kq_lib_ctx* test_env::ctx() const { return heap_->lib_ctx; }

std::int64_t test_env::heap_used() const { return heap_->used; }

std::string test_env::take_err() {
    std::string s;
    // Swapping with an empty string clears the capture without copying the text.
    s.swap(err_);
    return s;
}

std::string test_env::take_out() {
    std::string s;
    s.swap(out_);
    return s;
}

void test_env::clear_output() {
    err_.clear();
    out_.clear();
}

int test_env::capture_out(void* handle, const char* bytes, int length) {
    // Appends by length, so the bytes need no terminator and may contain zeros.
    static_cast<test_env*>(handle)->out_.append(bytes, static_cast<std::size_t>(length));
    return length;
}

int test_env::capture_err(void* handle, const char* bytes, int length) {
    static_cast<test_env*>(handle)->err_.append(bytes, static_cast<std::size_t>(length));
    return length;
}

}  // namespace corvane::testing
