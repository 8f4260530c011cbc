add_executable(bench_rede ${CMAKE_CURRENT_LIST_DIR}/rede_bench.cpp)
target_link_libraries(bench_rede PRIVATE kelvara_rede kelvara_rede_teste kelvara_cripto benchmark::benchmark)
