// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef LOCALSERVER_PROVISIONING_DESK_HPP
#define LOCALSERVER_PROVISIONING_DESK_HPP

#include "localserver/server.hpp"

#include <boost/property_tree/ptree_fwd.hpp>
#include <map>
#include <mutex>
#include <string>

namespace localserver {

/// The server's side of provisioning: the policy keys of the devices, the two Provision steps,
/// the device information devices report. Thread-safe.
class provisioning_desk {
public:
    explicit provisioning_desk(const provisioning_options& options) : options_(options) {}

    /// Whether a command carrying `key` (the X-MS-PolicyKey header, empty when absent) from
    /// `device` is answered; otherwise the server refuses it as options().refusal says.
    bool admits(const std::string& device, const std::string& key) const;

    /// The answer (an ActiveSync XML document) to a Provision request.
    std::string provision(const std::string& device, const std::string& protocol_version,
                          const boost::property_tree::ptree& request);
    /// The answer to a Settings request; keeps the device information it sets.
    std::string settings(const boost::property_tree::ptree& request);

    std::string key_of(const std::string& device) const;
    int acknowledgments() const;
    void change_policy();
    reported_device device_information() const;

private:
    std::string policy_answer(int status, const std::string& key, bool with_data) const;

    const provisioning_options options_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> final_keys_;
    std::map<std::string, std::string> temporary_keys_;
    unsigned long next_key_ = 3141592001UL;
    int acknowledgments_ = 0;
    reported_device reported_;
};

} // namespace localserver

#endif
