// SPDX-License-Identifier: GPL-3.0-or-later
// The public face of the local server; the work is done by server::impl (server_impl.hpp).

#include "server_impl.hpp"

#include "encodings.hpp"

namespace localserver {

// Forwards the public calls to the one impl object made by the constructor. For data held directly
// in impl, the matching mutex is taken here: faults_mutex_ for queued faults, records_mutex_ for
// requests, connections and seen devices, oauth_mutex_ for tokens. Calls on the store, the sync
// state, the responder, the desk and the device grant take no lock here. Lists are returned by
// value, so a caller can read them while new requests arrive. URLs are built from port_ at the
// moment of the call, and port_ is 0 until it is set.
std::string recorded_request::header(const std::string& name) const {
    for (const auto& h : headers) {
        if (iequals(h.first, name)) {
            return h.second;
        }
    }
    return std::string();
}

// An absent parameter and one sent empty both give the empty string; a caller that must tell them
// apart has to look in query itself.
std::string recorded_request::query_value(const std::string& name) const {
    const auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
}

server::server(options opts) : impl_(new impl(std::move(opts))) {}

// Defined here, where impl is a complete type. ~impl() calls stop(), so destroying a running
// server stops it.
server::~server() = default;

int server::start() {
    return impl_->start();
}

void server::stop() {
    impl_->stop();
}

int server::port() const {
    return impl_->port_;
}

std::string server::base_url() const {
    const options& o = impl_->options_;
    // One of the two files is enough to make the URL https.
    const bool tls = !o.cert_file.empty() || !o.key_file.empty();
    std::string host = o.bind_address;
    if (host == "0.0.0.0" || host.empty()) {
        host = "127.0.0.1";
    } else if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(impl_->port_);
}

std::string server::endpoint_url() const {
    return base_url() + endpoint;
}

const options& server::settings() const {
    return impl_->options_;
}

void server::inject(const std::string& command, const fault& f) {
    // Faults may be added while requests are being answered, hence the lock. The new one goes to
    // the back of the queue.
    std::lock_guard<std::mutex> lock(impl_->faults_mutex_);
    impl_->faults_.emplace_back(command, f);
}

void server::clear_faults() {
    std::lock_guard<std::mutex> lock(impl_->faults_mutex_);
    impl_->faults_.clear();
}

std::vector<recorded_request> server::requests() const {
    std::lock_guard<std::mutex> lock(impl_->records_mutex_);
    return impl_->records_;
}

std::size_t server::request_count() const {
    std::lock_guard<std::mutex> lock(impl_->records_mutex_);
    return impl_->request_count_;
}

void server::clear_requests() {
    std::lock_guard<std::mutex> lock(impl_->records_mutex_);
    impl_->records_.clear();
    // Keeps first_serial_ the serial of the next record to be stored. With serials 0 to 4
    // recorded, both become 5, so a request that arrived before the clearing has a serial below
    // first_serial_ and can be told from new ones. Connections and seen devices are kept.
    impl_->first_serial_ = impl_->next_serial_;
    impl_->request_count_ = 0;
}

// Counts distinct entries of a set, and clear_requests() does not bring it back to zero.
std::size_t server::connection_count() const {
    std::lock_guard<std::mutex> lock(impl_->records_mutex_);
    return impl_->connections_.size();
}

std::size_t server::device_count() const {
    std::lock_guard<std::mutex> lock(impl_->records_mutex_);
    return impl_->seen_devices_.size();
}

std::vector<std::string> server::devices() const {
    std::lock_guard<std::mutex> lock(impl_->records_mutex_);
    return std::vector<std::string>(impl_->seen_devices_.begin(), impl_->seen_devices_.end());
}

void server::add_folder(const std::string& server_id, const std::string& parent_id,
                        const std::string& name, int type) {
    impl_->store_.add_folder(server_id, parent_id, name, type);
}

void server::rename_folder(const std::string& server_id, const std::string& new_name,
                           const std::string& new_parent) {
    impl_->store_.rename_folder(server_id, new_name, new_parent);
}

void server::delete_folder(const std::string& server_id) {
    impl_->store_.delete_folder(server_id);
}

std::vector<store_folder> server::folders() const {
    return impl_->store_.folders();
}

std::map<std::string, std::string> server::reset_device(const std::string& device_id,
                                                        const reset_options& how) {
    // Keys first: a request arriving in between then finds neither its old key nor, a moment
    // later, its old folder.
    if (device_id.empty()) {
        // An empty id stands for all devices.
        impl_->state_.clear();
    } else {
        impl_->state_.forget_device(device_id);
    }
    impl_->responder_.forget_item_keys(device_id);
    // The store is shared by the devices and is not told which one is reset, so the renewal of ids
    // is not confined to the device named.
    return impl_->store_.renew_ids(how.keep_item_ids);
}

std::string server::add_message(const std::string& collection_id, const std::string& file_name,
                                const std::string& mime_text) {
    return impl_->store_.add_message(collection_id, file_name, mime_text);
}

std::size_t server::preload() {
    return impl_->store_.preload();
}

// Drops the keys of all devices but, unlike reset_device(), leaves the ids in the store as they
// are.
void server::reset_sync_state() {
    impl_->state_.clear();
    impl_->responder_.forget_item_keys(std::string());
}

void server::forget_device(const std::string& device_id) {
    impl_->state_.forget_device(device_id);
    impl_->responder_.forget_item_keys(device_id);
    // Only the set of seen devices needs this lock. Erasing the id lowers device_count() until the
    // device is seen again; the desk, which holds the policy keys, is not touched.
    std::lock_guard<std::mutex> lock(impl_->records_mutex_);
    impl_->seen_devices_.erase(device_id);
}

std::string server::oauth_authorize_url() const {
    return base_url() + authorize_path;
}

std::string server::oauth_token_url() const {
    return base_url() + token_path;
}

int server::access_tokens_issued() const {
    std::lock_guard<std::mutex> lock(impl_->oauth_mutex_);
    return impl_->access_tokens_issued_;
}

int server::token_refreshes() const {
    std::lock_guard<std::mutex> lock(impl_->oauth_mutex_);
    return impl_->token_refreshes_;
}

// Replaces the value taken from the options at construction.
void server::set_raw_token_answer(const std::string& body) {
    std::lock_guard<std::mutex> lock(impl_->oauth_mutex_);
    impl_->raw_token_answer_ = body;
}

// Refresh tokens and both counters stay, so only the access tokens are lost.
void server::expire_access_tokens() {
    std::lock_guard<std::mutex> lock(impl_->oauth_mutex_);
    impl_->access_tokens_.clear();
}

std::string server::oauth_device_authorization_url() const {
    return base_url() + device_code_path;
}

std::string server::oauth_device_verification_url() const {
    return base_url() + device_login_path;
}

bool server::approve_device_authorization(const std::string& user_code) {
    return impl_->devices_.approve(user_code);
}

bool server::deny_device_authorization(const std::string& user_code) {
    return impl_->devices_.deny(user_code);
}

std::vector<std::string> server::pending_user_codes() const {
    return impl_->devices_.pending_user_codes();
}

int server::device_polls() const {
    return impl_->devices_.polls();
}

int server::early_device_polls() const {
    return impl_->devices_.early_polls();
}

std::string server::policy_key(const std::string& device_id) const {
    return impl_->desk_.key_of(device_id);
}

int server::provisions() const {
    return impl_->desk_.acknowledgments();
}

void server::change_policy() {
    impl_->desk_.change_policy();
}

reported_device server::device_information() const {
    return impl_->desk_.device_information();
}

} // namespace localserver
