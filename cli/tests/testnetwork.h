// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef TESTNETWORK_H
#define TESTNETWORK_H

#include <eas/autodiscover.hpp>
#include <eas/network.hpp>

// For the command's own tests only: the test build of the command (quillmere-backup-testing) runs
// the command with this network setup; the installed program has none and reads neither variable.
// Lets the tests reach a local server under a real-looking host name without any DNS. Read only
// when set:
//   QUILLMERE_TEST_CONNECT_TO  comma-separated "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries;
//                              CONNECT-HOST must be a loopback address (127.x.y.z, ::1,
//                              localhost), so traffic can only be sent to this machine
//   QUILLMERE_TEST_CA_FILE     a PEM file of certificate authorities trusted besides the system's
// With the first set, Autodiscover's SRV look-up answers nothing instead of asking DNS.
// Returns false (with `error`) for an entry that does not point at this machine.
bool applyTestNetwork(eas::network_options& network, eas::autodiscover::srv_lookup& lookup,
                      std::string& error);

#endif
