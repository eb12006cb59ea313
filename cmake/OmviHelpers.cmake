# omvi_add_subdirectories(DIR)
#   Adds every folder directly under DIR that has a CMakeLists.txt, in name order.
#   Targets refer to each other by name, so the order does not matter.
function(omvi_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true ${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# omvi_add_test(NAME name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [RESOURCE_LOCK r] [RUN_SERIAL])
#   One GoogleTest program; every test case becomes a CTest test carrying the labels.
#   Tests run in parallel; tests that change state shared through a service (the
#   PulseAudio defaults, loaded modules, the X pointer, the keyring item) name a
#   RESOURCE_LOCK (pulse-defaults, x-input, keyring) so that they run one at a time.
#   Labels: unit (fast, no services), model (ONNX Runtime / whisper), pulse (PulseAudio
#   server), desktop (X server, WebKitGTK, D-Bus), net (local sockets and servers),
#   quality (real-time measurements left out of the default run). One label a test.
function(omvi_add_test)
  cmake_parse_arguments(T "RUN_SERIAL" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  if(NOT OMVI_BUILD_TESTS)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Sanitized code runs several times slower: the same tests get more time.
  if(OMVI_SANITIZE OR OMVI_TSAN)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  if(OMVI_TEST_CODE_FLAGS AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${T_NAME} PRIVATE ${OMVI_TEST_CODE_FLAGS})
  endif()
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE
    OMVI_SOURCE_DIR="${PROJECT_SOURCE_DIR}" OMVI_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(props LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  if(T_RUN_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(OMVI_SANITIZE)
    list(APPEND props ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp:print_suppressions=0")
    list(APPEND props ENVIRONMENT_MODIFICATION
         "UBSAN_OPTIONS=set:suppressions=${PROJECT_SOURCE_DIR}/cmake/ubsan.supp:print_stacktrace=1")
  endif()
  if(OMVI_TSAN)
    list(APPEND props ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp:print_suppressions=0")
  endif()
  # Listing the cases of a large sanitized program on a busy machine takes
  # longer than the default five seconds.
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# omvi_add_bench(NAME name SOURCES ... [LIBS ...])
#   One Google Benchmark program under bench/; built with every build so it cannot rot.
function(omvi_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT OMVI_BUILD_BENCH)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_include_directories(${B_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY OMVI_BENCHMARKS ${B_NAME})
endfunction()

# omvi_write_if_changed(path content)
#   Writes a file made at configure time only when its content changes: a
#   re-configure of an unchanged tree then leaves its time stamp alone, so
#   nothing that depends on it is rebuilt or relinked.
function(omvi_write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()

# omvi_embed_files(TARGET target NAMESPACE ns FILES a=path b=path ...)
#   Embeds files into a static library as std::span<const std::byte> constants
#   ns::a(), ns::b(). The header is <target>/embedded.h.
function(omvi_embed_files)
  cmake_parse_arguments(E "" "TARGET;NAMESPACE" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}_embed)
  file(MAKE_DIRECTORY ${out}/${E_TARGET})
  set(header "#pragma once\n#include <cstddef>\n#include <span>\nnamespace ${E_NAMESPACE} {\n")
  set(source "#include \"${E_TARGET}/embedded.h\"\nnamespace ${E_NAMESPACE} {\n")
  set(deps)
  foreach(pair IN LISTS E_FILES)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 sym)
    list(GET pair 1 path)
    get_filename_component(path ${path} ABSOLUTE)
    list(APPEND deps ${path})
    string(APPEND header "std::span<const std::byte> ${sym}();\n")
    string(APPEND source "namespace {\nalignas(16) const unsigned char ${sym}_data[] = {\n#embed_${sym}\n};\n}\nstd::span<const std::byte> ${sym}() { return {reinterpret_cast<const std::byte*>(${sym}_data), #size_${sym}}; }\n")
  endforeach()
  string(APPEND header "}\n")
  string(APPEND source "}\n")
  omvi_write_if_changed(${out}/${E_TARGET}/embedded.h "${header}")
  omvi_write_if_changed(${out}/embedded.cpp.in "${source}")
  add_custom_command(
    OUTPUT ${out}/embedded.cpp
    COMMAND ${CMAKE_COMMAND} -DIN=${out}/embedded.cpp.in -DOUT=${out}/embedded.cpp
            "-DFILES=${E_FILES}" -DBASE=${CMAKE_CURRENT_SOURCE_DIR}
            -P ${PROJECT_SOURCE_DIR}/cmake/OmviEmbed.cmake
    DEPENDS ${deps} ${PROJECT_SOURCE_DIR}/cmake/OmviEmbed.cmake ${out}/embedded.cpp.in
    COMMENT "Embedding files for ${E_TARGET}"
    VERBATIM)
  add_library(${E_TARGET} STATIC ${out}/embedded.cpp)
  target_include_directories(${E_TARGET} PUBLIC ${out})
endfunction()
