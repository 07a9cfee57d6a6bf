// The ActiveSync endpoint: a command request's checks, the provisioning gate, scripted faults and
// the responder's answer.

#include "server_impl.hpp"

#include <algorithm>
#include <boost/property_tree/xml_parser.hpp>
#include <iterator>
#include <sstream>

#include "eas/codec.hpp"

namespace localserver {

namespace {

// A protocol version the server speaks and offers.
bool spoken_version(const std::string& offered, const std::string& version) {
    static const char* const spoken[] = {"14.0", "14.1", "16.0", "16.1"};
    if (std::find_if(std::begin(spoken), std::end(spoken),
                     [&](const char* v) { return version == v; }) == std::end(spoken)) {
        return false;
    }
    if (offered.empty()) {
        return true;
    }
    std::istringstream list(offered);
    for (std::string v; std::getline(list, v, ',');) {
        v.erase(0, v.find_first_not_of(' '));
        v.erase(v.find_last_not_of(' ') + 1);
        if (v == version) {
            return true;
        }
    }
    return false;
}

// A command request the responder can answer: the query and headers a phone sends, and a body
// that is WBXML if there is one. Fills in `request` from the body.
bool well_formed(const httplib::Request& req, const std::string& xml, pt::ptree& request,
                 const std::string& offered_versions) {
    if (req.get_param_value("Cmd").empty() || req.get_param_value("User").empty() ||
        req.get_param_value("DeviceId").empty() || req.get_param_value("DeviceType") != "Android" ||
        !spoken_version(offered_versions, req.get_header_value("MS-ASProtocolVersion")) ||
        req.get_header_value("Content-Type") != wbxml_type) {
        return false;
    }
    if (req.body.empty()) {
        return true;
    }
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

void server::impl::answer_command(const httplib::Request& req, const std::string& xml,
                                  httplib::Response& res) {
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

    fault f;
    const bool faulty =
        take_fault(command,
                   command == "ItemOperations" ? activesync_responder::fetched_ids(request)
                                               : std::vector<std::string>(),
                   f);
    const fault_effect effect = faulty ? effect_of(f.what) : fault_effect();
    if (effect.instead) {
        effect.instead(*this, f, request, res);
        return;
    }

    status_override override = folder_filter(command, device, request);
    if (effect.shape) {
        effect.shape(f, override);
    }
    command_answer answer = responder_.answer(command, device, request, override);
    res.status = answer.http_status;
    if (answer.http_status != 200) {
        return;
    }
    if (effect.deliver) {
        effect.deliver(*this, f, std::move(answer.wbxml), res);
    } else if (!answer.wbxml.empty()) {
        res.body = std::move(answer.wbxml);
        res.set_header("Content-Type", wbxml_type);
    }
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
    res.body.assign(reinterpret_cast<const char*>(wbxml.get()), length);
    res.set_header("Content-Type", wbxml_type);
}

void server::impl::refuse_unprovisioned(const std::string& command, const std::string& device,
                                        const pt::ptree& request, httplib::Response& res) {
    if (options_.provisioning.refusal == 449) {
        res.status = 449;
        return;
    }
    status_override override;
    override.command_status = options_.provisioning.refusal;
    command_answer answer = responder_.answer(command, device, request, override);
    res.status = answer.http_status;
    if (answer.http_status == 200 && !answer.wbxml.empty()) {
        res.body = std::move(answer.wbxml);
        res.set_header("Content-Type", wbxml_type);
    }
}

// With hold_nested_folders, a device's first FolderSync reports the top-level folders only and
// its next one the nested ones.
status_override server::impl::folder_filter(const std::string& command, const std::string& device,
                                            const pt::ptree& request) {
    status_override override;
    if (!options_.hold_nested_folders || command != "FolderSync") {
        return override;
    }
    const std::string key = request.get<std::string>("FolderSync.SyncKey", std::string());
    std::lock_guard<std::mutex> lock(folders_mutex_);
    if (key == "0") {
        override.folder_filter = status_override::folders::top_level_only;
        nested_pending_.insert(device);
    } else if (nested_pending_.erase(device) > 0) {
        override.folder_filter = status_override::folders::nested_only;
    }
    return override;
}

} // namespace localserver
