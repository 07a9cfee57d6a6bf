// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef LOCALSERVER_COMMAND_LINE_HPP
#define LOCALSERVER_COMMAND_LINE_HPP

#include <string>
#include <vector>

#include "localserver/server.hpp"

namespace localserver {

/// What quillmere-localserver's command line asks for.
struct command_line {
    options settings;
    bool preload = false;
    /// SIGUSR1 resets every device with new folder and item ids, SIGUSR2 with new folder ids
    /// only (server::reset_device()).
    bool reset_on_signal = false;
    bool help = false;
    /// Set when the arguments cannot be used: what is wrong with them.
    std::string error;
};

/// Reads quillmere-localserver's arguments (without the program name). Starts from the sample
/// account's user and password, no request records, and a mail directory that must be given.
command_line read_command_line(const std::vector<std::string>& arguments);

/// The usage text, ending with a line break.
std::string command_line_usage();

} // namespace localserver

#endif
