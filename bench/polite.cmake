# SPDX-License-Identifier: GPL-3.0-or-later
# A polite run: the requests and bytes of a run with nothing new (against a baseline command given
# with --baseline), and the time lost to a throttling server against the pauses it asked for.
# Runs the command as users run it: the loopback build of the command's tests.
if(TARGET quillmere-backup-testing)
  add_executable(bench_polite_sync ${CMAKE_CURRENT_LIST_DIR}/bench_polite_sync.cpp)
  target_link_libraries(bench_polite_sync PRIVATE localserver eas Qt6::Core quillmere_warnings)
  target_compile_definitions(bench_polite_sync PRIVATE
    QUILLMERE_BACKUP_TESTING="$<TARGET_FILE:quillmere-backup-testing>")
  add_dependencies(bench_polite_sync quillmere-backup-testing)
endif()
