# Benchmarks of the settings files and the events store.
add_executable(config_events_bench ${CMAKE_CURRENT_LIST_DIR}/config_events_bench.cpp)
target_link_libraries(config_events_bench PRIVATE qvn::config qvn::events qvn::test_support
                                          benchmark::benchmark)
