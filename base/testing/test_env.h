// Test environment for the whole library: a heap with its library context,
// a chunk sub-allocator over it (the memory the program normally allocates
// from), every diagnostic captured, and the heap's `used` as a leak oracle.
//
// Plain RAII use:
//
//     corvane::testing::test_env env;
//     void* p = kq_alloc_bytes(env.mem(), 10, "test");
//     ...
//     EXPECT_EQ(env.leaked_bytes(), 0);
//     EXPECT_THAT(env.err(), HasSubstr("not found"));
//
// GoogleTest fixture: derive from env_fixture; TearDown fails the test when
// the heap holds more than at set-up (call env.forget_leaks() to accept).
//
// The environment's heap becomes the process-wide error memory while it
// lives, so messages written without a memory are captured too; the previous
// error memory is restored on destruction.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/memory/memory.h"

namespace corvane {
struct kq_malloc_memory_t;
struct kq_lib_ctx;
}  // namespace corvane

namespace corvane::testing {

class test_env {
public:
    test_env();
    ~test_env();
    test_env(const test_env&) = delete;
    test_env& operator=(const test_env&) = delete;

    kq_memory_t* mem() const { return chunk_; }               // chunk sub-allocator
    kq_memory_t* heap() const;                                // the heap under it
    kq_malloc_memory_t* heap_record() const { return heap_; }
    kq_lib_ctx* ctx() const;

    // Captured output (error output and standard output of the context).
    const std::string& err() const { return err_; }
    const std::string& out() const { return out_; }
    std::string take_err();   // returns and clears
    std::string take_out();
    void clear_output();

    // Leak oracle: the heap's `used` now, and its growth since set-up.
    std::int64_t heap_used() const;
    std::int64_t leaked_bytes() const { return heap_used() - baseline_; }
    // Accepts the current heap contents as the baseline.
    void forget_leaks() { baseline_ = heap_used(); }

private:
    static int capture_out(void* handle, const char* bytes, int length);
    static int capture_err(void* handle, const char* bytes, int length);

    kq_malloc_memory_t* heap_ = nullptr;
    kq_memory_t* chunk_ = nullptr;
    kq_memory_t* previous_err_memory_ = nullptr;
    std::int64_t baseline_ = 0;
    std::string err_;
    std::string out_;
};

class env_fixture : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(env.leaked_bytes(), 0) << "heap bytes still held at the end of the test";
    }
    test_env env;
};

}  // namespace corvane::testing
