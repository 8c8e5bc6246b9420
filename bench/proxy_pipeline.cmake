# The prompt pipeline on the device, without the network: admission helpers, decoding,
# prompt assembly, the fold and the redacted body for a typical chat request, and a gzip body.
# The end-to-end goal (an inspected prompt adds under 2 ms at the median over direct) is
# measured with bench/transport_load.py against `qvnimbrel proxy`.
add_executable(proxy_pipeline_bench ${CMAKE_CURRENT_LIST_DIR}/proxy_pipeline_bench.cpp)
target_link_libraries(proxy_pipeline_bench PRIVATE qvn::pipeline ZLIB::ZLIB benchmark::benchmark)
