#include "localserver/sync_state.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace localserver {

namespace {

const char state_header[] = "quillmere-localserver-state 1";

// One field of a state line: no blanks or line breaks inside, "-" for the empty text.
std::string field(const std::string& value) {
    if (value.empty()) {
        return "-";
    }
    std::string out;
    for (char c : value) {
        if (c == '%' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '-') {
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "%%%02X", static_cast<unsigned char>(c));
            out += buffer;
        } else {
            out += c;
        }
    }
    return out;
}

std::string unfield(const std::string& text) {
    if (text == "-") {
        return std::string();
    }
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

sync_state::sync_state(const std::string& state_file) : state_file_(state_file) {
    // Keys of an earlier server run must not be mistaken for keys of this one.
    std::random_device rd;
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%08x", static_cast<unsigned>(rd()));
    tag_ = buffer;
    if (!state_file_.empty() && std::filesystem::exists(state_file_)) {
        load();
    }
}

void sync_state::load() {
    std::ifstream in(state_file_, std::ios::binary);
    std::string line;
    if (!std::getline(in, line) || line != state_header) {
        throw std::runtime_error("Not a sync state file: " + state_file_);
    }
    collection_state* current = nullptr;
    try {
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string kind, a, b, c, d;
            words >> kind >> a >> b >> c >> d;
            if (kind == "tag") {
                tag_ = unfield(a);
            } else if (kind == "counter") {
                counter_ = std::stoull(a);
            } else if (kind == "folder") {
                folder_keys_[unfield(a)] = unfield(b);
            } else if (kind == "collection") {
                current = &collections_[std::make_pair(unfield(a), unfield(b))];
                current->key = unfield(c);
                current->previous_key = unfield(d);
            } else if (kind == "delivered" && current != nullptr) {
                current->delivered.insert(unfield(a));
            } else if (kind == "last" && current != nullptr) {
                current->last_page.push_back(unfield(a));
            } else {
                throw std::runtime_error("bad line");
            }
        }
    } catch (const std::exception&) {
        throw std::runtime_error("Unreadable sync state file: " + state_file_);
    }
}

void sync_state::save() {
    if (state_file_.empty()) {
        return;
    }
    std::ostringstream out;
    out << state_header << "\n";
    out << "tag " << field(tag_) << "\n";
    out << "counter " << counter_ << "\n";
    for (const auto& f : folder_keys_) {
        out << "folder " << field(f.first) << " " << field(f.second) << "\n";
    }
    for (const auto& c : collections_) {
        out << "collection " << field(c.first.first) << " " << field(c.first.second) << " "
            << field(c.second.key) << " " << field(c.second.previous_key) << "\n";
        for (const auto& id : c.second.delivered) {
            out << "delivered " << field(id) << "\n";
        }
        for (const auto& id : c.second.last_page) {
            out << "last " << field(id) << "\n";
        }
    }
    const std::string temporary = state_file_ + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << out.str();
        if (!file.flush()) {
            return; // the state stays in memory; the next change tries again
        }
    }
    std::error_code ec;
    std::filesystem::rename(temporary, state_file_, ec);
}

std::string sync_state::new_key() {
    return tag_ + "-" + std::to_string(++counter_);
}

std::string sync_state::folder_sync(const std::string& device, const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string& current = folder_keys_[device];
    if (key == "0") {
        current = new_key();
        save();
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
    save();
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
    const bool rolled_back = key == s.previous_key;
    if (rolled_back) {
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
        if (rolled_back) {
            save();
        }
        return true;
    }
    s.previous_key = s.key;
    s.key = new_key();
    s.last_page = page;
    s.delivered.insert(page.begin(), page.end());
    next_key = s.key;
    save();
    return true;
}

bool sync_state::pending(const std::string& device, const std::string& collection,
                         const std::string& key, const std::vector<std::string>& ids,
                         std::size_t& count) {
    count = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = collections_.find(std::make_pair(device, collection));
    if (it == collections_.end() || key.empty()) {
        return false;
    }
    const collection_state& s = it->second;
    const bool rolled_back = key == s.previous_key;
    if (!rolled_back && key != s.key) {
        return false;
    }
    // With the previous key the last page counts as not delivered, as next_page would treat it.
    std::unordered_set<std::string> resent;
    if (rolled_back) {
        resent.insert(s.last_page.begin(), s.last_page.end());
    }
    for (const auto& id : ids) {
        if (s.delivered.count(id) == 0 || resent.count(id) != 0) {
            ++count;
        }
    }
    return true;
}

void sync_state::forget_device(const std::string& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = collections_.begin(); it != collections_.end();) {
        if (it->first.first == device) {
            it = collections_.erase(it);
        } else {
            ++it;
        }
    }
    folder_keys_.erase(device);
    save();
}

void sync_state::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    collections_.clear();
    folder_keys_.clear();
    save();
}

} // namespace localserver
