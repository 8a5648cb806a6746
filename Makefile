# Developer entry points. `make test` is the test command of the README and of CI.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Share compiled objects between worktrees and build folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE := 5G

.PHONY: deps configure build test demo bench soak sanitize tsan fuzz clean serve package

deps:
	@scripts/install-deps

configure:
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: deps configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

demo: build
	@scripts/demo $(BUILD)/kelo

# The Debian package of the release build, in build-package/.
package: deps
	@cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
	@cmake --build build-package --target kelo -j $(JOBS)
	@cd build-package && cpack -G DEB

serve: build
	@$(BUILD)/kelo serve

bench: build
	@cmake --build $(BUILD) --target benchmarks -j $(JOBS)
	@scripts/run-benchmarks $(BUILD)

# Half an hour of mixed load on the service (SOAK_SECONDS to change it).
soak: build
	@bench/soak.sh $(BUILD)

sanitize:
	@$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DKELO_SANITIZE=address,undefined"

tsan:
	@G_SLICE=always-malloc $(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELO_SANITIZE=thread" CTEST_ARGS="$(TSAN_TESTS)"

# Fuzzes FUZZ_TARGET (psd_fuzz: the Photoshop reader; multipart_fuzz, json_body_fuzz,
# cookie_fuzz, static_path_fuzz: what a request brings in) for FUZZ_SECONDS (wall clock)
# from its seeds in fuzz/; new inputs collect in build-fuzz/corpus-FUZZ_TARGET.
FUZZ_SECONDS ?= 1800
FUZZ_TARGET ?= psd_fuzz
FUZZ_SEEDS = $(if $(filter psd_fuzz,$(FUZZ_TARGET)),fuzz/seeds,fuzz/seeds-$(patsubst %_fuzz,%,$(FUZZ_TARGET)))
fuzz: deps
	@CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DKELO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build-fuzz --target $(FUZZ_TARGET) -j $(JOBS)
	@mkdir -p build-fuzz/corpus-$(FUZZ_TARGET)
	@build-fuzz/$(FUZZ_TARGET) -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 -timeout=10 build-fuzz/corpus-$(FUZZ_TARGET) $(FUZZ_SEEDS)

clean:
	rm -rf build build-asan build-tsan build-fuzz build-package
