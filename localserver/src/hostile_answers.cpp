// SPDX-License-Identifier: GPL-3.0-or-later
#include "localserver/hostile_answers.hpp"

#include "localserver/wbxml_writer.hpp"

namespace localserver {
namespace hostile {

using namespace wbxml;

namespace {

// Builds WBXML answers of extreme or odd shape: a lone character entity, deep nesting, many
// references to one long string, a run of folders with one name, and a Sync collection that
// announces more without sending changes. The first three are assembled byte by byte, with
// append_mb_uint32() for the variable-length numbers, and the last two go through wbxml_writer.
// The functions share no state but this constant header and return the finished bytes. Those bytes
// can include zeros, so literals here carry an explicit length.
const std::string header("\x03\x01\x6A\x00", 4);

// Collects seven bits at a time from the low end, then writes the groups in reverse with the high
// bit set on all but the last. 300 is collected as 0x2C, 0x02 and written as 0x82 0x2C. Five bytes
// suffice for 32 bits, and zero still gives one byte.
void append_mb_uint32(std::string& out, std::uint32_t value) {
    char bytes[5];
    int n = 0;
    do {
        bytes[n++] = static_cast<char>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (n > 0) {
        --n;
        out += static_cast<char>(bytes[n] | (n > 0 ? 0x80 : 0x00));
    }
}

} // namespace

std::string entity(std::uint32_t code) {
    // Header, Sync with content (code page 0 needs no switch), ENTITY code, END.
    std::string out = header + std::string("\x45\x02", 2);
    append_mb_uint32(out, code);
    out += '\x01';
    return out;
}

// Each opened tag has content (0x40) and so needs its own END: depth 3 gives three tags followed
// by three 0x01 bytes. The depth must not be negative, as the cast would turn it into a huge
// count.
std::string nested_elements(int depth) {
    std::string out = header + std::string("\x00\x00", 2);
    out.append(static_cast<std::size_t>(depth), static_cast<char>(0x40 | airsync_tag::sync));
    out.append(static_cast<std::size_t>(depth), '\x01');
    return out;
}

std::string string_table_references(std::size_t table_bytes, int references) {
    std::string out("\x03\x01\x6A", 3);
    // The table length counts the terminating zero as well. With 1000 table bytes and 1000
    // references, an answer of about 3 kB expands to a million characters.
    append_mb_uint32(out, static_cast<std::uint32_t>(table_bytes + 1));
    out.append(table_bytes, 's');
    out += '\0';
    out += std::string("\x00\x07", 2);
    out += static_cast<char>(0x40 | folderhierarchy_tag::folder_sync);
    out += static_cast<char>(0x40 | folderhierarchy_tag::display_name);
    for (int i = 0; i < references; ++i)
        out += std::string("\x83\x00", 2); // STR_T at offset 0
    out += std::string("\x01\x01", 2);
    return out;
}

std::string folders_with_one_name(int count, const std::string& name) {
    // The Count element is count + 1 because the Inbox, id 1, is sent ahead of the loop. The
    // generated folders f1, f2 and so on are placed below it.
    wbxml_writer w;
    w.reserve(static_cast<std::size_t>(count) * (name.size() + 24));
    w.start(folderhierarchy, folderhierarchy_tag::folder_sync)
        .element(folderhierarchy, folderhierarchy_tag::status, 1)
        .element(folderhierarchy, folderhierarchy_tag::sync_key, "1")
        .start(folderhierarchy, folderhierarchy_tag::changes)
        .element(folderhierarchy, folderhierarchy_tag::count, count + 1)
        .start(folderhierarchy, folderhierarchy_tag::add)
        .element(folderhierarchy, folderhierarchy_tag::server_id, "1")
        .element(folderhierarchy, folderhierarchy_tag::parent_id, "0")
        .element(folderhierarchy, folderhierarchy_tag::display_name, "Inbox")
        .element(folderhierarchy, folderhierarchy_tag::type, 2)
        .end();
    for (int i = 1; i <= count; ++i) {
        w.start(folderhierarchy, folderhierarchy_tag::add)
            .element(folderhierarchy, folderhierarchy_tag::server_id, "f" + std::to_string(i))
            .element(folderhierarchy, folderhierarchy_tag::parent_id, "1")
            .element(folderhierarchy, folderhierarchy_tag::display_name, name)
            .element(folderhierarchy, folderhierarchy_tag::type, 12)
            .end();
    }
    w.end().end();
    return w.take();
}

std::string more_available_without_changes(const std::string& collection_id,
                                           const std::string& sync_key) {
    wbxml_writer w;
    w.start(airsync, airsync_tag::sync)
        .start(airsync, airsync_tag::collections)
        .start(airsync, airsync_tag::collection)
        .element(airsync, airsync_tag::sync_key, sync_key)
        .element(airsync, airsync_tag::collection_id, collection_id)
        .element(airsync, airsync_tag::status, 1)
        .empty(airsync, airsync_tag::more_available)
        .end()
        .end()
        .end();
    return w.take();
}

} // namespace hostile
} // namespace localserver
