# One library per source folder. Sources are picked up from the folder itself
# (not its sub-folders), so adding a class pair needs no list edit here.
# A folder without sources yet becomes an interface library.
# TEST_DOUBLES names the folder's stand-ins for tests: they go into
# <target>_doubles, which every test suite and benchmark links, so that the
# agent's own build never compiles them.
function(zeb_folder_library target)
  cmake_parse_arguments(ARG "" "" "LINKS;TEST_DOUBLES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(doubles)
  foreach(double IN LISTS ARG_TEST_DOUBLES)
    list(APPEND doubles ${CMAKE_CURRENT_SOURCE_DIR}/${double})
  endforeach()
  if(doubles)
    list(REMOVE_ITEM sources ${doubles})
  endif()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_LINKS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_LINKS})
  endif()
  if(doubles)
    add_library(${target}_doubles STATIC ${doubles})
    target_link_libraries(${target}_doubles PUBLIC ${target})
    set_property(GLOBAL APPEND PROPERTY ZEB_TEST_DOUBLE_LIBRARIES ${target}_doubles)
  endif()
endfunction()
