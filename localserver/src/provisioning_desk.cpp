// SPDX-License-Identifier: GPL-3.0-or-later
#include "provisioning_desk.hpp"

#include "eas/codec.hpp"

#include <boost/property_tree/ptree.hpp>

namespace localserver {

namespace pt = boost::property_tree;

namespace {

const char policy_type[] = "MS-EAS-Provisioning-WBXML";

// A report without Set leaves the earlier one in place; one with Set replaces it entirely instead
// of merging. The callers hold mutex_, which guards the record passed in.
void keep_device_information(const pt::ptree& device, const std::string& command,
                             reported_device& reported) {
    const auto set = device.get_child_optional("Set");
    if (!set) {
        return;
    }
    reported.command = command;
    reported.fields.clear();
    for (const auto& field : *set) {
        // property_tree keeps an element's XML attributes under this name; they are not reported
        // fields.
        if (field.first != "<xmlattr>") {
            reported.fields[field.first] = field.second.data();
        }
    }
}

} // namespace

// Only the final key of the last completed provisioning counts. The temporary key handed out with
// the policy is not enough, and an empty key is refused whenever provisioning is required.
bool provisioning_desk::admits(const std::string& device, const std::string& key) const {
    if (!options_.required) {
        return true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = final_keys_.find(device);
    return it != final_keys_.end() && !key.empty() && it->second == key;
}

// Does not lock, because provision calls it with mutex_ held and std::mutex cannot be locked twice
// by one thread. A remote wipe takes precedence over the policy whatever the status; any status
// but 1 ends the answer without a policy.
std::string provisioning_desk::policy_answer(int status, const std::string& key,
                                             bool with_data) const {
    std::string xml = eas::activesync_doctype() + "<Provision xmlns=\"Provision:\"><Status>" +
                      std::to_string(status) + "</Status>";
    if (options_.remote_wipe) {
        return xml + "<RemoteWipe/></Provision>";
    }
    if (status != 1) {
        return xml + "</Provision>";
    }
    xml += "<Policies><Policy><PolicyType>";
    xml += policy_type;
    xml += "</PolicyType><Status>1</Status><PolicyKey>" + key + "</PolicyKey>";
    if (with_data) {
        xml += "<Data><EASProvisionDoc>";
        for (const auto& setting : options_.policy) {
            // Only the value is escaped, so the names in options_.policy must be valid XML element
            // names.
            xml += "<" + setting.first + ">" + eas::xml_escaped(setting.second) + "</" +
                   setting.first + ">";
        }
        xml += "</EASProvisionDoc></Data>";
    }
    return xml + "</Policy></Policies></Provision>";
}

// Two steps share one key counter. A request without a PolicyKey gets the policy and a temporary
// key, say 5; acknowledging 5 with Status 1 brings the final key, 6 if no other device came
// between. Only 6 then passes admits.
std::string provisioning_desk::provision(const std::string& device,
                                         const std::string& protocol_version,
                                         const pt::ptree& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    const pt::ptree none;
    const pt::ptree& root = request.get_child("Provision", none);
    const auto device_information = root.get_child_optional("DeviceInformation");
    const auto policy = root.get_child_optional("Policies.Policy");
    if (!policy || policy->get<std::string>("PolicyType", std::string()) != policy_type) {
        return eas::activesync_doctype() +
               "<Provision xmlns=\"Provision:\"><Status>2</Status></Provision>";
    }
    const std::string acknowledged = policy->get<std::string>("PolicyKey", std::string());
    if (acknowledged.empty()) {
        // The first step: the device information belongs here from 14.1 on, never before.
        if (device_information && protocol_version == "14.0") {
            return eas::activesync_doctype() +
                   "<Provision xmlns=\"Provision:\"><Status>2</Status></Provision>";
        }
        if (device_information) {
            keep_device_information(*device_information, "Provision", reported_);
        }
        // Neither this answer nor the raw one below records a temporary key, so they give the
        // device nothing it could acknowledge.
        if (options_.provision_status != 1) {
            return policy_answer(options_.provision_status, std::string(), false);
        }
        if (!options_.raw_policy_answer.empty()) {
            return options_.raw_policy_answer;
        }
        const std::string key = std::to_string(next_key_++);
        // Replaces a temporary key offered earlier, so only the latest one can be acknowledged.
        temporary_keys_[device] = key;
        return policy_answer(1, key, true);
    }
    // The acknowledgment of the temporary key, with Status 1.
    const auto temporary = temporary_keys_.find(device);
    // Comes before the key check, so any acknowledgment is answered with the wipe. The key stays
    // empty because policy_answer returns before using it.
    if (options_.remote_wipe) {
        return policy_answer(1, std::string(), false);
    }
    // The refusal sits in the Policy's own Status, while the outer one stays 1. The temporary key
    // is kept, so the device can still acknowledge it correctly.
    if (temporary == temporary_keys_.end() || temporary->second != acknowledged ||
        policy->get<std::string>("Status", std::string()) != "1") {
        std::string xml = eas::activesync_doctype() +
                          "<Provision xmlns=\"Provision:\"><Status>1</Status><Policies><Policy>"
                          "<PolicyType>";
        xml += policy_type;
        return xml + "</PolicyType><Status>5</Status></Policy></Policies></Provision>";
    }
    // A temporary key works once; repeating the acknowledgment gets Status 5.
    temporary_keys_.erase(temporary);
    const std::string key = std::to_string(next_key_++);
    ++acknowledgments_;
    // With never_satisfied the device still receives a key and the acknowledgment is counted, but
    // admits will not recognize that key.
    if (!options_.never_satisfied) {
        final_keys_[device] = key;
    }
    return policy_answer(1, key, false);
}

// Writes to the same record as provision, so the latest report from either command is the one
// kept.
std::string provisioning_desk::settings(const pt::ptree& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto device_information = request.get_child_optional("Settings.DeviceInformation");
    std::string xml =
        eas::activesync_doctype() + "<Settings xmlns=\"Settings:\"><Status>1</Status>";
    if (device_information) {
        keep_device_information(*device_information, "Settings", reported_);
        xml += "<DeviceInformation><Status>1</Status></DeviceInformation>";
    }
    return xml + "</Settings>";
}

// Empty when the device has no final key, a value that admits never accepts as a key.
std::string provisioning_desk::key_of(const std::string& device) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = final_keys_.find(device);
    return it == final_keys_.end() ? std::string() : it->second;
}

int provisioning_desk::acknowledgments() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return acknowledgments_;
}

// Every device has to provision again when a policy is required. Temporary keys stay, so an
// exchange already under way can still be completed.
void provisioning_desk::change_policy() {
    std::lock_guard<std::mutex> lock(mutex_);
    final_keys_.clear();
}

reported_device provisioning_desk::device_information() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reported_;
}

} // namespace localserver
