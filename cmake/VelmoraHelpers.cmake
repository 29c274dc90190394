# Warning flags, sanitizers and the one-call definition of an extension module.

function(velmora_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(VELMORA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(VELMORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# velmora_add_pymodule(quarlo_whisper.models.installation SOURCES a.cc b.cc [LIBS ...])
# derives the target, the PYBIND11_MODULE name (the last component), the output folder in
# the build tree and the install folder from the one dotted name.
function(velmora_add_pymodule dotted)
  cmake_parse_arguments(ARG "NO_INSTALL" "" "SOURCES;LIBS" ${ARGN})
  string(REPLACE "." "_" target "pymod_${dotted}")
  string(REPLACE "." ";" parts "${dotted}")
  list(POP_BACK parts leaf)
  list(JOIN parts "/" subdir)
  list(LENGTH parts depth)
  if(subdir STREQUAL "")
    set(subdir ".")
  endif()

  python_add_library(${target} MODULE WITH_SOABI ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE pybind11::headers velmora_bindings_common velmora_core ${ARG_LIBS})
  target_compile_definitions(${target} PRIVATE VELMORA_MODULE_NAME=${leaf})
  velmora_set_warnings(${target})

  # $ORIGIN climbs back to the tree root, then into the shared library folder.
  set(up "")
  if(depth GREATER 0)
    foreach(i RANGE 1 ${depth})
      string(APPEND up "/..")
    endforeach()
  endif()
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${leaf}
    LIBRARY_OUTPUT_DIRECTORY ${VELMORA_PYTHON_TREE}/${subdir}
    BUILD_RPATH "$ORIGIN${up}/${VELMORA_LIB_SUBDIR}"
    INSTALL_RPATH "$ORIGIN${up}/${VELMORA_LIB_SUBDIR}")
  add_dependencies(${target} velmora_python_tree)
  if(NOT ARG_NO_INSTALL)
    install(TARGETS ${target} LIBRARY DESTINATION ${subdir})
  endif()
endfunction()

# A shared library that every module links: built into the tree's library folder.
function(velmora_place_shared_library target)
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${VELMORA_PYTHON_TREE}/${VELMORA_LIB_SUBDIR}
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${target} LIBRARY DESTINATION ${VELMORA_LIB_SUBDIR})
endfunction()
