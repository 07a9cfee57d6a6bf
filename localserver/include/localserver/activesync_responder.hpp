// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef LOCALSERVER_ACTIVESYNC_RESPONDER_HPP
#define LOCALSERVER_ACTIVESYNC_RESPONDER_HPP

#include <boost/property_tree/ptree.hpp>
#include <string>

#include "localserver/mail_store.hpp"
#include "localserver/pim_responder.hpp"
#include "localserver/sync_state.hpp"

namespace localserver {

/// Status values a scripted fault puts in place of the real ones (0 = keep the real one).
struct status_override {
    int command_status = 0;
    int sync_status = 0;
    int fetch_status = 0;
    std::string fetch_server_id; ///< empty: every fetched item
    /// FolderSync with key "0": which folders the device is told about (the next FolderSync
    /// then reports the others as added).
    enum class folders { all, top_level_only };
    folders folder_filter = folders::all;
};

/// The answer to one command: WBXML, or no body at all.
struct command_answer {
    int http_status = 200;
    std::string wbxml;
};

/// Answers FolderSync, Sync, GetItemEstimate and ItemOperations Fetch from a mail store.
class activesync_responder {
public:
    /// ignore_mime_support: answer Sync as a server without MIME support does, with no body
    /// text whatever the request's Options ask for.
    activesync_responder(mail_store& store, sync_state& state, bool echo_sync_key_at_end,
                         bool ignore_mime_support = false, int max_window_size = 0);

    /// `request` is the decoded request document; `device` the client's DeviceId.
    command_answer answer(const std::string& command, const std::string& device,
                          const boost::property_tree::ptree& request,
                          const status_override& override) const;

    /// Forgets the Sync keys of the folders of contacts, calendar items and tasks handed out
    /// to a device (an empty id: to every device); sync_state keeps those of mail folders.
    void forget_item_keys(const std::string& device) const { pim_.forget(device); }

    /// The item ids a Fetch request names (for faults aimed at one item).
    static std::vector<std::string> fetched_ids(const boost::property_tree::ptree& request);

private:
    command_answer answer_folder_sync(const std::string& device,
                                      const boost::property_tree::ptree& request,
                                      const status_override& override) const;
    command_answer answer_sync(const std::string& device,
                               const boost::property_tree::ptree& request,
                               const status_override& override) const;
    command_answer answer_get_item_estimate(const std::string& device,
                                            const boost::property_tree::ptree& request,
                                            const status_override& override) const;
    command_answer answer_item_operations(const boost::property_tree::ptree& request,
                                          const status_override& override) const;

    mail_store& store_;
    sync_state& state_;
    bool echo_sync_key_at_end_;
    bool ignore_mime_support_;
    int max_window_size_; // 0: the protocol's largest
    /// Answers for the folders of contacts, calendar items and tasks.
    mutable pim_responder pim_;
};

} // namespace localserver

#endif
