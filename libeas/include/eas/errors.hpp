#ifndef EAS_ERRORS_HPP
#define EAS_ERRORS_HPP

#include <stdexcept>
#include <string>

namespace eas {

/// An exchange with the server failed to complete; the message says why.
class connection_error : public std::runtime_error {
public:
    explicit connection_error(const std::string& message) : std::runtime_error(message) {}
};

/// The server refused the credentials (HTTP 401).
class unauthorized_error : public connection_error {
public:
    unauthorized_error() : connection_error(std::string()) {}
};

/// An exchange abandoned at the caller's request.
class request_canceled : public connection_error {
public:
    request_canceled() : connection_error(std::string()) {}
};

namespace errc {

/// ActiveSync command status values the library relies on.
enum errc_t {
    success = 1,
};

} // namespace errc
} // namespace eas

#endif
