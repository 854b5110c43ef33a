# qela_add_subdirectories(<dir>...): adds each listed folder of the current source folder.
function(qela_add_subdirectories)
  foreach(dir ${ARGN})
    add_subdirectory(${dir})
  endforeach()
endfunction()
