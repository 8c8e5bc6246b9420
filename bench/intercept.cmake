# Interception checks: port probes (nothing listening, live PAC server) and one tool run.
add_executable(intercept_bench ${CMAKE_CURRENT_LIST_DIR}/intercept_bench.cpp)
target_link_libraries(intercept_bench PRIVATE qvn::intercept qvn::config benchmark::benchmark)
