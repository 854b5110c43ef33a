add_library(qela_warnings INTERFACE)
target_compile_options(qela_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wimplicit-fallthrough
  -Wformat=2 -Wvla
  $<$<BOOL:${QELA_WERROR}>:-Werror>)
