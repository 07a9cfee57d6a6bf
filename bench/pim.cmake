# SPDX-License-Identifier: GPL-3.0-or-later
# Contacts and calendars: 10,000 of each downloaded through a transfer run from the local server
# (its own process), items per second and peak memory next to a run of a tenth as many and a
# folder of mail in the same run.
add_executable(bench_engine_pim ${CMAKE_CURRENT_LIST_DIR}/engine_pim_bench.cpp)
target_link_libraries(bench_engine_pim
  PRIVATE quillmere_engine localserver quillmere_testing_engine Qt6::Core quillmere_warnings)
target_compile_definitions(bench_engine_pim PRIVATE
  QUILLMERE_LOCALSERVER="$<TARGET_FILE:quillmere-localserver>")
add_dependencies(bench_engine_pim quillmere-localserver)
