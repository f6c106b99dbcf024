# Build helpers shared by every module folder.
#
#   lv_add_subdirs(DIR)    add every direct child of DIR that has a CMakeLists.txt
#   lv_module(NAME [DEPS ...] [TEST_DEPS ...])
#       a static library NAME from every *.cpp in the current folder except
#       *_test.cpp / *_itest.cpp / main*.cpp and test code (test_*.cpp and the
#       testing/ folder), which becomes the library NAME_testing (NAME plus
#       lv_testing) that only tests and benchmarks link; every *_test.cpp
#       becomes a unit test and every *_itest.cpp an integration test
#       (GoogleTest, gtest_main), both linked with NAME_testing.
#   lv_tests(PREFIX [DEPS ...])  only the tests of the current folder (no library)
#   lv_program(NAME SOURCES ... DEPS ...)  an executable (skipped in LV_UNIT_ONLY)
#   lv_e2e_test(NAME SOURCES ... [DEPS ...] [PROGRAMS ...])  an end-to-end test
#       (label e2e, skipped in LV_UNIT_ONLY); each program P is built first
#       and its path handed over as LV_<P>_EXE (upper case, '-' as '_').

function(lv_add_subdirs dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt
       AND NOT child MATCHES "^(build.*|\\..*)$")
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# Compile definitions every test program gets.
function(_lv_test_definitions target)
  target_compile_definitions(${target} PRIVATE
    LV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" LV_BINARY_DIR="${CMAKE_BINARY_DIR}"
    LV_PYTHON="${LV_PYTHON}" LV_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

function(_lv_add_tests prefix deps)
  file(GLOB unit_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB integ_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_itest.cpp)
  if(LV_UNIT_ONLY)
    set(integ_tests "")
  endif()
  foreach(src IN LISTS unit_tests integ_tests)
    get_filename_component(base ${src} NAME_WE)
    set(target ${prefix}_${base})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${deps} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    _lv_test_definitions(${target})
    add_test(NAME ${target} COMMAND ${target} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    if(src MATCHES "_itest\\.cpp$")
      set_tests_properties(${target} PROPERTIES LABELS integration TIMEOUT 600)
    else()
      set_tests_properties(${target} PROPERTIES LABELS unit TIMEOUT 600)
    endif()
  endforeach()
endfunction()

function(lv_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_itest|_e2e|/main[^/]*|/test_[^/]*)\\.cpp$")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  # Test code of the module: never part of the product library.
  file(GLOB testing_srcs CONFIGURE_DEPENDS ${dir}/test_*.cpp ${dir}/testing/*.cpp)
  list(FILTER testing_srcs EXCLUDE REGEX "(_test|_itest|_e2e)\\.cpp$")
  if(testing_srcs)
    add_library(${name}_testing STATIC ${testing_srcs})
    target_link_libraries(${name}_testing PUBLIC ${name} lv_testing)
    _lv_test_definitions(${name}_testing)
  else()
    add_library(${name}_testing INTERFACE)
    target_link_libraries(${name}_testing INTERFACE ${name} lv_testing)
  endif()
  _lv_add_tests(${name} "${name}_testing;${ARG_TEST_DEPS}")
endfunction()

function(lv_e2e_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PROGRAMS" ${ARGN})
  if(LV_UNIT_ONLY)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} lv_testing GTest::gtest GTest::gtest_main
                                        GTest::gmock Threads::Threads)
  _lv_test_definitions(${name})
  foreach(prog IN LISTS ARG_PROGRAMS)
    string(TOUPPER "${prog}" var)
    string(REPLACE "-" "_" var "${var}")
    target_compile_definitions(${name} PRIVATE LV_${var}_EXE="$<TARGET_FILE:${prog}>")
    add_dependencies(${name} ${prog})
  endforeach()
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES LABELS e2e TIMEOUT 900)
endfunction()

function(lv_tests prefix)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  _lv_add_tests(${prefix} "${ARG_DEPS}")
endfunction()

function(lv_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(LV_UNIT_ONLY)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
endfunction()

# lv_bench(NAME SOURCES ... DEPS ...): a Google Benchmark program in bench/
# (not built in the sanitizer build or with LV_BUILD_BENCH=OFF; never a test).
function(lv_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(LV_UNIT_ONLY OR NOT LV_BUILD_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  target_compile_definitions(${name} PRIVATE LV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             LV_PYTHON="${LV_PYTHON}")
endfunction()

# lv_torch_module_beside(TARGET): the trackers' TorchScript module is copied next
# to TARGET's file, the only place the trackers look for it (nothing without
# libtorch).
function(lv_torch_module_beside target)
  if(LV_TORCH AND TARGET ${target})
    add_dependencies(${target} lve_trackers_torch)
    add_custom_command(TARGET ${target} POST_BUILD
                       COMMAND ${CMAKE_COMMAND} -E copy_if_different
                               $<TARGET_FILE:lve_trackers_torch> $<TARGET_FILE_DIR:${target}>)
  endif()
endfunction()
