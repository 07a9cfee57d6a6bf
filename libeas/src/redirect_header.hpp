#ifndef EAS_REDIRECT_HEADER_HPP
#define EAS_REDIRECT_HEADER_HPP

#include <string>

namespace eas {
namespace detail {

enum class redirect_header { other, accepted, refused };

/// Reads one received header line (CR LF included) of a connection whose requests now go to
/// `base`. An "X-MS-Location:" line (exact case) gives its value without surrounding blanks in
/// `location` and says whether the connection may follow it: an empty value (back to the
/// configured server), any https URL, and an http URL unless `base` is https. Any other line
/// gives `other` and leaves `location` alone.
redirect_header read_redirect_header(const std::string& line, const std::string& base,
                                     std::string& location);

/// Whether a connection whose requests go to `base` may move them to `location`.
bool acceptable_redirect(const std::string& base, const std::string& location);

} // namespace detail
} // namespace eas

#endif
