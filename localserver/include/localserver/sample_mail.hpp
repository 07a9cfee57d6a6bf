// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef LOCALSERVER_SAMPLE_MAIL_HPP
#define LOCALSERVER_SAMPLE_MAIL_HPP

#include <cstddef>
#include <cstdint>
#include <string>

namespace localserver {

/// The sample account served by the demo and used by tests that need no particular account.
inline constexpr const char* sample_user = "demo@quillmere.test";
inline constexpr const char* sample_password = "quillmere-demo";

/// What the sample account holds. The same options and seed always give the same files.
struct sample_options {
    std::uint32_t seed = 1;
    /// Messages in Inbox (60 pages as 25, 25, 10 in windows of 25).
    int inbox_messages = 60;
    /// Messages in each other mail folder (Sent Items, Drafts, Deleted Items, the user folders).
    int folder_messages = 6;
    /// One message in Inbox with an attachment of about this size; 0 for none.
    std::size_t large_message_bytes = 3u << 20;
    /// With a count above 0, a further user folder "Bulk" with that many messages of about
    /// bulk_message_bytes each (for benchmarks).
    int bulk_messages = 0;
    std::size_t bulk_message_bytes = 20 * 1024;
    /// The mail folders alone: no Calendar, Contacts, Tasks or Holidays (for tests of the mail
    /// download that count every folder the account offers).
    bool mail_only = false;
};

/// What write_sample_account wrote.
struct sample_summary {
    int folders = 0;
    int messages = 0;
    /// Contacts, calendar items and tasks.
    int items = 0;
    /// Of the messages and the item files.
    std::size_t bytes = 0;
};

/// Writes the sample account into `directory` (created if missing; it must not already hold an
/// account): a folders.txt manifest and one subdirectory per folder with one CRLF message file
/// per message, named 00001.eml, 00002.eml, ...
///
/// Folders (server id, parent, type, display name): 1 Inbox (2), 2 Drafts (3), 3 Deleted Items
/// (4), 4 Sent Items (5), 5 Outbox (6, empty), 6 Calendar (8, empty), 7 Contacts (9, empty),
/// 8 Projects (12), 9 Receipts (12), 10 Archive under Inbox (12), 11 Archive under Projects (12),
/// 12 Bulk (12) when asked for, 13 Tasks (7) and 14 Holidays under Calendar (13). Contacts,
/// Calendar, Holidays and Tasks hold the items write_sample_pim() describes, whatever the
/// options.
///
/// The messages cycle through plain text, multipart/alternative, base64 attachments, RFC 2047
/// encoded non-ASCII headers with UTF-8 bodies, body lines starting with "From " and ">From ",
/// lines ending in CR CR LF, an empty body and a last line without a line break.
/// Throws std::runtime_error when the directory cannot be written.
sample_summary write_sample_account(const std::string& directory,
                                    const sample_options& options = sample_options());

/// One message of the sample's kinds: `number` picks the kind (number % 9) and the contents,
/// `seed` varies them. `size` > 0 pads the message with an attachment to about that many bytes.
std::string sample_message(std::uint32_t seed, int number, std::size_t size = 0);

} // namespace localserver

#endif
