# Builds and tests of TavikCtrl and TavikLogon.
#
#   make test    install what is missing, build the five build folders (win32, win64, host, asan,
#                tsan), run every test (CI runs this)
#   make demo    build the Windows programs and the plain host build, and run the demo
#   make dist    the Windows programs: dist/win32 (shipped, signed) and dist/win64 (for the Wine
#                tests), and the package dist/tavik.msi
#   make msi     the shipped programs signed and the signed package dist/tavik.msi
#   make host    the host build against winsim: build/host, build/asan, build/tsan
#   make bench   the benchmarks of the host build, and the figures of the programs under Wine
#   make fuzz    each fuzz target for FUZZ_SECONDS (600 unless set); `make test` replays their corpora
#   make faults  the fault sweep alone (in the host build), and its report per source file
#   make clean   remove build/ and dist/

SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
.DEFAULT_GOAL := all
MAKEFLAGS += --no-print-directory
SUBMAKE := $(MAKE) -f $(abspath $(firstword $(MAKEFILE_LIST)))

JOBS ?= 2
BUILD := $(CURDIR)/build
DIST := $(CURDIR)/dist
# Every build compiles through ccache, into one cache per user on the machine: a clone in another
# folder (CI's, after a session) finds there what this one compiled. TAVIK_CCACHE_DIR= builds
# without it.
TAVIK_CCACHE_DIR ?= $(if $(HOME),$(HOME)/.cache,/var/cache)/tavik-ccache
TAVIK_CCACHE_MAXSIZE ?= 2G
CCACHE := CCACHE_DIR=$(TAVIK_CCACHE_DIR) ccache
CMAKE_CONFIGURE := cmake -G Ninja --log-level=WARNING -Wno-dev -S $(CURDIR) -DTAVIK_CCACHE_DIR=$(TAVIK_CCACHE_DIR)

# Sanitizer settings of the test runs; override on the command line if needed.
ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1
UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
TSAN_OPTIONS ?= halt_on_error=1:second_deadlock_stack=1

export DEBIAN_FRONTEND := noninteractive
SUDO := $(if $(filter 0,$(shell id -u)),,sudo)

# Debian 12 packages. `file` is for the build summary of `make demo`; zlib1g-dev for the
# compressed session files that tavik-replay reads.
BUILD_PACKAGES := g++-mingw-w64-i686 g++-mingw-w64-x86-64 cmake ninja-build g++ python3 file ccache \
                  googletest libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
# The installer package: wixl compiles it, msitools (msibuild, msiinfo, msidump) finish and
# read its tables, openssl makes the test certificate and osslsigncode signs with it.
PACKAGE_PACKAGES := wixl msitools osslsigncode openssl
# Only the Wine test tier needs these; Wine's recommended packages bring the X libraries
# and fonts its display driver loads.
WINE_PACKAGES := wine64 xvfb
# `make fuzz` builds the session parser's target with clang and libFuzzer.
FUZZ_PACKAGES := clang libclang-rt-14-dev
FUZZ_SECONDS ?= 600
# The library that the 32-bit Wine processes preload under qemu-user (tests/wine/run).
WINE32_PRELOAD := $(BUILD)/wine32/preload

section = printf '\n==== %s ====\n' "$(1)"

# $(call apt_install,packages,extra apt-get options): installs those of the packages that
# dpkg does not list as installed. The package lists are refreshed first unless they are
# less than an hour old; an install that fails on old lists is retried after a refresh.
define apt_install
	@missing=""; \
	for package in $(1); do \
	  dpkg-query -W -f='$${Status}\n' "$$package" 2>/dev/null | grep -q '^install ok installed$$' \
	    || missing="$$missing $$package"; \
	done; \
	if [ -z "$$missing" ]; then echo "deps: $(strip $(1)): installed"; exit 0; fi; \
	echo "deps: installing$$missing"; \
	mkdir -p $(BUILD); log=$(BUILD)/apt.log; : > $$log; \
	apt_get_install() { $(SUDO) apt-get install -y -q $(2) $$missing < /dev/null >> $$log 2>&1; }; \
	apt_get_update() { $(SUDO) apt-get update -q < /dev/null >> $$log 2>&1; }; \
	if [ -z "$$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -mmin -60 2>/dev/null)" ]; then \
	  apt_get_update || { tail -n 30 $$log; echo "deps: apt-get update failed (log: $$log)"; exit 1; }; \
	  apt_get_install || { tail -n 30 $$log; echo "deps: apt-get install failed (log: $$log)"; exit 1; }; \
	else \
	  apt_get_install || { apt_get_update && apt_get_install; } || { tail -n 30 $$log; echo "deps: apt-get install failed (log: $$log)"; exit 1; }; \
	fi; \
	echo "deps: done"
