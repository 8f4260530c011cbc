add_executable(bench_retomavel ${CMAKE_CURRENT_LIST_DIR}/retomavel_bench.cpp)
target_link_libraries(bench_retomavel PRIVATE kelvara_retomavel_apoio benchmark::benchmark Threads::Threads)
