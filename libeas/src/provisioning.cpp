// SPDX-License-Identifier: GPL-3.0-or-later
#include "eas/provisioning.hpp"

#include "eas/codec.hpp"
#include "eas/errors.hpp"

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <cctype>

namespace eas {
namespace {

// Chooses the protocol version, builds and reads the messages of the Provision exchange, and keeps
// the resulting policy key for the connections that share it. When a key is rejected,
// policy_holder::renew() runs a provision function given by the caller. The functions in the
// provision namespace supply the parts of that exchange: the first request, the reading of an
// answer, and the acknowledgment that carries the temporary key. One mutex lets a single renewal
// run at a time, and a second guards the stored fields for short accesses. Unusable answers and
// unsupported versions end in a connection_error whose kind tells them apart.
const std::size_t max_shown_versions = 200;

// Outside text as it may be shown: control characters replaced, and cut to a length.
std::string harmless(const std::string& text, std::size_t limit) {
    std::string out;
    // The limit counts bytes of the text without the dots: with a limit of 200, a text of 201
    // bytes gives 200 bytes and "...".
    for (char c : text.substr(0, limit)) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters. The cast lets UTF-8 text through.
        const unsigned char u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7F) ? '?' : c;
    }
    if (text.size() > limit)
        out += "...";
    return out;
}

std::string default_os() {
#if defined(__APPLE__)
    return "macOS";
#elif defined(_WIN32)
    return "Windows";
#else
    return "Linux";
#endif
}

const char device_information_template[] =
    "<{P}DeviceInformation><{P}Set><{P}Model>{MODEL}</{P}Model>"
    "<{P}FriendlyName>{FRIENDLY_NAME}</{P}FriendlyName><{P}OS>{OS}</{P}OS>"
    "<{P}UserAgent>{USER_AGENT}</{P}UserAgent></{P}Set></{P}DeviceInformation>";

// The DeviceInformation element with its children in the published order, every element name
// prefixed by `prefix` (empty, or "settings:" inside a Provision request).
std::string device_information_xml(const device_information& device, const std::string& prefix) {
    std::string xml = device_information_template;
    // The search resumes behind the inserted prefix, which also works for an empty one. This runs
    // before the device's values go in, so a "{P}" within a value is not touched by it.
    for (std::string::size_type at = xml.find("{P}"); at != std::string::npos;
         at = xml.find("{P}", at + prefix.size()))
        xml.replace(at, 3, prefix);
    replace_placeholder(xml, "{MODEL}", device.model);
    replace_placeholder(xml, "{FRIENDLY_NAME}", device.friendly_name);
    replace_placeholder(xml, "{OS}", device.os.empty() ? default_os() : device.os);
    replace_placeholder(xml, "{USER_AGENT}",
                        device.user_agent.empty() ? std::string(default_user_agent)
                                                  : device.user_agent);
    return xml;
}

// Being noreturn, it ends the path at each check, so callers go on to use the value they tested
// without an else branch.
[[noreturn]] void malformed(const std::string& why) {
    throw connection_error("The server's device policy cannot be read: " + why,
                           failure::provisioning);
}

// The texts of an element and of everything inside it, joined by ", ".
void collect_texts(const boost::property_tree::ptree& element, std::string& out) {
    // Text is taken from the innermost elements; an element with children adds no text of its own.
    // Two children holding "x" and "y" give "x, y".
    bool has_children = false;
    for (const auto& child : element) {
        // Attributes do not count as a child, so an element that has nothing else still gives its
        // text.
        if (child.first == "<xmlattr>")
            continue;
        has_children = true;
        collect_texts(child.second, out);
    }
    if (!has_children && !element.data().empty()) {
        if (!out.empty())
            out += ", ";
        out += element.data();
    }
}

bool valid_key(const std::string& key) {
    // One to ten digits, enough for any unsigned 32-bit number. The empty test is needed because
    // all_of is true for an empty string.
    return !key.empty() && key.size() <= 10 && std::all_of(key.begin(), key.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
}

int number(const boost::property_tree::ptree& element, const char* path) {
    // Returns -1 for a missing element and -2 for one that is not a plain number, so callers need
    // just test for a negative result. "-5" gives -2, since the sign is not a digit.
    const auto text = element.get_optional<std::string>(path);
    if (!text)
        return -1;
    // Nine digits at most, so stoi cannot overflow: 999999999 fits in a 32-bit int.
    if (text->empty() || text->size() > 9 || !std::all_of(text->begin(), text->end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        }))
        return -2;
    return std::stoi(*text);
}

} // namespace

