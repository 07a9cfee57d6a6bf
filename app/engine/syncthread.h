#ifndef SYNCTHREAD_H
#define SYNCTHREAD_H

#include "logincredentials.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <string>

class MailboxStore;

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

    // Asks the worker to stop at its next check (between requests). Safe from any thread.
    void cancel();

    const QString& path() const { return mailboxPath; }

signals:
    void currentFolderMessage(int messageCount);
    void downloadError(QString errorMessage);

protected:
    void run() override;

private:
    bool checkCanceled();
    void downloadFolder();

    const LoginCredentials credentials;
    const std::string folderId;
    const std::string folderName;
    const QString directory;
    const QString mailboxPath;
    const bool resume;
    std::atomic<bool> canceled;
};

#endif
