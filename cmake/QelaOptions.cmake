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

# The native host's two data resources, embedded into the program when it is built: the trust
# roots (the LocalTrust document) and the action policy, each a JSON file of 1 to 65536 bytes.
# Left empty, the program carries none and device-key mode is unavailable.
set(QELA_SCR_TRUST_ROOTS_FILE "" CACHE FILEPATH "Trust-roots JSON built into the program (empty: none)")
set(QELA_SCR_ACTION_POLICY_FILE "" CACHE FILEPATH "Action-policy JSON built into the program (empty: none)")

foreach(resource QELA_SCR_TRUST_ROOTS_FILE QELA_SCR_ACTION_POLICY_FILE)
  if(NOT "${${resource}}" STREQUAL "")
    if(NOT IS_ABSOLUTE "${${resource}}" OR NOT EXISTS "${${resource}}"
       OR IS_DIRECTORY "${${resource}}")
      message(FATAL_ERROR "${resource} must name an existing file by its absolute path")
    endif()
    file(SIZE "${${resource}}" resource_size)
    if(resource_size EQUAL 0 OR resource_size GREATER 65536)
      message(FATAL_ERROR "${resource} must be 1 to 65536 bytes; it has ${resource_size}")
    endif()
  endif()
endforeach()
