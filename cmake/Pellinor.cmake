# Helpers that keep each module's CMakeLists.txt to a few lines.

set(PELLINOR_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(PELLINOR_WERROR)
  list(APPEND PELLINOR_WARNINGS -Werror)
endif()
if(PELLINOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The folder a module's headers are included from: src/ for every module under
# it (the service rooms too, as "services/ROOM/x.h"), else the folder above the
# module (helpers/).
function(pellinor_include_root out)
  get_filename_component(_parent ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  string(FIND "${_parent}/" "${CMAKE_SOURCE_DIR}/src/" _at)
  if(_at EQUAL 0)
    set(_parent ${CMAKE_SOURCE_DIR}/src)
  endif()
  set(${out} ${_parent} PARENT_SCOPE)
endfunction()

# pellinor_library(NAME SOURCES a.cpp b.cpp DEPS other libs)
# Builds a static library pellinor_NAME whose headers are included as "NAME/x.h"
# (see pellinor_include_root).
function(pellinor_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(pellinor_${name} STATIC ${A_SOURCES})
  pellinor_include_root(_parent)
  target_include_directories(pellinor_${name} PUBLIC ${_parent} ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(pellinor_${name} PRIVATE ${PELLINOR_WARNINGS})
  target_link_libraries(pellinor_${name} PUBLIC ${A_DEPS})
endfunction()

# pellinor_test(NAME SOURCES a_test.cpp DEPS pellinor_x LABELS core)
# One GoogleTest binary per module, registered with CTest under NAME.
function(pellinor_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${PELLINOR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "TZ=Europe/Berlin;LC_ALL=C.UTF-8;PELLINOR_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    LABELS "${A_LABELS}")
endfunction()

# pellinor_module(NAME DEPS ... [TEST_DEPS ...] [LABELS core])
# The usual module: every *.cpp of the folder except *_test.cpp goes into the
# library pellinor_NAME; every *_test.cpp into the test binary NAME_test. New
# files join without editing the CMakeLists.txt.
function(pellinor_module name)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS;LABELS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(_srcs ${_all})
  if(_tests)
    list(REMOVE_ITEM _srcs ${_tests})
  endif()
  if(NOT _srcs)
    # A module still being written: a header-only interface keeps the tree configurable.
    add_library(pellinor_${name} INTERFACE)
    pellinor_include_root(_parent)
    target_include_directories(pellinor_${name} INTERFACE ${_parent} ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(pellinor_${name} INTERFACE ${A_DEPS})
  else()
    pellinor_library(${name} SOURCES ${_srcs} DEPS ${A_DEPS})
  endif()
  if(_tests)
    pellinor_test(${name}_test SOURCES ${_tests} DEPS pellinor_${name} ${A_TEST_DEPS} LABELS ${A_LABELS})
  endif()
endfunction()
