// SPDX-License-Identifier: GPL-3.0-or-later
#include "eas/credentials.hpp"

#include <openssl/crypto.h>

namespace eas {

// Holds the password and overwrites its characters on destruction, before the string gives up its
// memory.
basic_credentials::basic_credentials(std::string password) : password_(std::move(password)) {}

basic_credentials::~basic_credentials() {
    if (!password_.empty())
        OPENSSL_cleanse(&password_[0], password_.size());
}

} // namespace eas