endef

.PHONY: all deps deps-wine deps-wine32 deps-fuzz fuzz dist dist-win32 dist-win64 host host-plain host-asan host-tsan \
        msi check-pe test run-tests demo bench faults clean

all: dist host

deps:
	$(call apt_install,$(BUILD_PACKAGES) $(PACKAGE_PACKAGES),--no-install-recommends)
	@for tool in i686-w64-mingw32-g++ i686-w64-mingw32-windres x86_64-w64-mingw32-g++ \
	             x86_64-w64-mingw32-windres cmake ninja g++ python3 ccache wixl msibuild msiinfo osslsigncode openssl; do \
	  command -v $$tool > /dev/null || { echo "deps: $$tool is still missing"; exit 1; }; \
	done
	@$(if $(TAVIK_CCACHE_DIR),mkdir -p $(TAVIK_CCACHE_DIR) && $(CCACHE) --max-size=$(TAVIK_CCACHE_MAXSIZE) > /dev/null \
	  && echo "deps: compiler cache $(TAVIK_CCACHE_DIR) (at most $(TAVIK_CCACHE_MAXSIZE))",:)

deps-wine:
	$(call apt_install,$(WINE_PACKAGES),)
	@for tool in /usr/lib/wine/wine64 Xvfb; do \
	  command -v $$tool > /dev/null || { echo "deps-wine: $$tool is still missing"; exit 1; }; \
	done

deps-fuzz:
	$(call apt_install,$(FUZZ_PACKAGES),--no-install-recommends)

# 32-bit Wine for the Wine tier's 32-bit runs: the i386 handler where needed, wine32:i386 and
# gcc-multilib (tests/wine/setup-i386), then the preloaded library. Where this environment
# cannot run 32-bit programs at all, it says so and the 32-bit runs are skipped.
deps-wine32:
	@status=0; bash tests/wine/setup-i386 $(BUILD) || status=$$?; \
	case $$status in 0) ;; 3) exit 0 ;; *) exit 1 ;; esac; \
	for arch in i386 x86_64; do mkdir -p $(WINE32_PRELOAD)/lib/$$arch-linux-gnu; done; \
	gcc -m32 -O2 -fPIC -shared -Wall -Wextra -Werror -o $(WINE32_PRELOAD)/lib/i386-linux-gnu/libtavik-qemu-fixes.so \
	  tests/wine/preload/qemu_i386_fixes.c -ldl -lpthread; \
	gcc -m64 -O2 -fPIC -shared -Wall -Wextra -Werror -o $(WINE32_PRELOAD)/lib/x86_64-linux-gnu/libtavik-qemu-fixes.so \
	  tests/wine/preload/qemu_i386_fixes.c

# ---- Windows programs -------------------------------------------------------------------

dist: dist-win32 dist-win64
	@$(SUBMAKE) msi

dist-win32 dist-win64: dist-%:
	@$(call section,Windows build $* -> dist/$*)
	@$(CMAKE_CONFIGURE) -B $(BUILD)/$* \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/$(if $(filter win32,$*),i686,x86_64)-w64-mingw32.cmake \
	  -DTAVIK_DIST_DIR=$(DIST)/$*
	@cmake --build $(BUILD)/$* -j $(JOBS)

# The programs of dist/win32 are signed in place (their unsigned builds stay in
# build/unsigned/win32), then the package is built from them and signed: installer/build-msi.
# Without a vendor certificate (TAVIK_SIGN_PKCS12 or TAVIK_SIGN_CERT and TAVIK_SIGN_KEY, see
# README) the build makes a test certificate in build/signing.
msi: dist-win32
	@$(call section,Signed programs and package -> dist/tavik.msi)
	@bash installer/build-msi

# ---- Host build against winsim ----------------------------------------------------------

host: host-plain host-asan host-tsan

host-plain:
	@$(call section,Host build -> build/host)
	@$(CMAKE_CONFIGURE) -B $(BUILD)/host -DTAVIK_SANITIZE=
	@cmake --build $(BUILD)/host -j $(JOBS)

host-asan:
	@$(call section,Host build with AddressSanitizer -> build/asan)
	@$(CMAKE_CONFIGURE) -B $(BUILD)/asan -DTAVIK_SANITIZE=address
	@cmake --build $(BUILD)/asan -j $(JOBS)

