# make run   - install what is missing, build the release binary, start the server
# make test  - install what the tests need, build with sanitizers, run every test
# make build - the release binary at build/release/kompasswerft
# make test-tsan - the presence and shared-read tests built with ThreadSanitizer, run
# make fuzz  - build the libFuzzer targets with sanitizers, run each for FUZZ_SECONDS
.PHONY: run test test-tsan build deps test-deps bench-deps fuzz-deps configure-release configure-test bench fuzz

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 15

deps:
	@scripts/install-deps.sh

test-deps:
	@scripts/install-deps.sh test

bench-deps:
	@scripts/install-deps.sh bench

fuzz-deps:
	@scripts/install-deps.sh fuzz

build/release/build.ninja: CMakeLists.txt
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKW_TESTS=OFF -DCMAKE_UNITY_BUILD_BATCH_SIZE=0

# The sanitizer trees (test, tsan, fuzz) keep line tables only (-g1): their
# reports name file and line, and full debug information costs a fifth of the
# compile time.
build/test/build.ninja: CMakeLists.txt
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKW_SANITIZE=ON -DKW_TESTS=ON

build: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target kompasswerft

run: build
	./build/release/kompasswerft

test: test-deps build/test/build.ninja
	cmake --build build/test -j $(JOBS)
	scripts/with-postgres.sh ctest --test-dir build/test --output-on-failure -j $(JOBS)

build/tsan/build.ninja: CMakeLists.txt
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKW_TSAN=ON -DKW_TESTS=ON

# The rooms and the shared reads are used by every event loop at once; this
# run checks them for races.
test-tsan: test-deps build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS) --target test_presence test_runtime
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/tests/presence/test_presence
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/tests/runtime/test_runtime --gtest_filter='NextRead.*'

bench: bench-deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKW_TESTS=ON -DKW_BENCH=ON
	cmake --build build/bench -j $(JOBS) --target benchmarks

build/fuzz/build.ninja: CMakeLists.txt
	CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DKW_FUZZ=ON -DKW_TESTS=OFF

fuzz: fuzz-deps build/fuzz/build.ninja
	scripts/fuzz.sh build/fuzz $(FUZZ_SECONDS) $(JOBS)
