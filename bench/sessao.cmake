# Sessão USB pelo caminho inteiro (agentes, servidor, túneis, UsbDk e controlador simulados) ao lado
# do servidor sozinho, e o tempo de uma queda do túnel até os dados voltarem.
add_executable(bench_sessao ${CMAKE_CURRENT_LIST_DIR}/sessao_bench.cpp)
target_link_libraries(bench_sessao PRIVATE kelvara_agente kelvara_servidor kelvara_usbenum_apoio kelvara_clienteusbip
  benchmark::benchmark)
target_include_directories(bench_sessao PRIVATE ${PROJECT_SOURCE_DIR}/ferramentas ${PROJECT_SOURCE_DIR})
target_compile_definitions(bench_sessao PRIVATE KELVARA_USBDK_SIM_SO="$<TARGET_FILE:kelvara-usbdk-sim>"
  KELVARA_VHCI_SIM="$<TARGET_FILE:kelvara-vhci-sim>")
add_dependencies(bench_sessao kelvara-usbdk-sim kelvara-vhci-sim)