host-tsan:
	@$(call section,Host build with ThreadSanitizer -> build/tsan)
	@$(CMAKE_CONFIGURE) -B $(BUILD)/tsan -DTAVIK_SANITIZE=thread
	@cmake --build $(BUILD)/tsan -j $(JOBS)

# ---- Tests ------------------------------------------------------------------------------

# The size limits apply to the programs as built: the unsigned copies of the signed ones.
# The package's tables are checked even when a program's check failed.
check-pe:
	@$(call section,Checks of the Windows programs)
	@status=0; \
	python3 tests/dist/check_pe.py $(if $(wildcard $(BUILD)/unsigned/win32),$(BUILD)/unsigned/win32,$(DIST)/win32) $(DIST)/win64 \
	  || status=1; \
	$(call section,Checks of the package's tables); \
	python3 tests/dist/check_msi.py $(DIST)/tavik.msi || status=1; \
	exit $$status

# Builds stop at the first failure; after that every suite runs, and the summary says which
# failed and how long each step took (each build, each suite). A suite that exits with 77 was
# skipped.
test:
	@mkdir -p $(BUILD); steps=$(BUILD)/build-steps; : > $$steps; \
	step() { local name=$$1 start=$$SECONDS; shift; "$$@"; printf '%6d s  %s\n' $$((SECONDS - start)) "$$name" >> $$steps; }; \
	step "installing what is missing" $(SUBMAKE) deps deps-wine deps-wine32; \
	$(if $(TAVIK_CCACHE_DIR),$(CCACHE) --zero-stats > /dev/null;) \
	step "build/win32 (dist/win32)" $(SUBMAKE) dist-win32; \
	step "build/win64 (dist/win64)" $(SUBMAKE) dist-win64; \
	step "the signed package (dist/tavik.msi)" $(SUBMAKE) msi; \
	step "build/host" $(SUBMAKE) host-plain; \
	step "build/asan" $(SUBMAKE) host-asan; \
	step "build/tsan" $(SUBMAKE) host-tsan; \
	$(if $(TAVIK_CCACHE_DIR),$(call section,Compiler cache: $(TAVIK_CCACHE_DIR)); $(CCACHE) --show-stats;) \
	$(SUBMAKE) run-tests BUILD_STEPS=$$steps

# Every suite on the builds as they are, without building. The winsim suites run JOBS tests at a
# time (virtual time, each test its own process); the Wine runs one at a time, alone (real time).
run-tests:
	@results=""; failed=0; times=""; \
	run() { local name=$$1 status=0 start=$$SECONDS; shift; "$$@" || status=$$?; \
	        times="$$times$$(printf '%6d s' $$((SECONDS - start)))  $$name\n"; case $$status in \
	          0) results="$$results  passed  $$name\n" ;; 77) results="$$results  skipped $$name\n" ;; \
	          *) results="$$results  FAILED  $$name\n"; failed=1 ;; esac; }; \
	run "Windows program checks" $(SUBMAKE) check-pe; \
	probed=$$(bash tests/sanitizer-probe $(BUILD) '$(ASAN_OPTIONS)'); \
	asan_options=$$(sed -n 's/^asan_options=//p' <<< "$$probed"); \
	tsan_wrapper=$$(sed -n 's/^tsan_wrapper=//p' <<< "$$probed"); \
	ctest_args="--output-on-failure --no-tests=error --timeout 600 -j $(JOBS)"; \
	$(call section,Tests: build/host); \
	run "tests (build/host)" ctest --test-dir $(BUILD)/host $$ctest_args -LE 'faults|explore'; \
	$(call section,The schedule explorer: build/host (tests/explore: each scenario for 1000 seeds; the sanitizer builds run 50 with their suites)); \
	run "the schedule explorer (build/host)" ctest --test-dir $(BUILD)/host $$ctest_args -L explore; \
	$(call section,The fault sweep: build/host); \
	run "the fault sweep (build/host)" ctest --test-dir $(BUILD)/host $$ctest_args -L faults; \
	$(call section,Tests: build/asan (ASAN_OPTIONS=$$asan_options)); \
	run "tests (build/asan)" env ASAN_OPTIONS="$$asan_options" UBSAN_OPTIONS='$(UBSAN_OPTIONS)' \
	  ctest --test-dir $(BUILD)/asan $$ctest_args; \
	$(call section,Tests: build/tsan (TSAN_OPTIONS=$(TSAN_OPTIONS))); \
	run "tests (build/tsan)" env TSAN_OPTIONS='$(TSAN_OPTIONS)' \
	  $$tsan_wrapper ctest --test-dir $(BUILD)/tsan $$ctest_args; \
	$(call section,Tests under Wine: tests/wine/run); \
	run "tests under Wine" bash tests/wine/run; \
	$(call section,Tests under Wine: tests/wine/run --arch win32 (32-bit prefix)); \
	run "tests under Wine (32-bit prefix)" bash tests/wine/run --arch win32; \
	$(call section,Tests under Wine: tests/wine/run --arch wow64 (32-bit programs in a 64-bit prefix)); \
	run "tests under Wine (WOW64)" bash tests/wine/run --arch wow64; \
	$(call section,The package under Wine: tests/wine/run --arch wow64 --package); \
	run "the package under Wine (WOW64)" bash tests/wine/run --arch wow64 --package; \
	$(call section,Time of each step); \
	$(if $(BUILD_STEPS),cat $(BUILD_STEPS);) \
	printf '%b' "$$times"; \
	$(call section,Summary); \
	printf '%b' "$$results"; \
	if [ $$failed != 0 ]; then echo "make test: FAILED"; exit 1; fi; \
	echo "make test: every suite passed"

