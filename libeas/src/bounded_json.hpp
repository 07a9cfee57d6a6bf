// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_BOUNDED_JSON_HPP
#define EAS_BOUNDED_JSON_HPP

#include <cstddef>
#include <map>
#include <string>

namespace eas {
namespace detail {

/// Deepest nesting of arrays and objects a JSON answer may have; the answers the library reads
/// (OAuth, device code, Autodiscover) are flat objects.
constexpr int max_json_depth = 16;

/// The members of a JSON object whose values are strings, numbers, booleans or null, as text:
/// a string's characters, a number as it was written, "true", "false" or "null". A member that
/// holds an array keeps the array's first such value; a member holding an object is left out.
/// When a name appears twice, the first value counts.
class json_object {
public:
    /// The member's text, or `fallback` when there is none.
    std::string get(const std::string& name, const std::string& fallback = std::string()) const;
    /// Whether the member is there.
    bool has(const std::string& name) const { return members_.count(name) != 0; }
    bool empty() const { return members_.empty(); }
    void clear() { members_.clear(); }

    /// Sets a member unless it is there already.
    void add(const std::string& name, const std::string& value) { members_.emplace(name, value); }

private:
    std::map<std::string, std::string> members_;
};

/// Reads a JSON text whose top level is an object, without recursion: the reader keeps its own
/// stack and gives up past max_json_depth levels. False, with `object` emptied and a short
/// reason in `error` (when given), for a text that is not such an object.
bool read_json_object(const std::string& text, json_object& object, std::string* error = nullptr);

} // namespace detail
} // namespace eas

#endif
