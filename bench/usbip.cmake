# Sessão de exportação USB/IP: vazão e taxa de transferências bulk IN por 127.0.0.1, direto e pelo UsbDk simulado.
add_executable(bench_usbip ${CMAKE_CURRENT_LIST_DIR}/usbip_bench.cpp)
target_link_libraries(bench_usbip PRIVATE kelvara_usbip kelvara_usbip_usbdk kelvara_simusb kelvara_clienteusbip
  benchmark::benchmark ${CMAKE_DL_LIBS})
target_include_directories(bench_usbip PRIVATE ${PROJECT_SOURCE_DIR}/ferramentas)
target_compile_definitions(bench_usbip PRIVATE KELVARA_USBDK_SIM_SO="$<TARGET_FILE:kelvara-usbdk-sim>")
add_dependencies(bench_usbip kelvara-usbdk-sim)
