# The HTTPS load client of bench/pipeline_load.py (one kept-alive connection per thread,
# a chat body of its own per request).
add_executable(load_client ${CMAKE_CURRENT_LIST_DIR}/load_client.cpp)
target_link_libraries(load_client PRIVATE OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
