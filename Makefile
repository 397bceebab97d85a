# Front door.  `make demo` and `make check` install what is missing first.
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_DIR ?= $(HOME)/.cache/corvane-ccache

.PHONY: all deps release check demo bench fuzz clean

all: release

deps:
	@tools/install-deps.sh

build/release/build.ninja: CMakeLists.txt
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release

build/check/build.ninja: CMakeLists.txt
	cmake -S . -B build/check -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON

release: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)

check: deps build/check/build.ninja
	cmake --build build/check -j $(JOBS)
	cd build/check && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

# Every test program run whole in one process in a shuffled order, for the
# seeds in SEEDS ("random" draws one), to catch tests that depend on the
# order they run in.  Builds the check build first.
SEEDS ?= 1 2 3 random
.PHONY: shuffle
shuffle: deps build/check/build.ninja
	cmake --build build/check -j $(JOBS)
	@tools/run-shuffled.sh build/check "$(SEEDS)" $(JOBS)

# Only the programs the demo runs (no test programs).
demo: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target corvane keldrin ostrel
	@tools/demo.sh build/release

bench: deps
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
