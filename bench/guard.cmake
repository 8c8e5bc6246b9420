# Engine client benchmarks: guard request building, writing and keying; concurrent scans
# against the fake Engine (tests/support/fake_engine.py, answering after 100 ms).
add_executable(guard_bench ${CMAKE_CURRENT_LIST_DIR}/guard_bench.cpp)
target_link_libraries(guard_bench PRIVATE qvn::guard Boost::headers benchmark::benchmark Threads::Threads)
target_compile_definitions(guard_bench PRIVATE QVN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
