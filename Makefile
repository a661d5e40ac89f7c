# conduo: the two commands of a fresh machine.
#   make demo   install what is missing, build, run the example
#   make test   install what is missing, build, run the suite (plain and sanitized,
#               and the concurrency tests under ThreadSanitizer)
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

.PHONY: all deps build demo test test-plain test-asan test-tsan fuzz bench clean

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
build: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	./$(BUILD)/bin/conduo_demo

test-plain: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

test-asan: deps
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCONDUO_SANITIZE=address,undefined -DCONDUO_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	cd $(BUILD_ASAN) && ctest -j $(JOBS) --output-on-failure

# ThreadSanitizer and AddressSanitizer cannot share a build: the tests
# labelled "concurrency" run once more in a build of their own.
test-tsan: deps
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DCONDUO_SANITIZE=thread -DCONDUO_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_TSAN) -j $(JOBS)
	cd $(BUILD_TSAN) && ctest -j $(JOBS) -L concurrency --output-on-failure

test: PACKAGES += $(BENCH_PACKAGES)
test: test-plain test-asan test-tsan

bench: PACKAGES += $(BENCH_PACKAGES)
bench: build
	./$(BUILD)/bin/transport_bench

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
