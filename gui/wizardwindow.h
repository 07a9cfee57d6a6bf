// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef WIZARDWINDOW_H
#define WIZARDWINDOW_H

#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QStackedWidget;

// The wizard's one window: a bar naming the four steps (Account, Folders, Destination,
// Download) with the present one marked, and below it the page of that step. The pages are the
// wizard's dialogs, embedded as plain child widgets; the window keeps its size and place while
// they change, and its title names the step ("Quillmere — Folders").
//
// Closing the window (its frame button, or the desktop) asks closeAllowed() first, when set:
// the controller asks the user there while a download runs. Once allowed, the window emits
// closed().
class WizardWindow : public QWidget {
    Q_OBJECT

public:
    enum Step { Account, Folders, Destination, Download };

    explicit WizardWindow(QWidget* parent = nullptr);
    ~WizardWindow() override;

    // Makes `page` (a dialog or any widget) a page of the window, if it is not one yet. The
    // window does not take it over for deletion: the controller deletes its pages.
    void addPage(QWidget* page);
    // Shows `page` (added first when needed) as the page of `step`.
    void showPage(Step step, QWidget* page);
    QWidget* currentPage() const;
    Step step() const { return current; }

    // The name of a step, as the step bar and the title show it.
    static QString stepName(Step step);

    // Asked when the user closes the window; false keeps it open.
    void setCloseCheck(std::function<bool()> check) { closeAllowed = std::move(check); }

signals:
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void showStep();

    QStackedWidget* pages;
    QLabel* stepLabels[4] = {};
    Step current = Account;
    std::function<bool()> closeAllowed;
};

#endif
