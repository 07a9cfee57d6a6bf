// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef LOCALSERVER_WBXML_WRITER_HPP
#define LOCALSERVER_WBXML_WRITER_HPP

#include <cstdint>
#include <string>
#include <vector>

namespace localserver {

/// ActiveSync code pages and the element tokens the server writes.
namespace wbxml {

enum page : std::uint8_t {
    airsync = 0,
    email = 2,
    getitemestimate = 6,
    folderhierarchy = 7,
    airsyncbase = 17,
    itemoperations = 20,
};

namespace airsync_tag {
enum : std::uint8_t {
    sync = 0x05,
    add = 0x07,
    sync_key = 0x0B,
    server_id = 0x0D,
    status = 0x0E,
    collection = 0x0F,
    class_ = 0x10,
    collection_id = 0x12,
    more_available = 0x14,
    commands = 0x16,
    collections = 0x1C,
    application_data = 0x1D,
};
}

namespace email_tag {
enum : std::uint8_t {
    date_received = 0x0F,
    display_to = 0x11,
    importance = 0x12,
    message_class = 0x13,
    subject = 0x14,
    read = 0x15,
    to = 0x16,
    from = 0x18,
};
}

namespace folderhierarchy_tag {
enum : std::uint8_t {
    display_name = 0x07,
    server_id = 0x08,
    parent_id = 0x09,
    type = 0x0A,
    status = 0x0C,
    changes = 0x0E,
    add = 0x0F,
    delete_ = 0x10,
    update = 0x11,
    sync_key = 0x12,
    folder_sync = 0x16,
    count = 0x17,
};
}

namespace getitemestimate_tag {
enum : std::uint8_t {
    get_item_estimate = 0x05,
    collection = 0x08,
    collection_id = 0x0A,
    estimate = 0x0C,
    response = 0x0D,
    status = 0x0E,
};
}

namespace airsyncbase_tag {
enum : std::uint8_t {
    type = 0x06,
    body = 0x0A,
    data = 0x0B,
    estimated_data_size = 0x0C,
    truncated = 0x0D,
};
}

namespace itemoperations_tag {
enum : std::uint8_t {
    item_operations = 0x05,
    fetch = 0x06,
    properties = 0x0B,
    status = 0x0D,
    response = 0x0E,
};
}

} // namespace wbxml

/// Writes WBXML 1.3 (public identifier 1, UTF-8, no string table) token by token. Texts are
/// written as inline strings exactly as given, so MIME text keeps every byte (a text holding a
/// zero byte is written as opaque data instead, which an inline string cannot carry).
class wbxml_writer {
public:
    wbxml_writer();

    /// Opens an element that has content.
    wbxml_writer& start(std::uint8_t page, std::uint8_t tag);
    /// Closes the innermost open element.
    wbxml_writer& end();
    /// An element without content.
    wbxml_writer& empty(std::uint8_t page, std::uint8_t tag);
    /// Text inside the current element.
    wbxml_writer& text(const std::string& value);
    /// An element holding one text (an empty text gives an element without content).
    wbxml_writer& element(std::uint8_t page, std::uint8_t tag, const std::string& value);
    wbxml_writer& element(std::uint8_t page, std::uint8_t tag, long long value);

    /// Room for a text of this size, to avoid regrowth for large bodies.
    void reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }

    /// The document so far; complete once every element is closed.
    const std::string& data() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void switch_page(std::uint8_t page);

    std::string out_;
    std::uint8_t page_ = 0;
    int depth_ = 0;
};

} // namespace localserver

#endif
