# Front door of the project. Every target first installs missing Debian packages.
.PHONY: deps build asan test demo format tidy clean

JOBS ?= $(shell nproc)

deps:
	@scripts/install-deps

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)

test: build asan
	ctest --preset release
	ctest --preset asan

demo: build
	@scripts/demo

format: deps
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

tidy: deps
	@scripts/install-deps clang-tidy-16 clang-16
	@cmake --preset release >/dev/null
	@git ls-files '*.cpp' | grep -v '^tests/' | xargs -P $(JOBS) -n 4 clang-tidy-16 -p build --quiet

clean:
	rm -rf build build-asan
