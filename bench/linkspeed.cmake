# SPDX-License-Identifier: GPL-3.0-or-later
# Quillmere's command next to mbsync + Dovecot over the same delayed link: the delay proxy both
# sides go through. bench/link_speed_vs_imap.sh builds it and runs the comparison (it is not
# named bench_* because it is no benchmark of its own).
add_executable(quillmere-delay-proxy ${CMAKE_CURRENT_LIST_DIR}/delay_proxy.cpp)
target_link_libraries(quillmere-delay-proxy PRIVATE Threads::Threads quillmere_warnings)
