# The library is built in layers, one target each. A layer's headers are seen only by the
# targets that link it: each layer gets a folder of its own in the build tree holding links
# to its headers, under their usual names ("platform/com/bstr.h"), and that folder is its
# public include directory. An include across a boundary that the links do not allow fails
# to build instead of holding by convention.

# ztd_expose(<target> <base> <path>...): makes each <path> (a folder or a header, relative
# to <base>) visible as "<path>" to <target> and to whatever links it.
function(ztd_expose target base)
  set(view ${PROJECT_BINARY_DIR}/layers/${target})
  foreach(path IN LISTS ARGN)
    get_filename_component(parent ${view}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${base}/${path} ${view}/${path} SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${view})
  else()
    target_include_directories(${target} PUBLIC ${view})
  endif()
endfunction()

# ztd_layer(<target> <source>...): an object library of our own code; without sources (a
# layer that the platform itself provides) an interface library.
function(ztd_layer target)
  if(ARGN)
    add_library(${target} OBJECT ${ARGN})
    target_link_libraries(${target} PRIVATE ztd_warnings)
  else()
    add_library(${target} INTERFACE)
  endif()
  set_property(GLOBAL APPEND PROPERTY ZTD_LAYERS ${target})
endfunction()
