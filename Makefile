# Postrix: the two commands of the README, and the builds behind them.
#   make demo   build, make a post office in a fresh temporary folder, run examples/demo.tcl
#   make test   build (plain, with sanitizers, and the clang fuzzer) and run every test
#   make soak   the long forms: the durability suites, then the command fuzzer for an hour
#               and the MIME intake, IMAP, SMTP and LMTP fuzzers for half an hour each, from random
#               seeds (make test fuzzes from a fixed one, so that its runs repeat)
#   make bench  build, run the benchmark suite (QUICK=1: small sizes, under a minute)
#   make install, make clean

BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
MIME_FUZZ_SECONDS ?= 30
SMTP_FUZZ_SECONDS ?= 30
LMTP_FUZZ_SECONDS ?= 30
FUZZ_SEED  ?= 1
IMAP_FUZZ_SECONDS ?= 30
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build asan fuzz test soak demo install bench clean format

all: build

deps:
	@sh scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) >$(BUILD)/build.log 2>&1 || { cat $(BUILD)/build.log; exit 1; }
	@grep -E 'warning:' $(BUILD)/build.log || true

asan: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DPOSTRIX_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS) >$(ASAN_BUILD)/build.log 2>&1 || { cat $(ASAN_BUILD)/build.log; exit 1; }
	@grep -E 'warning:' $(ASAN_BUILD)/build.log || true

fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DPOSTRIX_FUZZ=ON -DPOSTRIX_FUZZ_SECONDS=$(FUZZ_SECONDS) \
	  -DPOSTRIX_MIME_FUZZ_SECONDS=$(MIME_FUZZ_SECONDS) -DPOSTRIX_SMTP_FUZZ_SECONDS=$(SMTP_FUZZ_SECONDS) \
	  -DPOSTRIX_LMTP_FUZZ_SECONDS=$(LMTP_FUZZ_SECONDS) \
	  -DPOSTRIX_IMAP_FUZZ_SECONDS=$(IMAP_FUZZ_SECONDS) -DPOSTRIX_FUZZ_SEED=$(FUZZ_SEED) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) >$(FUZZ_BUILD)/build.log 2>&1 || { cat $(FUZZ_BUILD)/build.log; exit 1; }
	@grep -E 'warning:' $(FUZZ_BUILD)/build.log || true

test: build asan fuzz
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)
	ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j $(JOBS)

# The long forms: the crash, power-loss, concurrency, directory and fault suites in the
# plain build, each printing its figures; then the command, MIME intake, IMAP, SMTP and LMTP fuzzers.
soak: build
	POSTRIX_SOAK=1 ctest --test-dir $(BUILD) -L durability --output-on-failure --verbose
	$(MAKE) fuzz FUZZ_SECONDS=3600 MIME_FUZZ_SECONDS=1800 IMAP_FUZZ_SECONDS=1800 \
	  SMTP_FUZZ_SECONDS=1800 LMTP_FUZZ_SECONDS=1800 FUZZ_SEED=0
	ctest --test-dir $(FUZZ_BUILD) --output-on-failure

demo: build
	@sh scripts/demo.sh $(BUILD)

bench: build
	@sh scripts/install-deps.sh bench
	tclsh bench/run.tcl -build $(BUILD) $(if $(filter-out 0,$(QUICK)),-quick)

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h' '*.c')