# The fault sweep (CTest label "faults", part of the host build's tests) and its report: per
# product source file, the call sites failed and the fallible calls that no scenario reaches.
faults:
	@$(SUBMAKE) deps
	@$(SUBMAKE) host-plain
	@$(call section,Fault sweep)
	@rm -rf $(BUILD)/host/fault-sites
	@ctest --test-dir $(BUILD)/host -L faults --output-on-failure --no-tests=error --timeout 600
	@$(call section,Fault sweep report)
	@python3 tests/faults/fault_report.py $(BUILD)/host/fault-sites $(CURDIR)

# ---- Demo and benchmarks ----------------------------------------------------------------

REPLAY := $(BUILD)/host/tools/tavik-replay
ROUNDTRIP := $(BUILD)/host/tools/tavik-roundtrip
DEMO_SESSION := examples/demo.session
FIELD_SESSION := examples/field.session

demo:
	@$(SUBMAKE) deps
	@$(SUBMAKE) dist
	@$(SUBMAKE) host-plain
	@$(call section,Windows programs)
	@for exe in $(DIST)/win32/*.exe $(DIST)/win64/*.exe; do \
	  [ -f "$$exe" ] || continue; \
	  printf '%s  %d bytes\n    %s\n' "$${exe#$(CURDIR)/}" "$$(stat -c %s "$$exe")" "$$(file -b "$$exe")"; \
	done
	@echo "Host build: $(BUILD)/host"
	@$(call section,Replay of $(DEMO_SESSION))
	@$(REPLAY) $(DEMO_SESSION) --svg $(BUILD)/demo.svg --journal $(BUILD)/demo.jsonl
	@$(call section,Round trip: $(FIELD_SESSION) recorded by TavikRecord and replayed)
	@$(ROUNDTRIP) $(FIELD_SESSION) $(BUILD)/field-recorded.session

# The replay before the speed work on its report path: the last commit before that work. `make
# bench` builds that commit's tavik-replay (with its own agent and logon modules) once into
# build/bench-before, and bench_replay replays each of its logs with it too (--before), so that
# the figures before and after come from one run on one machine.
BENCH_BEFORE_COMMIT := 5eb827f5a4e7571667e4492e7955a6f40fac2e56
BENCH_BEFORE := $(BUILD)/bench-before
BENCH_BEFORE_REPLAY := $(BENCH_BEFORE)/host/tools/tavik-replay

bench:
	@$(SUBMAKE) deps
	@$(SUBMAKE) host-plain
	@$(SUBMAKE) bench-before
	@$(call section,Benchmarks)
	@found=0; before=""; \
	if [ -x $(BENCH_BEFORE_REPLAY) ] && [ "$$(cat $(BENCH_BEFORE)/commit 2>/dev/null)" = $(BENCH_BEFORE_COMMIT) ]; then \
	  before=$(BENCH_BEFORE_REPLAY); \
	fi; \
	for bench in $(BUILD)/host/bench/bench_*; do \
	  [ -f "$$bench" ] && [ -x "$$bench" ] || continue; \
	  found=1; echo "-- $${bench#$(CURDIR)/}"; \
	  if [ "$${bench##*/}" = bench_replay ] && [ -n "$$before" ]; then "$$bench" --before "$$before"; else "$$bench"; fi; \
	done; \
	[ $$found = 1 ] || echo "bench: no benchmarks built (build/host/bench/bench_*)"
	@$(SUBMAKE) deps-wine dist
	@$(call section,Figures under Wine: tests/wine/run --bench)
	@bash tests/wine/run --bench

