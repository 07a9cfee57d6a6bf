// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_AUTODISCOVER_ANSWER_HPP
#define EAS_AUTODISCOVER_ANSWER_HPP

#include <string>

namespace eas {
namespace detail {

/// What an Autodiscover answer says.
struct autodiscover_answer {
    enum class kind {
        unreadable, ///< not an answer that names a server or an address
        address,    ///< ask again for another e-mail address (`value`)
        server,     ///< the ActiveSync endpoint is `value` (an https URL with a host)
    };
    kind what = kind::unreadable;
    std::string value;
};

/// Reads the mobile-sync schema's XML answer (bounded reader: see bounded_xml.hpp).
autodiscover_answer read_autodiscover_xml(const std::string& body);

/// Reads the JSON service's answer, {"Protocol": "ActiveSync", "Url": "https://..."} (bounded
/// reader: see bounded_json.hpp).
autodiscover_answer read_autodiscover_json(const std::string& body);

} // namespace detail
} // namespace eas

#endif
