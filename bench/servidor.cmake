# kelvara-servidor: conexões de controle e pares de túnel simultâneos, e vazão agregada dos túneis.
add_executable(bench_servidor ${CMAKE_CURRENT_LIST_DIR}/servidor_bench.cpp)
target_link_libraries(bench_servidor PRIVATE kelvara_rede kelvara_protocolo kelvara_base benchmark::benchmark)
target_compile_definitions(bench_servidor PRIVATE KELVARA_SERVIDOR_EXE="$<TARGET_FILE:kelvara-servidor>")
add_dependencies(bench_servidor kelvara-servidor)
