# conduo: the two commands of a fresh machine.
#   make demo   install what is missing, build the library, the libraries it
#               loads at run time and the demo, run the demo
#   make test   install what is missing, build everything, run the suite (plain
#               and sanitized, and the concurrency tests under ThreadSanitizer),
#               and end with one line per build giving its counts
#   make fuzz   build the fuzzers with clang and run each for FUZZ_SECONDS
#   make bench  install what is missing, build, run conduo side by side with
#               ZeroMQ and NNG (the table also goes to build/bench/)

BUILD       ?= build
BUILD_ASAN  ?= build-asan
BUILD_TSAN  ?= build-tsan
BUILD_FUZZ  ?= build-fuzz
FUZZ_SECONDS ?= 20
JOBS        ?= $(shell nproc)
CMAKE_FLAGS ?=

# Debian packages the build and the tests need.
PACKAGES := cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev \
            libtirpc-dev libssl-dev uuid-dev openssl tinyproxy
# The peers the benchmark compares conduo with; only the benchmark and the
# suite (which runs it once as a smoke test) need them.
BENCH_PACKAGES := libzmq3-dev libnng-dev

.PHONY: all deps configure build demo test test-plain test-asan test-tsan fuzz bench clean

all: build

deps:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    export DEBIAN_FRONTEND=noninteractive; \
	    apt-get update -q && apt-get install -y --no-install-recommends $$missing; \
	  else \
	    echo "conduo needs these Debian packages; install them as root:"; \
	    echo "  apt-get install -y --no-install-recommends$$missing"; \
	    exit 1; \
	  fi; \
	fi

# Configured every time (a fraction of a second), so that a build made
# before the bench packages were installed finds them.
configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The demo's target pulls in only what it runs with: the library and the
# libraries the library loads at run time.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target conduo_demo
	$(BUILD)/bin/conduo_demo

# Each build's ctest keeps its output in ctest.log beside it (removed first,
# so that a build that fails to compile leaves none) for the summary of
# make test.
test-plain: build
	rm -f $(BUILD)/ctest.log
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --output-log ctest.log

test-asan: deps
	rm -f $(BUILD_ASAN)/ctest.log
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCONDUO_SANITIZE=address,undefined -DCONDUO_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	cd $(BUILD_ASAN) && ctest -j $(JOBS) --output-on-failure --output-log ctest.log

# ThreadSanitizer and AddressSanitizer cannot share a build: the tests
# labelled "concurrency" run once more in a build of their own.
test-tsan: deps
	rm -f $(BUILD_TSAN)/ctest.log
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DCONDUO_SANITIZE=thread -DCONDUO_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_TSAN) -j $(JOBS)
	cd $(BUILD_TSAN) && ctest -j $(JOBS) -L concurrency --output-on-failure --output-log ctest.log

# One line for a build ($(1) its name, $(2) its folder): the counts of the
# summary line that ends its ctest.log.
define test_summary
counts=$$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$$/\1 \2/p' \
  $(2)/ctest.log 2>/dev/null | tail -n 1); \
if [ -n "$$counts" ]; then \
  set -- $$counts; printf '%-11s %5d passed, %d failed\n' "$(1):" $$(($$2 - $$1)) $$1; \
else \
  printf '%-11s no tests ran (see above)\n' "$(1):"; \
fi
endef

# All three builds run whatever the others gave; make fails when one failed.
test: PACKAGES += $(BENCH_PACKAGES)
test: deps
	@failed=0; \
	for part in plain asan tsan; do $(MAKE) --no-print-directory test-$$part || failed=1; done; \
	echo; \
	$(call test_summary,plain,$(BUILD)); \
	$(call test_summary,ASan+UBSan,$(BUILD_ASAN)); \
	$(call test_summary,TSan,$(BUILD_TSAN)); \
	exit $$failed

bench: PACKAGES += $(BENCH_PACKAGES)
bench: build
	$(BUILD)/bin/transport_bench

# A build of its own, with clang, AddressSanitizer, UndefinedBehaviorSanitizer
# and libFuzzer; only the fuzzers are built, then each runs for a while.
fuzz: PACKAGES += clang
fuzz: deps
	cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCONDUO_FUZZ=ON -DCONDUO_FUZZ_SECONDS=$(FUZZ_SECONDS) -DCONDUO_SANITIZE=address,undefined \
	  -DCONDUO_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN) $(BUILD_FUZZ)
