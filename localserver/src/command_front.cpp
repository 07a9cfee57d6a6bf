// SPDX-License-Identifier: GPL-3.0-or-later
// The ActiveSync endpoint: a command request's checks, the provisioning gate, scripted faults and
// the responder's answer.

#include "server_impl.hpp"

#include <algorithm>
#include <boost/property_tree/xml_parser.hpp>
#include <iterator>
#include <sstream>
#include <vector>

#include "eas/codec.hpp"

namespace localserver {

namespace {

// A protocol version the server speaks and offers. 12.1 is spoken only by a server that offers
// it and nothing from 14.0 on, as the servers of that version were; their clients name each
// collection's class in a Sync.
bool spoken_version(const std::string& offered, const std::string& version) {
    // 12.1 is left out on purpose: is_spoken also serves below to find out whether the offer holds
    // one of these versions, and 12.1 must not count there.
    static const char* const spoken[] = {"14.0", "14.1", "16.0", "16.1"};
    const auto is_spoken = [](const std::string& v) {
        return std::find_if(std::begin(spoken), std::end(spoken),
                            [&](const char* s) { return v == s; }) != std::end(spoken);
    };
    std::vector<std::string> list;
    std::istringstream words(offered);
    for (std::string v; std::getline(words, v, ',');) {
        v.erase(0, v.find_first_not_of(' '));
        // For a word of spaces only the line above has emptied it; npos + 1 then wraps to 0, and
        // erasing from 0 is harmless.
        v.erase(v.find_last_not_of(' ') + 1);
        list.push_back(v);
    }
    // An empty offer accepts each version of the table, but not 12.1, which has to be offered by
    // name.
    const bool listed =
        offered.empty() || std::find(list.begin(), list.end(), version) != list.end();
    if (is_spoken(version)) {
        return listed;
    }
    // The offer "12.0,12.1" accepts 12.1, while "12.1,14.0" refuses it because 14.0 is in the
    // table.
    return version == "12.1" && !offered.empty() && listed &&
           std::none_of(list.begin(), list.end(), is_spoken);
}

// A command request the responder can answer: the query and headers a phone sends, and a body
// that is WBXML if there is one. Fills in `request` from the body.
bool well_formed(const httplib::Request& req, const std::string& xml, pt::ptree& request,
                 const std::string& offered_versions) {
    // The content type is demanded even of a request without a body, and the device type must
    // match exactly.
    if (req.get_param_value("Cmd").empty() || req.get_param_value("User").empty() ||
        req.get_param_value("DeviceId").empty() || req.get_param_value("DeviceType") != "Android" ||
        !spoken_version(offered_versions, req.get_header_value("MS-ASProtocolVersion")) ||
        req.get_header_value("Content-Type") != wbxml_type) {
        return false;
    }
    // An empty body is valid and leaves `request` an empty tree, so later lookups in it need a
    // default.
    if (req.body.empty()) {
        return true;
    }
    // There was a body but no XML came of it, so it could not be decoded.
    if (xml.empty()) {
        return false;
    }
    try {
        std::istringstream in(xml);
        pt::read_xml(in, request);
        return true;
    } catch (const pt::xml_parser_error&) {
        return false;
    }
}

} // namespace

// The order of the steps matters: the checks come first, then throttling, the overlap test,
// Provision and Settings, the policy key, the scripted faults and finally the responder. Whichever
// step answers returns at once, so later ones, with their counters and state, are not touched.
void server::impl::answer_command(const httplib::Request& req, const std::string& xml,
                                  httplib::Response& res) {
    // Set before the first check, so refusals carry the cookie too.
    if (!options_.session_cookie.empty()) {
        res.set_header("Set-Cookie", options_.session_cookie + "; Path=/");
    }
    pt::ptree request;
    if (!well_formed(req, xml, request, options_.protocol_versions)) {
        res.status = 400;
        return;
    }
    const std::string command = req.get_param_value("Cmd");
    const std::string device = req.get_param_value("DeviceId");
    if (!anchored(req)) {
        res.status = 400;
        return;
    }
    {
        // Recorded before throttling, so a device whose requests are throttled still counts as
        // seen.
        std::lock_guard<std::mutex> lock(records_mutex_);
        seen_devices_.insert(device);
    }
    if (throttled(command, device, request, res)) {
        return;
    }

    // Racing: a Sync that overlaps another request of its device is refused; every other
    // request counts as in flight while it is held and answered.
    struct in_flight {
        // Stays null until the request has been counted. A refused Sync therefore does not lower
        // the count of the request it overlapped.
        impl* self = nullptr;
        std::string device;
        ~in_flight() {
            if (self != nullptr) {
                std::lock_guard<std::mutex> lock(self->race_mutex_);
                // The entry goes once the count is back at zero, so the map holds only devices
                // with requests under way.
                if (--self->in_flight_[device] <= 0) {
                    self->in_flight_.erase(device);
                }
            }
        }
    } flight;
    if (options_.race_concurrent_requests) {
        bool overlaps = false;
        {
            std::lock_guard<std::mutex> lock(race_mutex_);
            // A device not seen yet starts at 0. With n at 1 a Sync is refused and n stays 1,
            // while any other command raises it to 2. Test and increment share one lock, so two
            // Syncs arriving together cannot both pass.
            int& n = in_flight_[device];
            overlaps = command == "Sync" && n > 0;
            if (!overlaps) {
                ++n;
                flight.self = this;
                flight.device = device;
            }
        }
        if (overlaps) {
            answer_status(command, device, request, 13, res);
            return;
        }
        // The hold happens outside the lock, so that other requests of the device can arrive and
        // overlap. If pause returns false the answer is a 503, and `flight` still gives the count
        // back.
        if (options_.race_hold_ms > 0 && !pause(options_.race_hold_ms)) {
            res.status = 503;
            return;
        }
    }

    // These two go before the policy key check: a device without a valid key needs Provision to
    // obtain one. They also skip the scripted faults below.
    if (command == "Provision" || command == "Settings") {
        send_document(
            command == "Provision"
                ? desk_.provision(device, req.get_header_value("MS-ASProtocolVersion"), request)
                : desk_.settings(request),
            res);
        return;
    }
    if (!desk_.admits(device, req.get_header_value("X-MS-PolicyKey"))) {
        refuse_unprovisioned(command, device, request, res);
        return;
    }

    // Only ItemOperations passes the ids it fetches to take_fault; other commands pass an empty
    // list.
    fault f;
    const bool faulty =
        take_fault(command,
                   command == "ItemOperations" ? activesync_responder::fetched_ids(request)
                                               : std::vector<std::string>(),
                   f);
    // An effect can act at three points: `instead` replaces the whole answer, `shape` changes the
    // overrides before the responder runs, and `deliver` takes over sending the finished WBXML.
    const fault_effect effect = faulty ? effect_of(f.what) : fault_effect();
    if (effect.instead) {
        effect.instead(*this, f, request, res);
        return;
    }

    status_override override;
    if (options_.hold_nested_folders) {
        // The first FolderSync reports the top-level folders only, the next one the others.
        override.folder_filter = status_override::folders::top_level_only;
    }
    if (effect.shape) {
        effect.shape(f, override);
    }
    // Dropping must come before the responder runs, so that this answer already starts from the
    // cleared state. A forced command status leaves the state alone, and a missing SyncKey does
    // not count as "0".
    if (command == "FolderSync" && options_.foldersync_zero_drops_state &&
        override.command_status == 0 &&
        request.get<std::string>("FolderSync.SyncKey", std::string()) == "0") {
        state_.forget_collections(device);
        responder_.forget_item_keys(device);
    }
    command_answer answer = responder_.answer(command, device, request, override);
    res.status = answer.http_status;
    if (answer.http_status != 200) {
        return;
    }
    // `deliver` is called even when the WBXML is empty. Without it an empty answer goes out as a
    // 200 with neither body nor Content-Type.
    if (effect.deliver) {
        effect.deliver(*this, f, std::move(answer.wbxml), res);
    } else if (!answer.wbxml.empty()) {
        res.body = std::move(answer.wbxml);
        res.set_header("Content-Type", wbxml_type);
    }
}

// Reports a protocol status inside the answer rather than as an HTTP error. Provision and Settings
// documents are written here by hand, for example Settings with 111 gives <Settings
// xmlns="Settings:"><Status>111</Status></Settings>; other commands go through the responder with
// the status forced.
void server::impl::answer_status(const std::string& command, const std::string& device,
                                 const pt::ptree& request, int status, httplib::Response& res) {
    if (command == "Provision" || command == "Settings") {
        send_document(eas::activesync_doctype() + "<" + command + " xmlns=\"" + command +
                          ":\"><Status>" + std::to_string(status) + "</Status></" + command + ">",
                      res);
        return;
    }
    status_override override;
    override.command_status = status;
    command_answer answer = responder_.answer(command, device, request, override);
    res.status = answer.http_status;
    if (answer.http_status == 200 && !answer.wbxml.empty()) {
        res.body = std::move(answer.wbxml);
        res.set_header("Content-Type", wbxml_type);
    }
}

// True means `res` is already filled and the caller must stop.
bool server::impl::throttled(const std::string& command, const std::string& device,
                             const pt::ptree& request, httplib::Response& res) {
    const throttling_options& t = options_.throttling;
    // Zero or less switches throttling off and, being tested first, keeps the modulo from dividing
    // by zero. With 3, requests 3, 6 and 9 are throttled, counted over all devices and commands
    // together.
    if (t.every_nth <= 0 || ++commands_counted_ % static_cast<std::uint64_t>(t.every_nth) != 0) {
        return false;
    }
    using how = throttling_options::how;
    if (t.kind == how::status_111) {
        answer_status(command, device, request, 111, res);
        return true;
    }
    res.status = 503;
    if (!t.retry_after.empty()) {
        res.set_header("Retry-After", t.retry_after);
    }
    if (t.kind == how::throttle_header) {
        res.set_header("X-MS-ASThrottle", "CommandFrequency");
    }
    return true;
}

void server::impl::send_document(const std::string& xml, httplib::Response& res) {
    boost::shared_ptr<unsigned char> wbxml;
    unsigned int length = 0;
    if (eas::xml_to_wbxml(xml, wbxml, length, true) != 0) {
        // A raw policy answer that cannot be encoded goes out as it is.
        res.status = 200;
        res.set_content(xml, wbxml_type);
        return;
    }
    res.status = 200;
    // The length is passed explicitly because WBXML may contain zero bytes, which would cut a
    // plain C string short.
    res.body.assign(reinterpret_cast<const char*>(wbxml.get()), length);
    res.set_header("Content-Type", wbxml_type);
}

// 449 is sent as the HTTP status with no body; any other configured value becomes a status inside
// a normal command answer.
void server::impl::refuse_unprovisioned(const std::string& command, const std::string& device,
                                        const pt::ptree& request, httplib::Response& res) {
    if (options_.provisioning.refusal == 449) {
        res.status = 449;
        return;
    }
    answer_status(command, device, request, options_.provisioning.refusal, res);
}

} // namespace localserver
