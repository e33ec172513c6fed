# Small helpers shared by every component's build file.
include(GoogleTest)

# varnok_test(NAME SOURCES... LIBS ...): a GoogleTest binary registered with CTest.
function(varnok_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} varnok_test_case_name varnok_test_status_is
                                        GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    # Listing the cases starts the binary, which takes seconds under a sanitizer on a busy
    # machine; the default of 5 s then fails the whole binary's cases.
    DISCOVERY_TIMEOUT 60
    # The case name is enough; a printed parameter can be a whole input document.
    NO_PRETTY_VALUES
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ENVIRONMENT "VARNOK_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()

# varnok_embed_text(TARGET_VAR NAME FILE): makes a C++ source defining
# `std::string_view varnok::embedded::NAME()` with FILE's bytes, read at build time.
function(varnok_embed_text out_var name file)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded_${name}.cc)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${output} -DNAME=${name}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    COMMENT "Embedding ${file}")
  set(${out_var} ${output} PARENT_SCOPE)
endfunction()

# Test code spends most of its compile time parsing GoogleTest and gRPC headers again for every
# source, so test targets share precompiled copies: GoogleTest alone, or with gRPC's C++ API
# for targets that reach gRPC through their libraries. Each copy is built once per build tree.
option(VARNOK_TEST_PCH "Precompile the third-party headers of test code" ON)

# Whether `target` reaches the target `wanted` through its link libraries, into `out`.
function(varnok_reaches out target wanted)
  set(pending ${target})
  set(seen)
  while(pending)
    list(POP_FRONT pending current)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" current "${current}")
    if(current IN_LIST seen OR NOT TARGET "${current}")
      continue()
    endif()
    list(APPEND seen ${current})
    if(current STREQUAL wanted)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    get_target_property(imported ${current} IMPORTED)
    get_target_property(libs ${current} INTERFACE_LINK_LIBRARIES)
    if(libs)
      list(APPEND pending ${libs})
    endif()
    if(NOT imported)
      get_target_property(libs ${current} LINK_LIBRARIES)
      if(libs)
        list(APPEND pending ${libs})
      endif()
    endif()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# ccache caches sources that use a precompiled header only when told to accept the macros and
# time stamps it cannot see inside the header.
function(varnok_let_ccache_take_pch target)
  get_target_property(launcher ${target} CXX_COMPILER_LAUNCHER)
  if(launcher MATCHES "ccache")
    set_target_properties(${target} PROPERTIES
      CXX_COMPILER_LAUNCHER "env;CCACHE_SLOPPINESS=pch_defines,time_macros;${launcher}")
  endif()
endfunction()

# The two precompiled header hosts, made once in the tests folder so that they carry the same
# compile options as the test targets that reuse them.
function(varnok_make_test_pch_hosts)
  set(source ${CMAKE_BINARY_DIR}/varnok_test_pch.cc)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Host of a precompiled header.\n")
  # -pthread (that is, _REENTRANT) on every side, as a header compiled without a macro that
  # its user defines cannot be used.
  add_library(varnok_test_pch_gtest OBJECT ${source})
  target_compile_options(varnok_test_pch_gtest PRIVATE -pthread)
  target_link_libraries(varnok_test_pch_gtest PRIVATE GTest::gtest GTest::gmock)
  target_precompile_headers(varnok_test_pch_gtest PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
  add_library(varnok_test_pch_grpc OBJECT ${source})
  target_compile_options(varnok_test_pch_grpc PRIVATE -pthread)
  target_link_libraries(varnok_test_pch_grpc PRIVATE GTest::gtest GTest::gmock gRPC::grpc++)
  target_precompile_headers(varnok_test_pch_grpc PRIVATE <gmock/gmock.h> <gtest/gtest.h>
                            <grpcpp/grpcpp.h> <grpcpp/generic/generic_stub.h>)
  varnok_let_ccache_take_pch(varnok_test_pch_gtest)
  varnok_let_ccache_take_pch(varnok_test_pch_grpc)
endfunction()

# Gives every C++ target that uses GoogleTest in `directory` and the folders below it one of
# the shared precompiled headers. Runs once all targets exist, as a test may link a helper
# library that a later folder defines.
function(varnok_precompile_test_headers directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$"
       AND NOT target MATCHES "^varnok_test_pch_")
      varnok_reaches(gtest ${target} GTest::gtest)
      if(NOT gtest)
        continue()
      endif()
      target_compile_options(${target} PRIVATE -pthread)
      varnok_reaches(grpc ${target} gRPC::grpc++)
      if(grpc)
        target_precompile_headers(${target} REUSE_FROM varnok_test_pch_grpc)
      else()
        target_precompile_headers(${target} REUSE_FROM varnok_test_pch_gtest)
      endif()
      varnok_let_ccache_take_pch(${target})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    varnok_precompile_test_headers(${subdirectory})
  endforeach()
endfunction()
