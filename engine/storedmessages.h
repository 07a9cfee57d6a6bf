// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef STOREDMESSAGES_H
#define STOREDMESSAGES_H

#include <QString>

#include <cstdint>
#include <string>
#include <unordered_set>

namespace engine {

// The identity of a stored message without its ServerId: its Message-ID and the size of its
// body in the mailbox, or, for a message without a Message-ID, the size and `bodyHash` (the
// 64-bit FNV-1a of the body as stored, bodyHash()). Never zero (journals of older versions may
// hold zero for a message without a Message-ID: such an entry finds nothing).
std::uint64_t contentKey(const std::string& messageId, std::int64_t bodySize,
                         std::uint64_t bodyHash);

// The hash of a body as stored for contentKey(), continued over `size` more bytes (start with
// bodyHashStart).
const std::uint64_t bodyHashStart = 14695981039346656037ULL;
std::uint64_t bodyHash(const char* data, std::size_t size, std::uint64_t hash = bodyHashStart);

// The Message-ID header field's value of a MIME text (empty when there is none).
std::string messageIdOf(const std::string& mimeText);

// What a folder's copy already holds, so that a message is stored once: the ServerIds, and the
// content keys that find a message again when the server gives it a new ServerId or another
// program wrote it. Kept in the folder's journal, one line per message.
struct StoredMessages {
    std::unordered_set<std::string> serverIds;
    std::unordered_set<std::uint64_t> contentKeys;

    bool hasServerId(const std::string& id) const { return serverIds.count(id) != 0; }
    bool hasContent(std::uint64_t key) const { return key != 0 && contentKeys.count(key) != 0; }
    void add(const std::string& serverId, std::uint64_t key);
};

// One journal line: the ServerId (percent-encoded, "-" for none) and the content key in hex.
std::string journalEntry(const std::string& serverId, std::uint64_t key);

// Reads the first `size` bytes of the journal `name` inside `dirFd` into `stored` and cuts the
// file back to them. False when the journal is shorter than that, is no regular file or cannot
// be read.
bool loadJournal(int dirFd, const QString& name, std::int64_t size, StoredMessages& stored);

} // namespace engine

#endif
