// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ITEMSINK_H
#define ITEMSINK_H

#include "error.h"

#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace engine {

// Where a download worker puts one folder's items: a mailbox file today, other formats later.
//
// The worker opens the sink, then hands it the items of each page in a batch and commits the
// batch with the sync key the page ended on. What a commit makes durable is the sink's whole
// promise: after a crash, the sink opens again at its last committed key with every committed
// item, and nothing of a batch that was not committed is left behind as if it were.
//
// Every call that can fail returns an Error (Kind::Destination, with the sink's words in
// `detail`); after a failed call the sink is as its last successful commit left it.
// Used by one thread, the worker's.
class ItemSink {
public:
    virtual ~ItemSink() = default;

    // Settles what an interrupted run left and returns the sync key to go on from ("0": from the
    // beginning); on failure `error` is set and the key is "0". Resume false starts the folder
    // from the beginning, keeping what is stored (it is skipped).
    virtual QString prepare(bool resume, Error& error) = 0;
    // What prepare() found worth telling the user, and what the user must hear of even when not
    // asking for details.
    virtual const QStringList& notices() const = 0;
    virtual const QStringList& warnings() const = 0;

    // Opens a batch.
    virtual Error beginBatch() = 0;
    // Adds one message to the open batch, unless it is already stored (then it is counted as
    // skipped). An empty `mimeText` with a stored ServerId only counts it.
    virtual Error appendMessage(const std::string& from, const std::string& dateReceived,
                                const std::string& mimeText, const std::string& serverId) = 0;
    // Closes the open batch and makes it part of the folder's copy with its sync key; the work
    // may go on in the background while the caller goes on (at most one commit in flight). The
    // error may be this commit's or the previous one's.
    virtual Error commitBatch(const QString& syncKey) = 0;
    // Waits for the commit in flight.
    virtual Error finishCommits() = 0;
    // Drops the open batch, if any.
    virtual void abandonBatch() = 0;

    // True when an item with this ServerId is already stored.
    virtual bool alreadyStored(const std::string& serverId) const = 0;
    // The server no longer knows our sync key: go on from "0" (saved with the next commit),
    // keeping what is stored so that it is skipped.
    virtual void restartFromBeginning() = 0;

    // True when the folder's copy was taken over from a folder the server forgot (a server
    // reset): what it holds is looked at again and skipped, and the user is told how much.
    virtual bool adoptedAfterReset() const { return false; }
    // Called after the last commit when the server said it has nothing more for the folder.
    virtual Error folderComplete() { return {}; }
    // The Sync window the folder's last download settled on (0: none known), and the window to
    // keep for the next download (saved with the next commit).
    virtual int settledWindow() const { return 0; }
    virtual void keepWindow(int window) { (void)window; }

    // Adds one message whose text arrives in pieces, for messages too large to hold whole:
    // beginMessage(), addText() for each piece in order, then endMessage(); dropMessage() instead
    // of endMessage() leaves the batch as it was before beginMessage(). The same rules as for
    // appendMessage() apply (a message already stored is skipped), and a sink may write the
    // pieces ahead of the commit, as long as a batch that is not committed leaves nothing behind.
    // This default collects the text and hands it to appendMessage().
    virtual Error beginMessage(const std::string& from, const std::string& dateReceived,
                               const std::string& serverId) {
        streamed = Streamed{from, dateReceived, serverId, std::string()};
        return {};
    }
    virtual Error addText(const char* data, std::size_t size) {
        streamed.text.append(data, size);
        return {};
    }
    virtual Error endMessage() {
        Streamed message;
        std::swap(message, streamed);
        return appendMessage(message.from, message.dateReceived, message.text, message.serverId);
    }
    virtual void dropMessage() { streamed = Streamed(); }

    // Items appendMessage() skipped as already stored, in this sink's life.
    virtual int skipped() const = 0;
    // Items and bytes that this sink's finished commits added.
    virtual std::int64_t addedMessages() const = 0;
    virtual std::int64_t addedBytes() const = 0;
    // Where the folder's copy is (the mailbox file chosen by prepare()).
    virtual const QString& path() const = 0;

    // Told, as soon as a commit has become durable, the items and bytes this sink's commits have
    // added in all (what addedMessages() and addedBytes() say once the commit is collected).
    // Called on the thread that made the commit durable, which may be a thread of the sink's own:
    // the observer must be safe to call from any thread. Set it before the first commit.
    using CommitObserver = std::function<void(std::int64_t messages, std::int64_t bytes)>;
    void setCommitObserver(CommitObserver observer) { commitObserver = std::move(observer); }

protected:
    void committed(std::int64_t messages, std::int64_t bytes) const {
        if (commitObserver)
            commitObserver(messages, bytes);
    }

private:
    CommitObserver commitObserver;
    struct Streamed {
        std::string from;
        std::string dateReceived;
        std::string serverId;
        std::string text;
    } streamed;
};

} // namespace engine

#endif
