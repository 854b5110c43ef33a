if(QELA_SANITIZE AND QELA_TSAN)
  message(FATAL_ERROR "QELA_SANITIZE and QELA_TSAN cannot be combined")
endif()
if(QELA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QELA_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# A sanitizer's report needs files, lines and inlined frames, which line tables alone give; full
# debug information (variables and types) cost the optimised sanitizer builds a third of their
# compile time. Debug builds keep all of it for the debugger.
# -O1 as the sanitizers' own guides advise: their reports stay as exact and the code under test
# compiles in three quarters of the time -O2 takes; the optimised build still runs every suite at
# the level the program ships with.
if(QELA_SANITIZE OR QELA_TSAN)
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1> $<$<CONFIG:RelWithDebInfo>:-O1>)
endif()
