# qela_add_test(<target> LABEL <area> [TSAN] [ENVIRONMENT <VAR=value...>] SOURCES <files...>
#               LIBS <targets...>)
# One GoogleTest executable whose cases ctest discovers under the area's label. TSAN marks a
# suite that scripts/test builds and runs a second time in the ThreadSanitizer build (there only
# the targets of qela_tsan_tests are built).
add_custom_target(qela_tsan_tests)
add_custom_target(qela_fuzzers)

# Test code is compiled for a quick build in the sanitizer builds: -Og instruments it the same
# and takes a quarter of the time -O2 takes there. The code under test keeps the configuration's
# level, which is where the tests spend their time. The optimised build that runs the suites once
# more is there for what the optimiser does to the code under test, so its test code is quick to
# build too (about a third less than -O3); with benchmarks, whose kits sit in the timed paths,
# everything keeps -O3.
if(QELA_BUILD_BENCHMARKS)
  set(QELA_TEST_CODE_OPTIONS $<$<CONFIG:RelWithDebInfo>:-Og>)
else()
  set(QELA_TEST_CODE_OPTIONS $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
endif()

function(qela_add_test target)
  cmake_parse_arguments(T "TSAN;QT" "LABEL;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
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
  set_property(TARGET ${target} PROPERTY QELA_TEST_CODE TRUE)
  # A suite's program starts once for each of its cases. Position-independent and built with
  # AddressSanitizer and UndefinedBehaviorSanitizer, it has over a million relocations (the
  # checks' source locations and the globals' descriptors) to apply at each start, a third of
  # the start's time; linked at a fixed address it has none.
  if(QELA_SANITIZE)
    target_link_options(${target} PRIVATE -no-pie)
  endif()
  if(T_TSAN)
    add_dependencies(qela_tsan_tests ${target})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(environment)
  if(T_ENVIRONMENT)
    set(environment ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${target}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${environment}
    DISCOVERY_TIMEOUT 60)
endfunction()

# qela_preview(<target>): marks a program that shows screens in a real window, to be looked at
# under Xvfb, or a kit that only such programs use; no test runs them. The sanitizer build makes
# them only on request: the optimised build keeps them compiling, and in the sanitizer build they
# cost a fifteenth of its time and check nothing.
function(qela_preview target)
  if(QELA_SANITIZE)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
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

# _qela_folders_at_run_time(<target>): each definition NAME="<absolute path>" of the target that
# names a folder of this build, of the source tree or of the published vectors becomes a call
# that finds it when the test runs (testing/test_paths): a path of this checkout written into
# a test's objects would make them this checkout's alone, and a compiler cache could not fill
# another checkout's build with them. Such a NAME is then a C string, not a string literal.
function(_qela_folders_at_run_time target)
  get_target_property(definitions ${target} COMPILE_DEFINITIONS)
  if(NOT definitions OR target STREQUAL "qela_test_paths")
    return()
  endif()
  cmake_path(NORMAL_PATH QELA_TESTDATA_DIR OUTPUT_VARIABLE testdata)
  # The build folder lies in the source folder, so it is asked first.
  set(roots testdataPath ${testdata} buildPath ${CMAKE_BINARY_DIR} sourcePath ${PROJECT_SOURCE_DIR})
  set(rewritten)
  set(changed FALSE)
  foreach(definition IN LISTS definitions)
    if(definition MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=\"(/[^\"]*)\"$")
      set(name ${CMAKE_MATCH_1})
      cmake_path(NORMAL_PATH CMAKE_MATCH_2 OUTPUT_VARIABLE path)
      set(roots_left ${roots})
      while(roots_left)
        list(POP_FRONT roots_left call root)
        cmake_path(IS_PREFIX root ${path} NORMALIZE inside)
        if(inside)
          cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${root} OUTPUT_VARIABLE relative)
          string(REGEX REPLACE "/$" "" relative "${relative}")
          if(relative STREQUAL ".")
            set(relative "")
          endif()
          set(definition "${name}=::qela_test_paths::${call}(\"${relative}\")")
          set(changed TRUE)
          break()
        endif()
      endwhile()
    endif()
    list(APPEND rewritten "${definition}")
  endforeach()
  if(changed)
    set_property(TARGET ${target} PROPERTY COMPILE_DEFINITIONS "${rewritten}")
    target_link_libraries(${target} PRIVATE qela_test_paths)
  endif()
endfunction()

# qela_compile_test_code(<dir>): gives QELA_TEST_CODE_OPTIONS to every target under <dir> that is
# test code: the suites of qela_add_test, and every target whose sources all lie in testing/ or
# in a tests/ folder (the kits, fixtures and stand-in libraries), and turns the folders they name
# into ones found at run time (above). Called once all folders are in.
function(qela_compile_test_code dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|(STATIC|SHARED|MODULE|OBJECT)_LIBRARY)$")
      continue()
    endif()
    get_target_property(test_code ${target} QELA_TEST_CODE)
    if(NOT test_code)
      get_target_property(sources ${target} SOURCES)
      get_target_property(source_dir ${target} SOURCE_DIR)
      set(test_code TRUE)
      foreach(source ${sources})
        if(source MATCHES "^\\$<")
          set(test_code FALSE)
          break()
        endif()
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE
                   OUTPUT_VARIABLE path)
        cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${path} in_project)
        cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
        if(NOT in_project OR NOT (path MATCHES "^testing/" OR path MATCHES "(^|/)tests/"))
          set(test_code FALSE)
          break()
        endif()
      endforeach()
    endif()
    if(test_code)
      _qela_folders_at_run_time(${target})
      target_compile_options(${target} PRIVATE ${QELA_TEST_CODE_OPTIONS})
      # Test files of one target share most of their headers (Qt, GoogleTest, the fixtures)
      # and the templates they instantiate (GoogleTest's printers and matchers, nlohmann/json),
      # whose parsing and code are most of their compile time. Four files to a unit took about
      # half the time of one at a time; all files of a target as one unit took 61% of the time
      # of four to a unit (427 s against 704 s, the sanitizer build of the three largest
      # suites), and a unit's helpers keep names that no other file of its target uses.
      # GCC takes every file but the first of a batch for a header and then warns about helpers
      # in their unnamed namespaces, which is only right for a header.
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
      target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    qela_compile_test_code(${subdir})
  endforeach()
endfunction()
