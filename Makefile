# Front door of the project. Every target first installs missing Debian packages.
.PHONY: deps build asan test demo bench fuzz fuzz-smoke deb format tidy clean

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

deps:
	@scripts/install-deps

# build and demo compile the plugin only; test compiles everything, test programs included.
build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target ferncastle

asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)

test: deps asan
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)
	ctest --preset release
	ctest --preset asan
	@$(MAKE) --no-print-directory fuzz-smoke

# Benchmarks print figures and ratios; nothing fails on a slow machine.
bench: build
	@scripts/install-deps hyperfine time openssl jq bc
	@bench/run

# Each fuzz target runs FUZZ_SECONDS seconds; fuzz-smoke runs 10 s each over the seed corpora.
fuzz: deps
	@scripts/install-deps clang-16 libclang-rt-16-dev
	@scripts/fuzz $(FUZZ_SECONDS)

fuzz-smoke: deps
	@scripts/install-deps clang-16 libclang-rt-16-dev
	@scripts/fuzz --smoke

deb: build
	@cd build && cpack -G DEB

demo: build
	@scripts/demo

format: deps
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

tidy: deps
	@scripts/install-deps clang-tidy-16 clang-16
	@cmake --preset release >/dev/null
	@git ls-files '*.cpp' | grep -v '^tests/' | xargs -P $(JOBS) -n 4 clang-tidy-16 -p build --quiet

clean:
	rm -rf build build-asan build-fuzz
