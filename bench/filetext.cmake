# Text of attached files: a docx with a 10 MiB document body, a workbook of 100,000 cells,
# a 20-page PDF and 10 MiB of plain text with invalid UTF-8.
add_executable(filetext_bench ${CMAKE_CURRENT_LIST_DIR}/filetext_bench.cpp)
target_link_libraries(filetext_bench PRIVATE qvn::filetext qvn::test_support libzip::zip benchmark::benchmark)
