# On-device inspection: redaction passes, the prompt walker and the secret-token finder
# on realistic and hostile texts.
add_executable(detect_bench ${CMAKE_CURRENT_LIST_DIR}/detect_bench.cpp)
target_link_libraries(detect_bench PRIVATE qvn::detect benchmark::benchmark)
