# Front door.  `make demo` and `make check` install what is missing first.
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_DIR ?= $(HOME)/.cache/corvane-ccache

.PHONY: all deps release check demo bench clean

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

demo: release
	@tools/demo.sh build/release

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	@tools/run-bench.sh build/bench

clean:
	rm -rf build out
