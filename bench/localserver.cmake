# SPDX-License-Identifier: GPL-3.0-or-later
# Local ActiveSync server: Sync pages and fetches it serves per second, in process and on
# loopback, next to the client's own cost per exchange.
add_executable(bench_localserver ${CMAKE_CURRENT_LIST_DIR}/localserver_serve_bench.cpp)
target_link_libraries(bench_localserver
  PRIVATE localserver eas CURL::libcurl Boost::headers benchmark::benchmark quillmere_warnings)
