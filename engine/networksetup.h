// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef NETWORKSETUP_H
#define NETWORKSETUP_H

#include <eas/autodiscover.hpp>
#include <eas/network.hpp>

#include <functional>
#include <string>

namespace engine {

// Changes how servers are reached before a sign-in: the command's own tests map real-looking host
// names to a local server and trust its certificate authority. The program sets none. Returns
// false, with `error`, when the change cannot be made.
using NetworkSetup = std::function<bool(eas::network_options& network,
                                        eas::autodiscover::srv_lookup& lookup, std::string& error)>;

} // namespace engine

#endif
