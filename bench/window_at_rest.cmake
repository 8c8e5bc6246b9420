# The window at rest: a bare WebKitGTK window to compare the shell's window with
# (bench/window_at_rest.py), and the status snapshot's store reads at scale. Both need the
# shell's libraries, so they are built only with QVN_BUILD_SHELL.
if(TARGET qvn_desktop)
  pkg_check_modules(QVN_BENCH_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  add_executable(bare_window ${CMAKE_CURRENT_LIST_DIR}/bare_window.cpp)
  target_link_libraries(bare_window PRIVATE PkgConfig::QVN_BENCH_WEBKIT)

  add_executable(status_store_bench ${CMAKE_CURRENT_LIST_DIR}/status_store_bench.cpp)
  target_link_libraries(status_store_bench PRIVATE qvn::desktop qvn::events benchmark::benchmark)
endif()
