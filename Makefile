# Postwick: `make run` sets up, builds and starts the server in run/;
# `make test` sets up, builds and runs every test (what CI runs).
# While developing (see DEVELOPING.md):
#   make unit           builds and runs the unit and protocol tests, without
#                       sanitizers, in build-unit/ (no e2e, no fuzz replays)
#   make format         formats every tracked .cpp/.h under src, tests, bench
#   make check-format   lists the files that `make format` would change, and
#                       fails when there is one (the first step of `make test`)
#   make test-asan, make test-tsan, make test-fuzz, make bench   one part each
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_COMMON := -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
FUZZ_SECONDS ?= 20
# ccache hits across checkouts: paths relative to the checkout, no build-dir hashing.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps build run install test test-asan test-tsan test-fuzz unit format check-format bench clean

deps:
	@scripts/install-deps

# Release build: what `make run` and the benchmarks use.
build: deps
	@cmake -S . -B build $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DPOSTWICK_TESTS=OFF >/dev/null
	@cmake --build build -j $(JOBS) --target mail_server

run: build
	@mkdir -p run
	@cd run && exec ../build/mail_server $(ARGS)

# Installs the release binary as $(PREFIX)/bin/postwick and the systemd unit in
# $(PREFIX)/lib/systemd/system, under $(DESTDIR) when given. Users and folders
# are left to the administrator (see "Running as a service" in README.md).
# It builds nothing, so that `sudo make install` leaves no root-owned files in
# build/: run `make build` first. SERVER_BINARY names the binary to install.
PREFIX ?= /usr/local
SERVER_BINARY ?= build/mail_server
install:
	@test -x $(SERVER_BINARY) || { echo "install: no $(SERVER_BINARY); run 'make build' first" >&2; exit 1; }
	@install -d $(DESTDIR)$(PREFIX)/bin $(DESTDIR)$(PREFIX)/lib/systemd/system
	install -m 0755 $(SERVER_BINARY) $(DESTDIR)$(PREFIX)/bin/postwick
	sed 's|/usr/local/bin/postwick|$(PREFIX)/bin/postwick|' packaging/systemd/postwick.service \
	  > $(DESTDIR)$(PREFIX)/lib/systemd/system/postwick.service
	@chmod 0644 $(DESTDIR)$(PREFIX)/lib/systemd/system/postwick.service

# The layout check, every test under ASan+UBSan, the concurrency tests under
# TSan, then each fuzz target for a short, fixed time.
test: deps check-format test-asan test-tsan test-fuzz

test-asan:
	@cmake -S . -B build-asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DPOSTWICK_SANITIZE=address -DPOSTWICK_WERROR=ON -DPOSTWICK_BENCH=OFF >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ctest -j $(JOBS) --output-on-failure

# Builds only the tests labelled concurrency and what they link.
test-tsan:
	@cmake -S . -B build-tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DPOSTWICK_SANITIZE=thread -DPOSTWICK_WERROR=ON -DPOSTWICK_BENCH=OFF >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target concurrency_tests
	@cd build-tsan && ctest -j $(JOBS) -L concurrency --output-on-failure --no-tests=ignore

test-fuzz:
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOSTWICK_FUZZ=ON -DPOSTWICK_TESTS=OFF -DPOSTWICK_BENCH=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

# The developer loop: a Debug build without sanitizers and only the test
# binaries (the target unit_tests), then every test labelled unit.
unit: deps
	@cmake -S . -B build-unit $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DPOSTWICK_WERROR=ON -DPOSTWICK_BENCH=OFF >/dev/null
	@cmake --build build-unit -j $(JOBS) --target unit_tests
	@cd build-unit && ctest -j $(JOBS) -L unit --output-on-failure

# .clang-format over the tracked sources: in place, or only checked.
format: deps
	@scripts/format-sources
check-format: deps
	@scripts/format-sources --check

bench: deps
	@cmake -S . -B build $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DPOSTWICK_TESTS=OFF -DPOSTWICK_BENCH=ON >/dev/null
	@cmake --build build -j $(JOBS)
	@for b in build/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf build build-asan build-tsan build-fuzz build-unit
