# Classifier scoring: a 2 KiB prompt and a 1 MiB text with the built-in model.
add_executable(classify_bench ${CMAKE_CURRENT_LIST_DIR}/classify_bench.cpp)
target_link_libraries(classify_bench PRIVATE qvn::classify benchmark::benchmark)
