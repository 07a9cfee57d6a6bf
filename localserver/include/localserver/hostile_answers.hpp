// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef LOCALSERVER_HOSTILE_ANSWERS_HPP
#define LOCALSERVER_HOSTILE_ANSWERS_HPP

#include <cstddef>
#include <cstdint>
#include <string>

namespace localserver {

/// WBXML answers that a broken or hostile server could send, built byte by byte, for tests and
/// benchmarks of the client's defences (serve them with fault::raw_body).
namespace hostile {

/// A Sync answer holding a character entity with this code (12 bytes for a code of 2^28 and
/// above).
std::string entity(std::uint32_t code);

/// A Sync answer with `depth` elements nested inside each other.
std::string nested_elements(int depth);

/// A FolderSync answer whose string table holds one string of `table_bytes` bytes, referenced
/// `references` times as the display name's text.
std::string string_table_references(std::size_t table_bytes, int references);

/// A FolderSync answer (Status 1) with Inbox and `count` user mail folders under it, all with
/// the display name `name` and server ids "f1", "f2", ...
std::string folders_with_one_name(int count, const std::string& name);

/// A Sync answer for one collection: Status 1, the given new sync key, MoreAvailable and no
/// Commands at all.
std::string more_available_without_changes(const std::string& collection_id,
                                           const std::string& sync_key);

} // namespace hostile
} // namespace localserver

#endif
