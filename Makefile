# The two commands a newcomer needs: `make run` and `make test`. Everything else is optional.
# Build trees live under build/<preset>; CMakePresets.json holds the settings.

RUN_DEPS   := g++ cmake make liburing-dev
TEST_DEPS  := $(RUN_DEPS) libgtest-dev libgmock-dev python3 clang libclang-rt-14-dev
BENCH_DEPS := $(RUN_DEPS) libbenchmark-dev wrk
FUZZ_DEPS  := $(RUN_DEPS) clang libclang-rt-14-dev
LINT_DEPS  := $(RUN_DEPS) clang-tidy clang-format

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 60
FUZZ_CI_SECONDS ?= 15

.PHONY: run test test-release test-asan test-tsan test-fuzz bench bench-factor fuzz fuzz-build \
        deps-run deps-test deps-bench deps-fuzz deps-lint clean faults release-service lint

# Ctrl+C is the service's way to end, with status 2: that counts as success here, every other
# status passes through. Ctrl+C reaches the shell too, which the trap keeps alive to report
# the status instead of dying by the signal.
run: deps-run release-service
	@trap : INT; ./build/release/service || { status=$$?; [ $$status -eq 2 ] || exit $$status; }

# The optimised binary alone, for running it, the fault campaign and the package.
release-service:
	cmake --preset release -DBUILD_TESTS=OFF >/dev/null
	cmake --build --preset release --target service -j $(JOBS)

test: deps-test lint test-release test-asan test-fuzz test-tsan

# clang-tidy with .clang-tidy on every source file of src/, with the flags the build gives it
# (compile_commands.json of a configure-only tree), one file a job; any finding fails. The
# files that choose between the Linux and the POSIX calls are read a second time as the POSIX
# build compiles them. Then every source and header against .clang-format.
LINT_POSIX_FILES = $(shell grep -lE 'SERVICE_(LINUX|GLIBC|POSIX_ONLY|HAVE_URING)' -r src --include='*.cc')

lint: deps-lint
	cmake --preset release -B build/lint -DBUILD_TESTS=OFF >/dev/null
	cmake --preset posix -B build/lint-posix -DBUILD_TESTS=OFF >/dev/null
	run-clang-tidy -quiet -p build/lint -j $(JOBS) '^$(CURDIR)/src/' >build/lint/tidy.log 2>&1 || \
	  { grep -A3 -E 'warning:|error:' build/lint/tidy.log; exit 1; }
	run-clang-tidy -quiet -p build/lint-posix -j $(JOBS) $(addprefix '^$(CURDIR)/,$(addsuffix $$',$(LINT_POSIX_FILES))) \
	  >build/lint-posix/tidy.log 2>&1 || { grep -A3 -E 'warning:|error:' build/lint-posix/tidy.log; exit 1; }
	find src tests bench fuzz -name '*.cc' -o -name '*.h' | xargs clang-format --dry-run --Werror
	@echo "lint: clean"

test-release:
	cmake --preset release -DBUILD_TESTS=ON >/dev/null
	cmake --build --preset release -j $(JOBS)
	ctest --preset release -j $(JOBS)

test-asan:
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# Everything that runs on more than one thread, under ThreadSanitizer: the server over real
# sockets (many clients at once included), connections handed from loop to loop, wakes from
# other threads, a ring that fails while it serves, and the running total.
test-tsan:
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan --target server_tests endpoints_tests -j $(JOBS)
	ctest --preset tsan -R '^(ServerTest|ServerTestOneLoop|Engine|Addierer|Loop|RingFailsDuringAGracefulClose)[.]|/(Spread|RingFails)[.]' -j $(JOBS)

