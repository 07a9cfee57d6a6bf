// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef MODALANSWERER_H
#define MODALANSWERER_H

#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>

// Answers modal windows (message boxes, directory choosers) opened by the code under test. It
// looks for the application's active modal widget every few milliseconds while the
// modal window's own loop runs, hands each newly opened one to the handler once and counts them.
class ModalAnswerer : public QObject {
public:
    using Handler = std::function<void(QWidget*)>;

    explicit ModalAnswerer(Handler handler) : handler(std::move(handler)) {
        connect(&timer, &QTimer::timeout, this, &ModalAnswerer::poll);
        timer.start(10);
    }

    int answered() const { return count; }

private:
    void poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || modal == last.data() || !modal->isVisible())
            return;
        last = modal;
        ++count;
        handler(modal);
    }

    Handler handler;
    QTimer timer;
    QPointer<QWidget> last;
    int count = 0;
};

// What a message box showed, kept after it has closed.
struct MessageBoxSeen {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    QWidget* parent = nullptr;

    static MessageBoxSeen of(QMessageBox* box) {
        MessageBoxSeen seen;
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.icon = box->icon();
        seen.buttons = box->standardButtons();
        if (box->defaultButton() != nullptr)
            seen.defaultButton = box->standardButton(box->defaultButton());
        seen.parent = box->parentWidget();
        return seen;
    }
};

#endif
