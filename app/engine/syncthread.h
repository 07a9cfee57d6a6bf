#ifndef SYNCTHREAD_H
#define SYNCTHREAD_H

#include "logincredentials.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <mutex>
#include <string>

class MailboxStore;

namespace eas {
class connection;
}

// Downloads one mail folder into its mailbox file on a thread of its own, over a connection of
// its own: pages through the folder with Sync (25 messages per page), fetches each new message's
// MIME text and stores the messages page by page through a MailboxStore.
//
// Reports only through signals: currentFolderMessage before each message, downloadError once
// when the run ends with a failure or a cancellation, and the thread's own finished().
class SyncThread : public QThread {
    Q_OBJECT

public:
    SyncThread(LoginCredentials credentials, std::string folderId, std::string folderName,
               QString directory, bool resume, QObject* parent = nullptr);

    // Asks the worker to stop: the request in flight is abandoned, and the worker stops at its
    // next check. Safe from any thread.
    void cancel();

    const QString& path() const { return mailboxPath; }

signals:
    void currentFolderMessage(int messageCount);
    void downloadError(QString errorMessage);
    // Something the user should know that does not end the run, such as messages skipped
    // because they were already saved.
    void folderNotice(QString text);

protected:
    void run() override;

private:
    bool checkCanceled();
    void downloadFolder();
    void setConnection(eas::connection* connection);

    const LoginCredentials credentials;
    const std::string folderId;
    const std::string folderName;
    const QString directory;
    const QString mailboxPath;
    const bool resume;
    std::atomic<bool> canceled;
    std::mutex connectionMutex;
    eas::connection* activeConnection = nullptr; // the run's connection, while it exists
};

#endif
