# Small helpers shared by every component's build file.
include(GoogleTest)

# varnok_test(NAME SOURCES... LIBS ...): a GoogleTest binary registered with CTest.
function(varnok_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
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
