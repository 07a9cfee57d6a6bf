#include "redirect_header.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <cctype>

namespace eas {
namespace detail {
namespace {

const char redirect_header_name[] = "X-MS-Location:";

// Lower-cased scheme of a URL ("https" for "HTTPS://host"), empty when it has none.
std::string scheme_of(const std::string& url) {
    const std::string::size_type colon = url.find("://");
    if (colon == std::string::npos)
        return std::string();
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
}

} // namespace

bool acceptable_redirect(const std::string& base, const std::string& location) {
    const std::string scheme = scheme_of(location);
    if (scheme == "https")
        return true;
    if (scheme != "http")
        return false;
    return scheme_of(base) != "https";
}

redirect_header read_redirect_header(const std::string& line, const std::string& base,
                                     std::string& location) {
    if (!boost::algorithm::starts_with(line, redirect_header_name))
        return redirect_header::other;
    std::string value = line.substr(sizeof redirect_header_name - 1);
    boost::algorithm::trim(value);
    // An empty value sends later requests back to the configured server.
    const bool accepted = value.empty() || acceptable_redirect(base, value);
    location.swap(value);
    return accepted ? redirect_header::accepted : redirect_header::refused;
}

} // namespace detail
} // namespace eas
