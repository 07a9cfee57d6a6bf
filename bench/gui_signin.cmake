# SPDX-License-Identifier: GPL-3.0-or-later
# Sign-in: process start to the sign-in window, and OK to the folder step against the local
# server, next to a bare FolderSync exchange measured in the same run.
add_executable(bench_gui_signin ${CMAKE_CURRENT_LIST_DIR}/gui_signin_bench.cpp)
target_link_libraries(bench_gui_signin
  PRIVATE quillmere_gui localserver quillmere_warnings)
