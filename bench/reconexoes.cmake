# Tempestade de reconexões no kelvara-servidor: entradas por segundo, N reconexões simultâneas depois de um
# reinício e memória por conexão de controle parada.
add_executable(bench_reconexoes ${CMAKE_CURRENT_LIST_DIR}/reconexoes_bench.cpp)
target_link_libraries(bench_reconexoes PRIVATE kelvara_rede kelvara_protocolo kelvara_base kelvara_cripto OpenSSL::SSL OpenSSL::Crypto
  Threads::Threads)
target_compile_definitions(bench_reconexoes PRIVATE KELVARA_SERVIDOR_EXE="$<TARGET_FILE:kelvara-servidor>")
add_dependencies(bench_reconexoes kelvara-servidor)
