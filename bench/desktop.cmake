# The shell's agent runner against the fake agent: how soon a run returns. Needs the shell's
# libraries, so it is built only with QVN_BUILD_SHELL.
if(TARGET qvn_desktop)
  add_executable(desktop_bench ${CMAKE_CURRENT_LIST_DIR}/desktop_bench.cpp)
  target_link_libraries(desktop_bench PRIVATE qvn::desktop benchmark::benchmark)
  target_compile_definitions(desktop_bench PRIVATE QVN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
