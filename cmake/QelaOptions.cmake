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
# Empty by default: a deployment names its witness; without one, device-key operations that need
# the witness report that none is configured rather than calling a host nobody runs.
set(QELA_WITNESS_BASE_URL "" CACHE STRING "Witness base URL (https, or empty for none)")

# The phone app's store pages, encoded in the login page's install QR codes.
set(QELA_IPHONE_STORE_URL "https://apps.apple.com/app/qela/id0000000000" CACHE STRING
    "Store page of the phone app for iPhone (https only)")
set(QELA_ANDROID_STORE_URL "https://play.google.com/store/apps/details?id=example.qela" CACHE STRING
    "Store page of the phone app for Android (https only)")

foreach(url QELA_SERVICE_BASE_URL QELA_WITNESS_BASE_URL QELA_IPHONE_STORE_URL QELA_ANDROID_STORE_URL)
  if(url STREQUAL "QELA_WITNESS_BASE_URL" AND "${${url}}" STREQUAL "")
    continue()
  endif()
  if(NOT "${${url}}" MATCHES "^https://")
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

# The maker's web domain shown in texts, and its official download page.
set(QELA_MAKER_DOMAIN "qela.example" CACHE STRING "The maker's web domain shown in texts")
set(QELA_DOWNLOAD_PAGE_URL "https://${QELA_MAKER_DOMAIN}/download" CACHE STRING
    "Official download page (https, on the maker's domain)")

# Self-update. The release platform is what the service's release policy is asked for; the
# service knows "windows" today, so a packager of a Linux channel names its own value here.
set(QELA_RELEASE_PLATFORM "windows" CACHE STRING "Platform value of the release-policy query")
# The ML-DSA-65 public key (1952 raw bytes) that update packages must be signed with. Left empty,
# the program carries no key and refuses every update package (the download page stays).
set(QELA_UPDATE_SIGNING_KEY_FILE "" CACHE FILEPATH "ML-DSA-65 update-signing public key (1952 bytes)")
option(QELA_TEST_SIGNING_KEY_ALLOWED
       "A test build: the update-signing key may be the repository's public test key" OFF)
set(QELA_TEST_SIGNING_KEY_FILE "${CMAKE_CURRENT_LIST_DIR}/../testing/golden/update/update-signing.pub")
string(REGEX REPLACE "^https://([^/:]+).*$" "\\1" _qela_service_host "${QELA_SERVICE_BASE_URL}")
set(QELA_UPDATE_HOSTS "${QELA_MAKER_DOMAIN};www.${QELA_MAKER_DOMAIN};${_qela_service_host}"
    CACHE STRING "Hosts update packages may be downloaded from")
set(QELA_UPDATE_PORT "443" CACHE STRING "Port of the update hosts")
set(QELA_STORE_HOSTS "apps.apple.com;play.google.com" CACHE STRING
    "App-store hosts a release policy's store link may name besides the update hosts")

if(NOT QELA_DOWNLOAD_PAGE_URL MATCHES "^https://")
  message(FATAL_ERROR "QELA_DOWNLOAD_PAGE_URL must be an https URL")
endif()
if(NOT QELA_RELEASE_PLATFORM MATCHES "^[a-z0-9_-]+$")
  message(FATAL_ERROR "QELA_RELEASE_PLATFORM must be lower-case letters, digits, '_' or '-'")
endif()
if(NOT QELA_UPDATE_PORT MATCHES "^[1-9][0-9]*$" OR QELA_UPDATE_PORT GREATER 65535)
  message(FATAL_ERROR "QELA_UPDATE_PORT must be a port number")
endif()
foreach(host ${QELA_UPDATE_HOSTS} ${QELA_STORE_HOSTS})
  if(NOT host MATCHES "^[A-Za-z0-9.-]+$")
    message(FATAL_ERROR "update host '${host}' is not a host name")
  endif()
endforeach()
if(NOT QELA_UPDATE_SIGNING_KEY_FILE STREQUAL "")
  if(NOT IS_ABSOLUTE "${QELA_UPDATE_SIGNING_KEY_FILE}" OR NOT EXISTS "${QELA_UPDATE_SIGNING_KEY_FILE}")
    message(FATAL_ERROR "QELA_UPDATE_SIGNING_KEY_FILE must name an existing file by its absolute path")
  endif()
  file(SIZE "${QELA_UPDATE_SIGNING_KEY_FILE}" _qela_key_size)
  if(NOT _qela_key_size EQUAL 1952)
    message(FATAL_ERROR "QELA_UPDATE_SIGNING_KEY_FILE must hold 1952 bytes; it has ${_qela_key_size}")
  endif()
  include(QelaSigningKey)
  qela_check_update_signing_key("${QELA_UPDATE_SIGNING_KEY_FILE}" "${QELA_TEST_SIGNING_KEY_FILE}"
                                "${QELA_TEST_SIGNING_KEY_ALLOWED}")
endif()
