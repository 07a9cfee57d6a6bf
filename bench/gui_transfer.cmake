# SPDX-License-Identifier: GPL-3.0-or-later
# Transfer dialog: the sample account through the dialog next to the download workers alone in
# the same run, and the longest stall of the GUI thread while four folders download.
add_executable(bench_gui_transfer ${CMAKE_CURRENT_LIST_DIR}/gui_transfer_bench.cpp)
target_link_libraries(bench_gui_transfer
  PRIVATE quillmere_gui localserver quillmere_testing_gui quillmere_warnings)
