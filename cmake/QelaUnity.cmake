# qela_unity_build(<dir>): compiles the files of every library and program under <dir> a few at
# a time as one unit (CMake's unity build), as qela_compile_test_code does for test code. Most
# of a file's compile time here is spent parsing the headers every file shares (Qt, QCoro,
# nlohmann/json, the standard library), once per file; in a batch they are parsed once. Called
# once all folders are in, after qela_compile_test_code, whose targets keep their own batches.
#
# Files of one batch share one scope, so two helpers of one name in the unnamed namespaces (or
# as static functions) of two files of a target do not compile together: such files are listed
# in QELA_UNITY_COMPILED_ALONE below, each with its reason.
#
# GCC takes every file of a unit but the first for a header, and warns (-Wsubobject-linkage)
# where a class there holds a type of no linkage or of an unnamed namespace. GCC 12 declares a
# coroutine's frame where the coroutine is, so every coroutine that keeps a lambda or a value of
# a type of its file's unnamed namespace across a suspension draws it: in a real header the
# warning would be right, in a unit it is not, so batched targets go without it. The fifty-odd
# files that draw it used to be compiled alone, each parsing the shared headers for itself; the
# hazard the warning guards against, an unnamed namespace in a real header, scripts/test
# refuses by itself.

# Eight, as measured on the sanitizer build of the four largest libraries (62 files): compiled
# four at a time they took 18% less CPU time than one at a time, eight at a time 26% less and
# sixteen at a time 27% less; eight leaves more units to run side by side and recompiles fewer
# files after an edit.
set(QELA_UNITY_BATCH_SIZE 8 CACHE STRING
    "Files compiled as one unit in the libraries and programs (0: all files of a target)")

# Paths below the project, each compiled on its own, with a name that another file of their
# target has as well.
set(QELA_UNITY_COMPILED_ALONE
  base/src/base64url.cpp                          # kAlphabet, kAlphabetIndex (base64.cpp)
  pqcrypto/src/mlkem768.cpp                       # kN, kQ, Poly, ntt, ... (mldsa65.cpp)
  crypto_core/src/hybrid.cpp                      # isZero (crypto.cpp)
  crypto_core/src/v3_release.cpp                  # bytesOf (protocol_action.cpp)
  crypto_core/src/v3_file_ffi.cpp                 # kHandleLen (v3_ffi.cpp)
  platform/fs/src/guarded_file.cpp                # errnoKind (atomic_file.cpp)
  host/security/state/src/scr_state_operations.cpp  # allZero (scr_state_codec.cpp)
  host/security/state/src/scr_state_store.cpp     # allZero (scr_state_codec.cpp)
  host/files/src/revision_chain.cpp               # kRevisionMax (edit_metadata.cpp)
)

function(qela_unity_build dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|(STATIC|SHARED|MODULE|OBJECT)_LIBRARY)$")
      continue()
    endif()
    get_target_property(unity ${target} UNITY_BUILD)
    if(unity)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(batched 0)
    foreach(source ${sources})
      if(source MATCHES "^\\$<" OR NOT source MATCHES "\\.(cpp|cc|cxx|c)$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
      if(relative IN_LIST QELA_UNITY_COMPILED_ALONE)
        set_source_files_properties(${path} TARGET_DIRECTORY ${target}
                                    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      else()
        math(EXPR batched "${batched} + 1")
      endif()
    endforeach()
    # A target of one file gains nothing, and its object stays the one the compiler cache
    # finds straight from the command line and the file (a unit names its files by absolute
    # path, so another checkout finds it only after running the preprocessor).
    if(batched GREATER 1)
      set_target_properties(${target} PROPERTIES
        UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QELA_UNITY_BATCH_SIZE})
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    qela_unity_build(${subdir})
  endforeach()
endfunction()
