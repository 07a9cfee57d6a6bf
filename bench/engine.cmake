# SPDX-License-Identifier: GPL-3.0-or-later
# Download engine: commit cost and memory against mailbox size; end-to-end download rate against
# the client's bare exchange rate; several folders at once against one alone.
add_executable(bench_engine_commit ${CMAKE_CURRENT_LIST_DIR}/engine_commit_bench.cpp)
target_link_libraries(bench_engine_commit
  PRIVATE quillmere_engine localserver quillmere_testing_eas quillmere_testing_engine Qt6::Core
          quillmere_warnings)
add_executable(bench_engine_download ${CMAKE_CURRENT_LIST_DIR}/engine_download_bench.cpp)
target_link_libraries(bench_engine_download
  PRIVATE quillmere_engine localserver quillmere_testing_eas quillmere_testing_engine Qt6::Core
          quillmere_warnings)
# Download rate at 50 ms per answer, on loopback next to mbsync + Dovecot, and peak memory for
# a folder of large messages.
add_executable(bench_engine_link_speed ${CMAKE_CURRENT_LIST_DIR}/engine_link_speed_bench.cpp)
target_link_libraries(bench_engine_link_speed
  PRIVATE quillmere_engine localserver quillmere_testing_engine Qt6::Core quillmere_warnings)
target_compile_definitions(bench_engine_link_speed PRIVATE
  QUILLMERE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