# Builds the replay before into build/bench-before unless it is there already for that commit
# (build/bench-before/commit is written once it is built). It never fails `make bench`: when the
# commit is not in this checkout (a shallow clone) or does not build, it says so in one line and
# bench_replay prints the current figures alone.
.PHONY: bench-before
bench-before:
	@$(call section,The replay before $(BENCH_BEFORE_COMMIT) -> $(BENCH_BEFORE:$(CURDIR)/%=%))
	@if [ -x $(BENCH_BEFORE_REPLAY) ] && [ "$$(cat $(BENCH_BEFORE)/commit 2>/dev/null)" = $(BENCH_BEFORE_COMMIT) ]; then \
	  echo "bench: the replay before: $(BENCH_BEFORE_REPLAY:$(CURDIR)/%=%) (built already)"; exit 0; \
	fi; \
	if ! git -C $(CURDIR) cat-file -e '$(BENCH_BEFORE_COMMIT)^{commit}' 2> /dev/null; then \
	  echo "bench: commit $(BENCH_BEFORE_COMMIT) is not in this checkout (a shallow clone?): no figures before, the current ones alone"; \
	  exit 0; \
	fi; \
	rm -rf $(BENCH_BEFORE); mkdir -p $(BENCH_BEFORE)/src; log=$(BENCH_BEFORE)/build.log; \
	if { git -C $(CURDIR) archive $(BENCH_BEFORE_COMMIT) | tar -x -C $(BENCH_BEFORE)/src; } > $$log 2>&1 \
	   && cmake -G Ninja --log-level=WARNING -Wno-dev -S $(BENCH_BEFORE)/src -B $(BENCH_BEFORE)/host -DTAVIK_SANITIZE= \
	        >> $$log 2>&1 \
	   && cmake --build $(BENCH_BEFORE)/host -j $(JOBS) --target tavik-replay TavikCtrl TavikLogon >> $$log 2>&1; then \
	  echo $(BENCH_BEFORE_COMMIT) > $(BENCH_BEFORE)/commit; \
	  echo "bench: the replay before: $(BENCH_BEFORE_REPLAY:$(CURDIR)/%=%) (built)"; \
	else \
	  echo "bench: the replay before did not build (log: $${log#$(CURDIR)/}): no figures before, the current ones alone"; \
	fi

# The session parser under libFuzzer (a clang build in build/fuzz; what it finds is added to
# build/fuzz/corpus), then the agent's window with its own driver in the AddressSanitizer build.
# An input that breaks an invariant is kept in build/fuzz/artifacts; add it to tests/fuzz/corpus
# once the fault is fixed, and `make test` replays it from then on.
fuzz:
	@$(SUBMAKE) deps deps-fuzz
	@$(SUBMAKE) host-asan
	@$(call section,Fuzz build with clang and libFuzzer -> build/fuzz)
	@CC=clang CXX=clang++ $(CMAKE_CONFIGURE) -B $(BUILD)/fuzz -DTAVIK_SANITIZE=address -DTAVIK_LIBFUZZER=ON
	@cmake --build $(BUILD)/fuzz --target fuzz_session -j $(JOBS)
	@mkdir -p $(BUILD)/fuzz/corpus/session $(BUILD)/fuzz/artifacts
	@$(call section,The session parser for $(FUZZ_SECONDS) s)
	@cd $(BUILD)/fuzz && ASAN_OPTIONS='$(ASAN_OPTIONS)' UBSAN_OPTIONS='$(UBSAN_OPTIONS)' \
	  tests/fuzz/fuzz_session -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  -artifact_prefix=$(BUILD)/fuzz/artifacts/ corpus/session $(CURDIR)/tests/fuzz/corpus/session \
	  2>&1 | grep -v '^#[0-9]'
	@$(call section,The agent's window for $(FUZZ_SECONDS) s)
	@ASAN_OPTIONS='$(ASAN_OPTIONS)' UBSAN_OPTIONS='$(UBSAN_OPTIONS)' $(BUILD)/asan/tests/fuzz/fuzz_agent \
	  --seconds $(FUZZ_SECONDS) --seed $$(date +%s) --crash-dir $(BUILD)/fuzz/artifacts tests/fuzz/corpus/agent \
	  2>&1 | grep -v '^fuzz: .*corpus'

clean:
	rm -rf $(BUILD) $(DIST)
