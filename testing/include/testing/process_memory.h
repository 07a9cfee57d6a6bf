// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef TESTSUPPORT_PROCESS_MEMORY_H
#define TESTSUPPORT_PROCESS_MEMORY_H

// This process's own figures from /proc, for the benchmarks' memory and disk measurements.

namespace testsupport {

/// A field of /proc/self/io (bytes) or /proc/self/status (kB); -1 when it is not there.
long long proc_field(const char* file, const char* field);

/// Starts a new peak: the kernel sets the high-water mark (VmHWM) back to the current resident
/// size.
void reset_peak_memory();

} // namespace testsupport

#endif
