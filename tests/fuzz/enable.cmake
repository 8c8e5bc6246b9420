# Hooked in right after the top-level project() by scripts/fuzz
# (-DCMAKE_PROJECT_qvnimbrel_INCLUDE=<this file>), so that the fuzz build configures the
# very same libraries as the main build, only with clang, libFuzzer and sanitizers.
add_subdirectory(${CMAKE_CURRENT_LIST_DIR} ${CMAKE_BINARY_DIR}/fuzz)
