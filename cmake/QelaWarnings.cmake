add_library(qela_warnings INTERFACE)
target_compile_options(qela_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wimplicit-fallthrough
  -Wformat=2 -Wvla
  # GCC 12 reports std::variant members as "maybe uninitialized" at -O2 where they are not;
  # the sanitizer builds catch real uninitialised reads.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>
  $<$<BOOL:${QELA_WERROR}>:-Werror>)