bench: deps-bench
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	for b in build/bench/*_bench; do $$b; done

# The factoriser beside coreutils `factor` on fixed-seed samples of hard numbers (10 000 a
# class), every answer checked, then a million random 64-bit values checked: on both curve
# kernels, the eight-lane one where the processor has AVX-512 IFMA (preset bench), then the
# two-lane one, from a build without the vector kernel (preset bench-two-lanes), which is the
# path of every other processor. BENCH_FACTOR_ARGS go to both runs (for example
# BENCH_FACTOR_ARGS="--count 1000 --check 0"); FACTOR_KERNELS="two" runs one of them.
FACTOR_KERNELS ?= eight two
BENCH_FACTOR_ARGS ?=

bench-factor: deps-bench
	@set -e; for kernel in $(FACTOR_KERNELS); do \
	  case $$kernel in \
	    eight) preset=bench; \
	      if ! grep -qw avx512ifma /proc/cpuinfo; then \
	        echo "== no eight-lane kernel: this processor lacks AVX-512 IFMA"; continue; fi ;; \
	    two) preset=bench-two-lanes ;; \
	    *) echo "FACTOR_KERNELS: eight or two, not $$kernel"; exit 2 ;; \
	  esac; \
	  cmake --preset $$preset >/dev/null; \
	  cmake --build --preset $$preset --target factor_compare -j $(JOBS); \
	  echo "== $$kernel-lane kernel (build/$$preset)"; \
	  ./build/$$preset/factor_compare --kernel $$kernel $(BENCH_FACTOR_ARGS); \
	done

# Runs every built fuzz target for $(1) seconds on a scratch copy of its checked-in corpus
# (build/fuzz/corpus-<target>, kept between runs), with fuzz/<name>.dict or the HTTP one.
# A crash, leak, hang (25 s for one input) or broken invariant stops the run with the log's
# end; the input is left in build/fuzz/findings/. Such an input goes into
# fuzz/corpus/<target>/, which every build replays, together with a test of the fix.
define run-fuzzers
	@mkdir -p build/fuzz/findings
	@for f in build/fuzz/*_fuzz; do \
	  name=$$(basename $$f); work=build/fuzz/corpus-$$name; \
	  dict=fuzz/$${name%_fuzz}.dict; [ -f $$dict ] || dict=fuzz/http.dict; \
	  mkdir -p $$work && cp -r fuzz/corpus/$$name/. $$work/ && \
	  echo "fuzzing $$name for $(1) s" && \
	  if ! $$f $$work -dict=$$dict -max_total_time=$(1) -timeout=25 -print_final_stats=1 \
	      -artifact_prefix=build/fuzz/findings/$$name- >build/fuzz/$$name.log 2>&1; then \
	    tail -n 40 build/fuzz/$$name.log; \
	    echo "$$name failed; the input is in build/fuzz/findings/"; exit 1; \
	  fi; \
	  grep -E '^Done [0-9]+ runs' build/fuzz/$$name.log; \
	done
endef

# A long search: every fuzz target for FUZZ_SECONDS (for example FUZZ_SECONDS=3600 each).
fuzz: deps-fuzz fuzz-build
	$(call run-fuzzers,$(FUZZ_SECONDS))

# Part of `make test`: every fuzz target for FUZZ_CI_SECONDS, on top of the corpus replay
# that the other builds do.
test-fuzz: fuzz-build
	$(call run-fuzzers,$(FUZZ_CI_SECONDS))

fuzz-build:
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

# The whole fault campaign against the optimised binary on port 8080 (a few minutes); its
# cheap faults also run in `make test`. It stops at once if another program has the port.
faults: deps-run release-service
	python3 tools/faults.py --binary build/release/service

deps-run:  ; @./tools/ensure-packages $(RUN_DEPS)
deps-test: ; @./tools/ensure-packages $(TEST_DEPS)
deps-bench: ; @./tools/ensure-packages $(BENCH_DEPS)
deps-fuzz: ; @./tools/ensure-packages $(FUZZ_DEPS)
deps-lint: ; @./tools/ensure-packages $(LINT_DEPS)

# The charts of docs/measurements.md, redrawn from the data files beside them.
.PHONY: charts
charts: ; @./tools/ensure-packages python3-matplotlib && /usr/bin/python3 bench/plot.py

clean:
	rm -rf build

# Installation, the Debian package, and what the package and interoperability tests need: the
# packaging tools, the proxies and clients they drive, and Node.js with the pinned OpenAPI
# validator (npm ci into build/node from tests/interop's lock file).
PACKAGE_DEPS := $(RUN_DEPS) dpkg-dev file
TEST_DEPS += dpkg-dev file lintian systemd nginx-light haproxy curl wget apache2-utils \
             $(if $(shell command -v node && command -v npm),,nodejs npm)
NODE_DIR := build/node

.PHONY: package deps-package

package: deps-package release-service
	cd build/release && cpack
	@ls build/release/package/*.deb

deps-package: ; @./tools/ensure-packages $(PACKAGE_DEPS)

test-release test-asan: $(NODE_DIR)/node_modules/.package-lock.json
$(NODE_DIR)/node_modules/.package-lock.json: tests/interop/package.json tests/interop/package-lock.json
	mkdir -p $(NODE_DIR) && cp tests/interop/package.json tests/interop/package-lock.json $(NODE_DIR)/
	cd $(NODE_DIR) && npm ci --no-audit --no-fund --loglevel=error

# The server on its plain POSIX calls instead of the Linux ones (preset posix), against the
# server's socket tests: what a port to another system starts from. The same build leaves out
# the eight-lane curve kernel (FACTOR_VECTOR_KERNEL off), so the factoriser's tests run here
# on the two-lane path too, as on any processor without AVX-512 IFMA. One more build of the
# server and factor libraries and their tests, run by `make test`.
POSIX_TESTS := ^(ServerTest|ServerTestOneLoop|Engine|Loop|Listener|UsableCpus|Platform)[.]|/Spread[.]

.PHONY: test-posix

test: test-posix

test-posix:
	cmake --preset posix >/dev/null
	cmake --build --preset posix --target server_tests factor_tests -j $(JOBS)
	ctest --preset posix -R '$(POSIX_TESTS)' -j $(JOBS)
	./build/posix/factor_tests --gtest_brief=1

# The 64-bit Arm build (cmake/aarch64-linux-gnu.cmake, preset arm64): cross-built with Debian's
# aarch64 toolchain and tested here under qemu's user-mode emulator, beside the native
# optimised binary and package, which it is compared with. tools/ensure-arm64 sets up the
# cross toolchain, the emulator and Debian's arm64 GoogleTest and runtimes (multiarch).
.PHONY: test-arm64 package-arm64 deps-arm64

test: test-arm64

test-arm64: deps-test deps-arm64
	cmake --preset release >/dev/null
	cmake --build --preset release --target service service_static -j $(JOBS)
	cmake --preset arm64 >/dev/null
	cmake --build --preset arm64 -j $(JOBS)
	ctest --preset arm64 -j $(JOBS)

# Into build/release/package/, beside the amd64 package.
package: package-arm64
package-arm64: deps-package deps-arm64
	cmake --preset arm64 >/dev/null
	cmake --build --preset arm64 --target service -j $(JOBS)
	cd build/arm64 && cpack -B $(CURDIR)/build/release/package

deps-arm64: ; @./tools/ensure-arm64

# The container image (deploy/Containerfile): the statically linked, stripped service alone,
# for amd64 from the native optimised tree and for arm64 from the cross build, into podman's
# storage as teiler-addierer:1.0.0-amd64 and -arm64 (and teiler-addierer:1.0.0 for this
# machine), and the manifest list of both as an OCI archive for a registry:
# build/image/teiler-addierer-1.0.0.tar (tools/build-image). catatonit is what
# `podman kube play` starts each pod with; the emulator runs the arm64 image in the tests.
IMAGE_DEPS := podman buildah runc catatonit
IMAGE_ARCHIVE := build/image/teiler-addierer-1.0.0.tar
TEST_DEPS += $(IMAGE_DEPS) qemu-user-static

.PHONY: image deps-image

image: deps-image deps-arm64
	cmake --preset release >/dev/null
	cmake --build --preset release --target service_static -j $(JOBS)
	cmake --preset arm64 >/dev/null
	cmake --build --preset arm64 --target service_static -j $(JOBS)
	./tools/build-image $(IMAGE_ARCHIVE) amd64=build/release/service_static \
	    arm64=build/arm64/service_static

deps-image: ; @./tools/ensure-packages $(IMAGE_DEPS)
