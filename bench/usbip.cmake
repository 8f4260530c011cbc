# Sessão de exportação USB/IP: vazão e taxa de transferências bulk IN por 127.0.0.1.
add_executable(bench_usbip ${CMAKE_CURRENT_LIST_DIR}/usbip_bench.cpp)
target_link_libraries(bench_usbip PRIVATE kelvara_usbip kelvara_simusb kelvara_clienteusbip benchmark::benchmark)
