# qela_add_test(<target> LABEL <area> [TSAN] SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable whose cases ctest discovers under the area's label. TSAN marks a
# suite that scripts/test builds and runs a second time in the ThreadSanitizer build (there only
# the targets of qela_tsan_tests are built).
add_custom_target(qela_tsan_tests)
add_custom_target(qela_fuzzers)

function(qela_add_test target)
  cmake_parse_arguments(T "TSAN;QT" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "qela_add_test(${target}) needs a LABEL")
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} qela_warnings GTest::gtest GTest::gmock)
  if(T_QT)
    target_link_libraries(${target} PRIVATE qela_qt_test_main)
  else()
    target_link_libraries(${target} PRIVATE GTest::gtest_main)
  endif()
  target_compile_definitions(${target} PRIVATE
    QELA_TESTDATA_DIR="${QELA_TESTDATA_DIR}"
    QELA_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  if(T_TSAN)
    add_dependencies(qela_tsan_tests ${target})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${target}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

# qela_add_fuzzer(<target> SOURCES <files...> LIBS <targets...>): a libFuzzer binary, built only
# with QELA_BUILD_FUZZERS under clang; scripts/fuzz runs every one of them.
function(qela_add_fuzzer target)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT QELA_BUILD_FUZZERS)
    return()
  endif()
  add_executable(${target} ${F_SOURCES})
  target_link_libraries(${target} PRIVATE ${F_LIBS})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(qela_fuzzers ${target})
endfunction()
