#ifndef MAILBOXSTORE_H
#define MAILBOXSTORE_H

#include <QSettings>
#include <QString>

#include <string>

// The mailbox file of one folder in the destination directory: directory + "/" + the folder's
// name (one byte per character, with '/', '\' and control characters made '_', an empty name
// made "_") + ".mbox".
QString mailboxPathFor(const QString& directory, const std::string& folderName);

// One folder's mbox file and its resume value in the application settings.
//
// New messages never go into the mailbox in place: each batch is written to a copy of the
// mailbox (the batch file, created from the template mailboxPath + ".XXXXXX"), which replaces the
// mailbox by two renames once the batch is complete. The batch's sync key is recorded as pending
// (with the batch file's size) before the renames and becomes the resume value after them, so
// the mailbox and the saved key always describe the same point of the folder, whenever the
// process stops. prepare() settles whatever an interrupted run left behind.
//
// Used by one thread, which also creates it (the settings accessor belongs to that thread).
class MailboxStore {
public:
    MailboxStore(const QString& mailboxPath, const std::string& user);
    ~MailboxStore();

    MailboxStore(const MailboxStore&) = delete;
    MailboxStore& operator=(const MailboxStore&) = delete;

    // Settles an interrupted commit, removes stale batch files, applies the reset rules ("0"
    // when there is no mailbox; mailbox deleted and "0" when resume is false) and returns the
    // resume value (empty when missing).
    QString prepare(bool resume);

    // Opens a batch: creates the batch file and copies the mailbox into it. Returns empty text,
    // or the message to report (no batch is open then).
    QString beginBatch();

    // Writes one message record to the open batch. Returns empty text, or "Can't write mailbox
    // file" after abandoning the batch.
    QString appendMessage(const std::string& from, const std::string& dateReceived,
                          const std::string& mimeText);

    // Makes the open batch the mailbox and saves its sync key. Returns empty text, or the
    // message to report; the mailbox and the resume value are then those of the last commit.
    QString commitBatch(const QString& syncKey);

    // Closes and deletes the open batch file, if any.
    void abandonBatch();

    const QString& path() const { return mailboxPath; }
    QString resumeKey() const { return keyPrefix + QStringLiteral("sync_key"); }
    QString pendingKeyKey() const { return keyPrefix + QStringLiteral("pending_sync_key"); }
    QString pendingSizeKey() const { return keyPrefix + QStringLiteral("pending_size"); }

private:
    void removeStaleBatchFiles();
    void settlePendingCommit();
    void clearPending();
    bool writeAll(const char* data, std::size_t size);
    bool copyMailboxInto(int sourceFd);
    void closeBatch();

    QString mailboxPath;
    QString keyPrefix;
    QSettings settings;
    int batchFd = -1;
    QString batchPath;
};

#endif
