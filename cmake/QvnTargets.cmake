# qvn_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   A static library qvn_NAME (alias qvn::NAME) with public headers in include/.
function(qvn_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(qvn_${name} STATIC ${A_SOURCES})
  add_library(qvn::${name} ALIAS qvn_${name})
  target_include_directories(qvn_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(qvn_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# Header-only helpers shared by the C++ tests and benchmarks (qvnimbrel/testing/...).
add_library(qvn_test_support INTERFACE)
add_library(qvn::test_support ALIAS qvn_test_support)
target_include_directories(qvn_test_support INTERFACE ${CMAKE_SOURCE_DIR}/tests/support/include)

# qvn_unit_tests(NAME SOURCES ... [DEPS ...] [PROPERTIES ...])
#   A GoogleTest executable NAME_tests registered with CTest.
function(qvn_unit_tests name)
  if(NOT QVN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name}_tests ${A_SOURCES})
  target_link_libraries(${name}_tests PRIVATE ${A_DEPS} qvn::test_support GTest::gtest GTest::gmock
                                              GTest::gtest_main)
  target_compile_definitions(${name}_tests PRIVATE
    QVN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QVN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${A_PROPERTIES})
endfunction()

# qvn_embed_file(TARGET VARIABLE FILE)
#   Compiles FILE into TARGET as `extern const std::string_view VARIABLE` (namespace qvn::embedded).
function(qvn_embed_file target variable file)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${variable}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${out} -DNAME=${variable}
            -P ${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake
    DEPENDS ${file} ${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# qvn_gcc12_string_restrict_workaround(SOURCE ...)
#   GCC 12 reports a false -Wrestrict inside char_traits.h when it inlines some std::string
#   copies and concatenations ("may overlap up to 9223372036854775813 bytes"; GCC bug 105329,
#   fixed in GCC 13). The warning is turned off for the named sources of the current directory
#   only, and only on GCC 12, so that it stays on everywhere else.
function(qvn_gcc12_string_restrict_workaround)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -Wno-restrict)
  endif()
endfunction()
