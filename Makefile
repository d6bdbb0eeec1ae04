# Front door. `make run` builds and starts the program, `make test` builds and runs every test.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_MAXSIZE := 10G
# Objects built with the shared precompiled header are cacheable only with these.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
# On a miss, take the headers from the compiler's dependency file instead of running the
# preprocessor first: with an empty cache, preprocessing cost 80 % on top of each compile.
export CCACHE_DEPEND := true

.PHONY: setup setup-program program release run install uninstall test tsan bench fuzz format clean

# Where `make install` puts the program, its desktop entry and icon; DESTDIR stages them.
PREFIX ?= /usr/local
DESTDIR ?=
# The program `make install` takes: the release program (built first) unless named.
BIN ?=

# Everything the tests, benchmarks and fuzzers need besides the program's own packages: the test
# peers, Chromium and the page tests' node modules.
setup:
	@scripts/setup test

# Only what builds and runs the program.
setup-program:
	@scripts/setup program

# The program alone: what `make run` starts and `make install` installs, configured without the
# tests, so that none of their packages is needed. The release tests and benchmarks are built
# only by `make release` and `make bench`.
program: setup-program
	cmake --preset release -DQV_PROGRAM_ONLY=ON >/dev/null
	cmake --build --preset release --target quorvanta -j $(JOBS)

release: setup
	cmake --preset release -DQV_PROGRAM_ONLY=OFF >/dev/null
	cmake --build --preset release -j $(JOBS)

run: program
	@if [ -x build/release/app/quorvanta ]; then build/release/app/quorvanta; \
	else echo "The Quorvanta program is not built yet: the application module has not landed."; fi

install: $(if $(BIN),,program)
	@PREFIX="$(PREFIX)" DESTDIR="$(DESTDIR)" BIN="$(or $(BIN),build/release/app/quorvanta)" \
	  CAPS="$(CAPS)" scripts/desktop-install install

uninstall:
	@PREFIX="$(PREFIX)" DESTDIR="$(DESTDIR)" scripts/desktop-install uninstall

# The whole-program tests also run against the program `make run` ships, so it is built first
# (the program only, not the release tests).
test: setup
	cmake --preset release -DQV_PROGRAM_ONLY=ON >/dev/null
	cmake --build --preset release --target quorvanta -j $(JOBS)
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev -j $(JOBS)

tsan: setup
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --test-dir build/tsan -L tsan -j $(JOBS) --output-on-failure

bench: setup
	cmake --preset release -DQV_PROGRAM_ONLY=OFF >/dev/null
	cmake --build --preset release -j $(JOBS)
	@scripts/run-benches build/release

fuzz: setup
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	@scripts/run-fuzzers build/fuzz $(or $(FUZZ_SECONDS),30)

format:
	@git ls-files '*.cpp' '*.h' | xargs -r clang-format -i

clean:
	rm -rf build
