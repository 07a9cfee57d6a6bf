#include "sync_state.h"

#include <cstdio>
#include <random>

namespace localserver {

sync_state::sync_state() {
    // Keys of an earlier server run must not be mistaken for keys of this one.
    std::random_device rd;
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%08x", static_cast<unsigned>(rd()));
    tag_ = buffer;
}

std::string sync_state::new_key() {
    return tag_ + "-" + std::to_string(++counter_);
}

std::string sync_state::folder_sync(const std::string& device, const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string& current = folder_keys_[device];
    if (key == "0") {
        current = new_key();
        return current;
    }
    if (!current.empty() && key == current) {
        return current;
    }
    return std::string();
}

std::string sync_state::start(const std::string& device, const std::string& collection) {
    std::lock_guard<std::mutex> lock(mutex_);
    collection_state& s = collections_[std::make_pair(device, collection)];
    s = collection_state();
    s.key = new_key();
    return s.key;
}

bool sync_state::next_page(const std::string& device, const std::string& collection,
                           const std::string& key, const std::vector<std::string>& ids,
                           std::size_t window, std::vector<std::string>& page, bool& more,
                           std::string& next_key) {
    page.clear();
    more = false;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = collections_.find(std::make_pair(device, collection));
    if (it == collections_.end() || key.empty()) {
        return false;
    }
    collection_state& s = it->second;
    if (key == s.previous_key) {
        // The client did not get our last answer: take the last page back and answer again.
        for (const auto& id : s.last_page) {
            s.delivered.erase(id);
        }
        s.key = s.previous_key;
        s.previous_key.clear();
        s.last_page.clear();
    } else if (key != s.key) {
        return false;
    }
    for (const auto& id : ids) {
        if (s.delivered.count(id) != 0) {
            continue;
        }
        if (page.size() == window) {
            more = true;
            break;
        }
        page.push_back(id);
    }
    if (page.empty()) {
        next_key = s.key;
        return true;
    }
    s.previous_key = s.key;
    s.key = new_key();
    s.last_page = page;
    s.delivered.insert(page.begin(), page.end());
    next_key = s.key;
    return true;
}

void sync_state::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    collections_.clear();
    folder_keys_.clear();
}

} // namespace localserver
