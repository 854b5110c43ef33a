# Build-time settings. Each becomes a constant in a generated header of the module that needs it;
# nothing here is read from the environment at run time.
option(QELA_BUILD_TESTS "Build the test suites" ON)
option(QELA_BUILD_BENCHMARKS "Build the Google Benchmark targets" OFF)
option(QELA_BUILD_FUZZERS "Build the libFuzzer targets (needs clang)" OFF)
option(QELA_WERROR "Treat warnings as errors" OFF)
option(QELA_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(QELA_TSAN "Build with ThreadSanitizer" OFF)
option(QELA_ALLOW_SOFTWARE_KEYS "Let the software key provider stand in for a TPM" OFF)

set(QELA_SERVICE_BASE_URL "https://api.qela.example" CACHE STRING "Service base URL (https only)")
set(QELA_WITNESS_BASE_URL "https://witness.qela.example" CACHE STRING "Witness base URL (https only)")

foreach(url QELA_SERVICE_BASE_URL QELA_WITNESS_BASE_URL)
  if(NOT ${url} MATCHES "^https://")
    message(FATAL_ERROR "${url} must be an https URL")
  endif()
endforeach()
