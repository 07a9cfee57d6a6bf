// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef LOCALSERVER_CERTIFICATE_HPP
#define LOCALSERVER_CERTIFICATE_HPP

#include <string>

namespace localserver {

/// Writes a fresh self-signed certificate for `host` (an IP address or a DNS name, also put in
/// the subject alternative name; several names separated by commas) and its private key as PEM
/// files, for serving HTTPS in tests.
/// Throws std::runtime_error on failure.
void write_self_signed_certificate(const std::string& cert_file, const std::string& key_file,
                                   const std::string& host = "127.0.0.1");

} // namespace localserver

#endif
