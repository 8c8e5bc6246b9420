# Leaf issuing, cache hits and the WebSocket frame observer; the load comparison against
# direct traffic and mitmdump is bench/transport_load.py (run by hand).
add_executable(transport_bench ${CMAKE_CURRENT_LIST_DIR}/transport_bench.cpp)
target_link_libraries(transport_bench PRIVATE qvn::proxy qvn::ca benchmark::benchmark)
qvn_gcc12_string_restrict_workaround(${CMAKE_CURRENT_LIST_DIR}/transport_bench.cpp)
