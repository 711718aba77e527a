# BRIVANE_SANITIZE builds everything (our code and the BLAKE3 sources alike) with
# AddressSanitizer and UndefinedBehaviorSanitizer. Any finding stops the process: undefined
# behaviour is not recovered from, so a test cannot pass over it.
#
# The run-time options the tests run with are in BRIVANE_SANITIZER_ENV: CTest sets them on
# every test, and the processes a test starts inherit them. BRIVANE_SANITIZE_LEAKS=ON (what
# scripts/test and so CI use) turns leak detection on.
option(BRIVANE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(BRIVANE_SANITIZE_LEAKS "With BRIVANE_SANITIZE: fail a test on memory leaks" OFF)

# The default of the options for what a sanitizer build leaves out: it is there to run the
# tests, so by default it builds nothing that runs no test code under its sanitizers (the
# benchmarks, the link checks, the fuzz target, which carries its own).
if(BRIVANE_SANITIZE)
  set(BRIVANE_UNLESS_SANITIZED OFF)
else()
  set(BRIVANE_UNLESS_SANITIZED ON)
endif()

# The vptr check is left out: libstdc++'s shared_ptr code compiled into our programs also
# serves WebKit's script engine, whose objects carry no type information the check can read,
# so it reports an invalid vptr when the engine releases a context (a false finding that
# ends the window's process).
set(BRIVANE_SANITIZER_ENV "")
if(BRIVANE_SANITIZE)
  set(_brv_sanitize -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${_brv_sanitize})
  add_link_options(${_brv_sanitize})
  if(BRIVANE_SANITIZE_LEAKS)
    set(_brv_leaks 1)
  else()
    set(_brv_leaks 0)
  endif()
  # abort_on_error: a finding ends the process by SIGABRT, which no test mistakes for an
  # ordinary failing exit status. Reports go to standard error, so CTest shows them.
  set(BRIVANE_SANITIZER_ENV
    "ASAN_OPTIONS=detect_leaks=${_brv_leaks}:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1"
    "UBSAN_OPTIONS=print_stacktrace=1:abort_on_error=1")
endif()
