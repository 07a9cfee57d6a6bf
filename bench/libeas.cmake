# SPDX-License-Identifier: GPL-3.0-or-later
# Client library: decoding a large fetch answer, and exchanges on one keep-alive connection.
add_executable(bench_libeas_decode ${CMAKE_CURRENT_LIST_DIR}/libeas_decode_bench.cpp)
target_link_libraries(bench_libeas_decode
  PRIVATE eas PkgConfig::WBXML benchmark::benchmark quillmere_warnings)

add_executable(bench_libeas_exchange ${CMAKE_CURRENT_LIST_DIR}/libeas_exchange_bench.cpp)
target_link_libraries(bench_libeas_exchange
  PRIVATE eas localserver CURL::libcurl quillmere_warnings)

add_executable(bench_libeas_commands ${CMAKE_CURRENT_LIST_DIR}/libeas_commands_bench.cpp)
target_link_libraries(bench_libeas_commands
  PRIVATE eas PkgConfig::WBXML benchmark::benchmark quillmere_warnings)

add_executable(bench_libeas_hostile ${CMAKE_CURRENT_LIST_DIR}/libeas_hostile_bench.cpp)
target_link_libraries(bench_libeas_hostile
  PRIVATE eas localserver quillmere_warnings)
