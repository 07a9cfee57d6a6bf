// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_CREDENTIALS_HPP
#define EAS_CREDENTIALS_HPP

#include <memory>
#include <string>

namespace eas {

/// Where connections get what proves who they are. One source serves every connection of an
/// account, across threads, so the secret is held once. Two kinds: basic_credentials (a
/// password, sent with HTTP Basic) and token_source (OAuth Bearer tokens, see tokens.hpp).
class credential_source {
public:
    virtual ~credential_source() = default;

protected:
    credential_source() = default;
    credential_source(const credential_source&) = delete;
    credential_source& operator=(const credential_source&) = delete;
};

/// A password for HTTP Basic. Held once in memory and wiped when the last connection that
/// shares it is gone. Immutable, so any thread may read it.
class basic_credentials : public credential_source {
public:
    explicit basic_credentials(std::string password);
    ~basic_credentials() override;

    const std::string& password() const { return password_; }

private:
    std::string password_;
};

/// A shared Basic source for `password`.
inline std::shared_ptr<basic_credentials> make_basic_credentials(std::string password) {
    return std::make_shared<basic_credentials>(std::move(password));
}

} // namespace eas

#endif