const char default_user_agent[] = "Android/14.0";

// Newest first. choose_protocol_version() relies on this order, so a new version must go in at its
// rank.
const std::vector<std::string>& known_protocol_versions() {
    static const std::vector<std::string> versions = {"16.1", "16.0", "14.1", "14.0"};
    return versions;
}

bool is_known_protocol_version(const std::string& version) {
    const std::vector<std::string>& known = known_protocol_versions();
    return std::find(known.begin(), known.end(), version) != known.end();
}

std::string choose_protocol_version(const std::vector<std::string>& offered,
                                    const std::string& maximum) {
    const std::vector<std::string>& known = known_protocol_versions();
    // A maximum that is empty or not in the list sets no limit, and the search starts at the
    // newest version.
    auto from = std::find(known.begin(), known.end(), maximum);
    if (from == known.end())
        from = known.begin();
    // The order of the known list decides, not that of the offer: with maximum 14.1 and an offer
    // of 14.0, 14.1 and 16.1, the result is 14.1.
    for (auto it = from; it != known.end(); ++it) {
        if (std::find(offered.begin(), offered.end(), *it) != offered.end())
            return *it;
    }
    std::string list;
    for (const std::string& v : offered) {
        if (v.empty())
            continue;
        if (!list.empty())
            list += ", ";
        list += v;
    }
    std::string text =
        "The server offers ActiveSync " +
        (list.empty() ? std::string("(nothing)") : harmless(list, max_shown_versions)) +
        "; Quillmere needs one of ";
    // Names just the versions the maximum allows: for 14.1 the text ends in "14.1, 14.0".
    for (auto it = from; it != known.end(); ++it)
        text += (it == from ? "" : ", ") + *it;
    throw connection_error(text, failure::protocol_version);
}

// A kept key comes from a file on disk: one that is not a policy key is not sent (the server
// then asks for provisioning again), so no header is ever built from it.
policy_holder::policy_holder(const std::string& key) : key_(valid_key(key) ? key : std::string()) {}

std::string policy_holder::key() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return key_;
}

std::vector<policy_setting> policy_holder::settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

int policy_holder::provisions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return provisions_;
}

// The listener is called from renew() after a successful renewal. Setting an empty function turns
// the calls off.
void policy_holder::set_key_listener(std::function<void(const std::string&)> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

// Takes the key the server refused and returns one to use instead. If two connections were both
// refused with "1", the first provisions and stores "2"; the second waits, sees that the key has
// changed and returns "2" without an exchange of its own.
std::string
policy_holder::renew(const std::string& rejected,
                     const std::function<std::string(std::vector<policy_setting>&)>& provision) {
    // Taken before mutex_ and held to the end. mutex_ is released during the exchange, so key()
    // and settings() do not wait for the network.
    std::lock_guard<std::mutex> running(provisioning_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A device told to erase itself stays refused for the rest of the run: the other
        // connections do not ask again.
        if (!wipe_message_.empty())
            throw connection_error(wipe_message_, failure::remote_wipe);
        if (key_ != rejected)
            return key_;
    }
    std::vector<policy_setting> settings;
    std::string key;
    try {
        // The function may call key(), but not renew() on the same holder, which would lock
        // provisioning_ a second time. Any failure other than a wipe leaves the state alone, so
        // the next caller tries again.
        key = provision(settings);
    } catch (const connection_error& e) {
        if (e.kind() == failure::remote_wipe) {
            std::lock_guard<std::mutex> lock(mutex_);
            wipe_message_ = e.what();
        }
        throw;
    }
    // The listener is copied under the lock and called after its release, so it may read this
    // holder. provisioning_ is still held then: keys are reported in the order they were stored,
    // and the listener must not call renew().
    std::function<void(const std::string&)> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        key_ = key;
        // A renewal that brought no settings keeps those of the previous one.
        if (!settings.empty())
            settings_ = std::move(settings);
        ++provisions_;
        listener = listener_;
    }
    if (listener)
        listener(key);
    return key;
}

