# Download engine: commit cost and memory against mailbox size; end-to-end download rate against
# the client's bare exchange rate; several folders at once against one alone.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core)
add_executable(bench_engine_commit ${CMAKE_CURRENT_LIST_DIR}/engine_commit_bench.cpp)
target_link_libraries(bench_engine_commit PRIVATE quillmere_engine localserver Qt6::Core)
add_executable(bench_engine_download ${CMAKE_CURRENT_LIST_DIR}/engine_download_bench.cpp)
target_link_libraries(bench_engine_download PRIVATE quillmere_engine localserver Qt6::Core)
