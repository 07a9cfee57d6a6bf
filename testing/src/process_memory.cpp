// SPDX-License-Identifier: GPL-3.0-or-later
#include "testing/process_memory.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace testsupport {

// Scans a /proc file line by line and parses the number after the field's name; a second function
// restarts the peak measurement.
long long proc_field(const char* file, const char* field) {
    std::ifstream in(file);
    std::string line;
    // The colon stops a name from matching a longer one that begins with it.
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::strtoll(line.c_str() + prefix.size(), nullptr, 10);
    }
    // Also reached when the file cannot be opened, since getline then fails at once.
    return -1;
}

void reset_peak_memory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

} // namespace testsupport