namespace provision {

const char policy_type[] = "MS-EAS-Provisioning-WBXML";

// Version 14.0 and unknown versions get a request without device information. The settings prefix
// is declared just when the element that uses it is present.
std::string initial_request(const std::string& protocol_version, const device_information& device) {
    // DeviceInformation goes first, as the published schema orders Provision's children.
    const bool with_device =
        protocol_version != "14.0" && is_known_protocol_version(protocol_version);
    std::string xml = activesync_doctype();
    xml += with_device ? "<Provision xmlns=\"Provision:\" xmlns:settings=\"Settings:\">"
                       : "<Provision xmlns=\"Provision:\">";
    if (with_device)
        xml += device_information_xml(device, "settings:");
    xml += "<Policies><Policy><PolicyType>";
    xml += policy_type;
    xml += "</PolicyType></Policy></Policies></Provision>";
    return xml;
}

// The key passed in is the one from the answer to the first request. read_answer() reads the
// answer to this message as well.
std::string acknowledgment(const std::string& temporary_key) {
    std::string xml = activesync_doctype();
    xml += "<Provision xmlns=\"Provision:\"><Policies><Policy><PolicyType>";
    xml += policy_type;
    xml += "</PolicyType><PolicyKey>{KEY}</PolicyKey><Status>1</Status></Policy></Policies>"
           "</Provision>";
    replace_placeholder(xml, "{KEY}", temporary_key);
    return xml;
}

// Settings is the default namespace here, so the element names need no prefix.
std::string settings_request(const device_information& device) {
    return activesync_doctype() + "<Settings xmlns=\"Settings:\">" +
           device_information_xml(device, std::string()) + "</Settings>";
}

// Throws when the answer cannot be understood. A readable refusal is returned instead, so the
// caller must look at remote_wipe, status and policy_status before using the key.
answer read_answer(const boost::property_tree::ptree& tree) {
    const auto root = tree.get_child_optional("Provision");
    if (!root)
        malformed("the answer is not a Provision answer");
    answer a;
    a.status = number(*root, "Status");
    if (a.status < 0)
        malformed("the answer has no valid status");
    // Both wipe elements set the same flag, whatever the status. This comes before the policy
    // checks, so a wipe order without a policy is not rejected as malformed.
    a.remote_wipe =
        root->get_child_optional("RemoteWipe") || root->get_child_optional("AccountOnlyRemoteWipe");
    if (a.remote_wipe || a.status != errc::success)
        return a;

    // The policy of the type asked for; others are passed over.
    const boost::property_tree::ptree* policy = nullptr;
    const auto policies = root->get_child_optional("Policies");
    if (policies) {
        for (const auto& child : *policies) {
            if (child.first == "Policy" &&
                child.second.get<std::string>("PolicyType", std::string()) == policy_type) {
                if (policy)
                    malformed("it holds the policy twice");
                policy = &child.second;
            }
        }
    }
    if (!policy)
        malformed("it holds no policy of the type asked for");
    a.policy_status = number(*policy, "Status");
    if (a.policy_status < 0)
        malformed("the policy has no valid status");
    a.policy_key = policy->get<std::string>("PolicyKey", std::string());
    // The key is checked for these two statuses alone. With any other, policy_key may be empty or
    // hold arbitrary text.
    if (a.policy_status == 1 || a.policy_status == 2) {
        if (!valid_key(a.policy_key))
            malformed("the policy key is missing or not a number");
    }
    // An answer without Data is accepted and leaves the settings empty; Data holding something
    // other than the document is refused.
    const auto document = policy->get_child_optional("Data.EASProvisionDoc");
    if (policy->get_child_optional("Data") && !document)
        malformed("the policy's data is not a provisioning document");
    if (document) {
        // Tells a document without settings from no document at all.
        a.has_policy_data = true;
        for (const auto& child : *document) {
            if (child.first == "<xmlattr>")
                continue;
            policy_setting s;
            s.name = child.first;
            // Nested lists are flattened into one text, so a setting with several entries shows
            // them separated by commas.
            collect_texts(child.second, s.value);
            a.settings.push_back(std::move(s));
        }
    }
    return a;
}

} // namespace provision
} // namespace eas
