# qt_add_tests(<dir> LIBS <targets...> [LABELS <labels...>] [NOT_UNIT])
# Every <dir>/*_test.cpp becomes one GoogleTest executable and one CTest test,
# labelled `unit` unless NOT_UNIT is given (the end-to-end tests).
# Per-test properties (RESOURCE_LOCK, extra labels) are set by the caller
# with set_tests_properties on the test name, which is the file name.
include(GoogleTest)
function(qt_add_tests dir)
  cmake_parse_arguments(ARG "NOT_UNIT" "" "LIBS;LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    # Every test program keeps to a key-store service of its own.
    add_executable(${name} ${src} ${CMAKE_SOURCE_DIR}/tests/support/test_keyring.cpp)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} quillterm_config GTest::gtest GTest::gmock
      GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    add_test(NAME ${name} COMMAND ${name})
    if(ARG_NOT_UNIT)
      set(labels ${ARG_LABELS})
    else()
      set(labels unit ${ARG_LABELS})
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 300
      ENVIRONMENT "QT_SOURCE_DIR=${CMAKE_SOURCE_DIR};QT_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
endfunction()

# qt_library(<name> SOURCES <srcs...> LINK <targets...> [INCLUDE <dirs...>])
# A static library of the given sources; while a module has no sources yet it
# is an interface library, so that dependants can already link it.
function(qt_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK;INCLUDE" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  if(ARG_INCLUDE)
    target_include_directories(${name} ${scope} ${ARG_INCLUDE})
  endif()
  target_link_libraries(${name} ${scope} ${ARG_LINK})
endfunction()
