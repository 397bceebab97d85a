# Front door.  `make demo` and `make check` install what is missing first.
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_DIR ?= $(HOME)/.cache/corvane-ccache
# In CI (CI=true) compiler warnings are errors; users' builds only warn.
WERROR := $(if $(filter true,$(CI)),ON,OFF)

.PHONY: all deps deps-test release check clang demo bench fuzz clean

all: release

deps:
	@tools/install-deps.sh

# What the tests need besides the build (make check, make clang).
deps-test:
	@tools/install-deps.sh --test

build/release/build.ninja: CMakeLists.txt
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF

build/check/build.ninja: CMakeLists.txt
	cmake -S . -B build/check -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON \
	  -DCORVANE_WERROR=$(WERROR)

release: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)

check: deps-test build/check/build.ninja
	cmake --build build/check -j $(JOBS)
	cd build/check && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

# Every test program run whole in one process in a shuffled order, for the
# seeds in SEEDS ("random" draws one), to catch tests that depend on the
# order they run in.  Builds the check build first.
SEEDS ?= 1 2 3 random
.PHONY: shuffle
shuffle: deps-test build/check/build.ninja
	cmake --build build/check -j $(JOBS)
	@tools/run-shuffled.sh build/check "$(SEEDS)" $(JOBS)

# The libraries and the programs built with clang as well (no tests, no
# sanitizers, no optimisation: only the compiler's verdict matters), so that
# code only one compiler accepts fails CI.  .ci/run runs it after check.
build/clang/build.ninja: CMakeLists.txt
	CC=clang CXX=clang++ cmake -S . -B build/clang -G Ninja -DCORVANE_TESTS=OFF \
	  -DCORVANE_WERROR=$(WERROR)

clang: deps-test build/clang/build.ninja
	cmake --build build/clang -j $(JOBS)

# ThreadSanitizer build (build/tsan, gcc, optimised a little so that the
# threads really overlap): the band-list tests, the multi-threaded band
# playback tests, the ICC link cache's threaded tests and the thread pool's.
# Any report fails the run.
.PHONY: tsan
TSAN_FLAGS := -fsanitize=thread -O1 -g -fno-omit-frame-pointer
build/tsan/build.ninja: CMakeLists.txt
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_WERROR=$(WERROR) \
	  -DCMAKE_C_FLAGS="$(TSAN_FLAGS)" -DCMAKE_CXX_FLAGS="$(TSAN_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"

tsan: deps-test build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS) --target corvane_base_tests
	TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1 \
	  build/tsan/corvane_base_tests --gtest_filter='Clist*:BandThreads*:link_fixture.*:kp_threads.*'

# Only the programs the demo runs (no test programs).
demo: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target corvane keldrin ostrel
	@tools/demo.sh build/release

bench: deps
	@tools/install-deps.sh --bench
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	@tools/run-bench.sh build/bench

# libFuzzer targets (fuzz/), built with clang and run FUZZ_SECONDS each.
FUZZ_SECONDS ?= 60
fuzz: deps
	@if ! command -v clang++ >/dev/null 2>&1; then \
	  echo "make fuzz: clang++ is not installed; nothing to do"; exit 0; fi; \
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCORVANE_FUZZ=ON \
	  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined,float-cast-overflow -fno-sanitize-recover=undefined,float-cast-overflow -fno-omit-frame-pointer" \
	  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined,float-cast-overflow -fno-sanitize-recover=undefined,float-cast-overflow -fno-omit-frame-pointer" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined,float-cast-overflow" && \
	cmake --build build/fuzz -j $(JOBS) --target fuzz_all && \
	fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build out
