# The update-signing key a build carries must not be the repository's test key: its seed is
# public, so a program that ships it installs updates anyone can sign. Only a build that says
# it is a test build (QELA_TEST_SIGNING_KEY_ALLOWED) may carry it.
#
# Included by QelaOptions, or run alone by the tests of this check:
#   cmake -DKEY_FILE=<key> -DTEST_KEY_FILE=<test key> [-DALLOWED=ON] -P QelaSigningKey.cmake

function(qela_check_update_signing_key key_file test_key_file allowed)
  file(SHA256 "${key_file}" _key)
  file(SHA256 "${test_key_file}" _test_key)
  if(_key STREQUAL _test_key AND NOT allowed)
    message(FATAL_ERROR
      "QELA_UPDATE_SIGNING_KEY_FILE is the repository's test key, whose seed is public: a "
      "program built with it installs updates that anyone can sign. Name the release key, or "
      "set QELA_TEST_SIGNING_KEY_ALLOWED=ON for a test build.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  qela_check_update_signing_key("${KEY_FILE}" "${TEST_KEY_FILE}" "${ALLOWED}")
endif()
