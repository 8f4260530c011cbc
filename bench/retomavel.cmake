add_executable(retomavel_bench ${CMAKE_CURRENT_LIST_DIR}/retomavel_bench.cpp)
target_link_libraries(retomavel_bench PRIVATE kelvara_retomavel_apoio benchmark::benchmark Threads::Threads)
