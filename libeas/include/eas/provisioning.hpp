// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_PROVISIONING_HPP
#define EAS_PROVISIONING_HPP

#include <boost/property_tree/ptree_fwd.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace eas {

/// The User-Agent header of every request, and the user agent a device reports.
extern const char default_user_agent[];

/// The ActiveSync protocol versions the library speaks, newest first: "16.1", "16.0", "14.1",
/// "14.0".
const std::vector<std::string>& known_protocol_versions();

/// True for one of known_protocol_versions().
bool is_known_protocol_version(const std::string& version);

/// The newest known version that the server offers and that is not newer than `maximum` (a known
/// version). Versions the library does not know are passed over. Throws connection_error of kind
/// protocol_version when `offered` holds none of them, naming what it holds (control characters
/// made harmless).
std::string choose_protocol_version(const std::vector<std::string>& offered,
                                    const std::string& maximum = "16.1");

/// What a device tells the server about itself, in Provision (from 14.1) or in Settings (14.0).
struct device_information {
    std::string model = "Desktop computer";
    std::string friendly_name = "Quillmere";
    /// The operating system ("Linux", "macOS", "Windows"); empty: the one built for.
    std::string os;
    /// Empty: the User-Agent header the connection sends.
    std::string user_agent;
};

/// One setting of the device policy, as the server named it, with its value (the texts of an
/// element with children joined by ", ").
struct policy_setting {
    std::string name;
    std::string value;
};

/// The policy key of an account and the policy it came with, shared by every connection to the
/// account (one per folder worker), so that the device is provisioned once, not once per
/// connection. Thread-safe.
class policy_holder {
public:
    /// `key`: one kept from an earlier run (empty: none yet); anything but a policy key (1 to 10
    /// digits) counts as none.
    explicit policy_holder(const std::string& key = std::string());

    policy_holder(const policy_holder&) = delete;
    policy_holder& operator=(const policy_holder&) = delete;

    /// The key to send (empty: none yet).
    std::string key() const;
    /// The settings of the policy received last (empty until a Provision ran).
    std::vector<policy_setting> settings() const;
    /// How many times a new key was stored.
    int provisions() const;

    /// Called with the new key each time one is stored (from the thread that provisioned, with
    /// no lock of the holder held), so that its owner can keep it.
    void set_key_listener(std::function<void(const std::string&)> listener);

    /// For connections: when the key is still `rejected`, runs `provision` (which returns the
    /// new key and policy) while other callers wait, and stores its result; otherwise another
    /// connection has provisioned since, and its key is returned at once. Exceptions of
    /// `provision` pass through, and nothing is stored; after a remote wipe directive every
    /// later call throws it again without provisioning.
    std::string renew(const std::string& rejected,
                      const std::function<std::string(std::vector<policy_setting>&)>& provision);

private:
    mutable std::mutex mutex_;
    // Held while a Provision runs, so that other connections wait for its key.
    std::mutex provisioning_;
    std::string key_;
    std::vector<policy_setting> settings_;
    int provisions_ = 0;
    std::string wipe_message_;
    std::function<void(const std::string&)> listener_;
};

/// The Provision command's requests and answers (policy type MS-EAS-Provisioning-WBXML).
namespace provision {

/// The policy type asked for.
extern const char policy_type[];

/// The first request: asks for the policy. From protocol 14.1 it carries the device
/// information too (before 14.1 that goes in a Settings command, see settings_request()).
std::string initial_request(const std::string& protocol_version, const device_information& device);

/// The second request: acknowledges the policy of the temporary key as applied (Status 1).
std::string acknowledgment(const std::string& temporary_key);

/// A Settings command that sets the device information (protocol 14.0).
std::string settings_request(const device_information& device);

/// What a Provision answer says.
struct answer {
    /// Provision.Status.
    int status = 0;
    /// The server asked the device to erase itself (RemoteWipe or AccountOnlyRemoteWipe).
    bool remote_wipe = false;
    /// Policy.Status (1: the policy follows, 2: there is no policy for this device).
    int policy_status = 0;
    std::string policy_key;
    /// The policy's settings, in the order sent (empty in the answer to an acknowledgment).
    std::vector<policy_setting> settings;
    /// Whether the policy came with its Data.
    bool has_policy_data = false;
};

/// Reads a decoded Provision answer. Throws connection_error of kind provisioning when it is not
/// one (no Provision element, no status) or when a successful answer lacks the policy of the
/// type asked for or its key (a key must be 1 to 10 digits). A RemoteWipe is reported, not
/// thrown.
answer read_answer(const boost::property_tree::ptree& tree);

} // namespace provision
} // namespace eas

#endif
