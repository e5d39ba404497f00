# Entry points; everything else is CMake presets (see CMakePresets.json).
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: all deps build run test sanitize tsan clang bench idle-cost fuzz fuzz-smoke soak format tidy clean

all: build

deps:
	@bash scripts/install-deps

build: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

run: build
	./build/release/src/lumivane

test: deps
	cmake --preset ci
	cmake --build --preset ci -j $(JOBS)
	ctest --preset ci -j $(JOBS) $(CTEST_ARGS)

sanitize: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS) $(CTEST_ARGS)

tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS) -L threads $(CTEST_ARGS)

clang: deps
	cmake --preset clang
	cmake --build --preset clang -j $(JOBS)
	ctest --preset clang -j $(JOBS) $(CTEST_ARGS)

bench: deps
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	./build/bench/bench/lumivane_bench

# CPU and memory of the running program while nothing changes (bench/idle-cost).
idle-cost: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target lumivane
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS) --target lumivane_bench_tree
	bench/idle-cost ./build/release/src/lumivane

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

# Each target for FUZZ_SECONDS on a scratch copy of its corpus; any crash fails the run.
FUZZ_SECONDS ?= 60
fuzz-smoke: fuzz
	@set -e; for t in $$(ls fuzz/corpus); do \
	  mkdir -p build/fuzz/corpus/$$t; \
	  echo "fuzz-smoke: $$t for $(FUZZ_SECONDS) s"; \
	  ./build/fuzz/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    build/fuzz/corpus/$$t fuzz/corpus/$$t 2>build/fuzz/$$t.log || { tail -50 build/fuzz/$$t.log; exit 1; }; \
	  tail -3 build/fuzz/$$t.log; \
	done

# The headless program for SOAK_SECONDS against the fake Discord peer, which drops the
# connection every 20 s, with a transcript growing every 200 ms; then the peer's log and the
# program's memory and descriptors are checked (tests/soak/soak.py). Not part of CI.
SOAK_SECONDS ?= 600
soak: deps
	cmake --preset release
	cmake --build build/release -j $(JOBS) --target lumivane fake_discord_peer
	SOAK_SECONDS=$(SOAK_SECONDS) python3 tests/soak/soak.py --lumivane build/release/src/lumivane \
	  --peer build/release/tests/testsupport/fake_discord_peer

format:
	find src tests bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i

tidy:
	cmake --preset debug
	find src -name '*.cpp' -not -path 'src/ui/*' | xargs clang-tidy -p build/debug --quiet --extra-arg=-Wno-unknown-warning-option

clean:
	rm -rf build
