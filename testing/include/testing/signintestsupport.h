// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef SIGNINTESTSUPPORT_H
#define SIGNINTESTSUPPORT_H

// Shared pieces of the wizard's QtTests: settings in a temporary folder, a local ActiveSync
// account written from a folder table, a loopback address that nothing answers, and a watcher
// that answers modal windows as they appear.

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "applicationidentity.h"
#include <localserver/server.hpp>

// Test support only: the engine's names unqualified.
using namespace engine;

namespace signintest {

// Points every QSettings of the process at a fresh temporary folder and names the application
// as start-up does. Call before the first QSettings object is created.
inline void useTemporarySettings(const QTemporaryDir& dir) {
    setApplicationIdentity();
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.path());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
}

// The settings file on disk, after writing out what every settings object holds.
inline QByteArray settingsFileContents() {
    QSettings settings;
    settings.sync();
    QFile file(settings.fileName());
    if (!file.open(QIODevice::ReadOnly)) {
        return QByteArray();
    }
    return file.readAll();
}

// An http base URL on 127.0.0.1 with a port that nothing listens on: the port is taken from the
// system for a socket that never listens, and released again.
inline std::string unusedLoopbackUrl() {
    int port = 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
        ::close(fd);
    }
    return "http://127.0.0.1:" + std::to_string(port);
}

struct FolderRow {
    std::string serverId;
    std::string parentId;
    int type;
    std::string displayName;
};

// Writes an account directory with one (empty) subdirectory per folder and the manifest that
// names them. Returns false when something could not be written.
inline bool writeAccount(const QString& root, const std::vector<FolderRow>& folders) {
    QDir dir(root);
    QFile manifest(dir.filePath(QStringLiteral("folders.txt")));
    if (!manifest.open(QIODevice::WriteOnly)) {
        return false;
    }
    int n = 0;
    for (const FolderRow& f : folders) {
        const QString sub = QStringLiteral("f%1").arg(++n);
        if (!dir.mkpath(sub)) {
            return false;
        }
        const std::string line = f.serverId + "\t" + f.parentId + "\t" + std::to_string(f.type) +
                                 "\t" + sub.toStdString() + "\t" + f.displayName + "\n";
        manifest.write(line.data(), static_cast<qint64>(line.size()));
    }
    return true;
}

// The usual account: the default folders of a mailbox plus calendar and contacts.
inline std::vector<FolderRow> standardFolders() {
    return {{"1", "0", 2, "Inbox"},      {"2", "0", 3, "Drafts"}, {"3", "0", 4, "Deleted Items"},
            {"4", "0", 5, "Sent Items"}, {"5", "0", 6, "Outbox"}, {"6", "0", 8, "Calendar"},
            {"7", "0", 9, "Contacts"}};
}

// What the watcher saw of one modal window.
struct SeenWindow {
    QString className;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttonCount = 0;
    bool okIsDefault = false;
    QWidget* parent = nullptr;
};

// Polls the active modal widget every few milliseconds while the code under test runs its
// nested loops, records each new window once, and hands it to `answer` (message boxes are
// answered with their OK button unless `answer` is set).
class ModalWatcher : public QObject {
public:
    explicit ModalWatcher(std::function<void(QWidget*)> answer = nullptr)
        : answer_(std::move(answer)) {
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start(2);
    }

    const std::vector<SeenWindow>& seen() const { return seen_; }

    std::vector<SeenWindow> messageBoxes() const {
        std::vector<SeenWindow> boxes;
        for (const SeenWindow& w : seen_) {
            if (w.className == QLatin1String("QMessageBox")) {
                boxes.push_back(w);
            }
        }
        return boxes;
    }

private:
    void poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible()) {
            return;
        }
        if (handled_.contains(modal)) {
            return;
        }
        handled_.append(modal);
        SeenWindow w;
        w.className = QString::fromLatin1(modal->metaObject()->className());
        w.title = modal->windowTitle();
        w.parent = modal->parentWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            w.text = box->text();
            w.icon = box->icon();
            w.buttonCount = static_cast<int>(box->buttons().size());
            w.okIsDefault =
                box->defaultButton() && box->defaultButton() == box->button(QMessageBox::Ok);
        } else if (auto* progress = qobject_cast<QProgressDialog*>(modal)) {
            w.text = progress->labelText();
            w.buttonCount = static_cast<int>(progress->findChildren<QPushButton*>().size());
        }
        seen_.push_back(w);
        if (answer_) {
            answer_(modal);
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            box->button(QMessageBox::Ok)->click();
        }
    }

    std::function<void(QWidget*)> answer_;
    QTimer timer_;
    QList<QPointer<QWidget>> handled_;
    std::vector<SeenWindow> seen_;
};

} // namespace signintest

#endif
