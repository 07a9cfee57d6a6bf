// SPDX-License-Identifier: GPL-3.0-or-later
#include "wizardwindow.h"

#include <QCloseEvent>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QVBoxLayout>

WizardWindow::WizardWindow(QWidget* parent) : QWidget(parent), pages(new QStackedWidget(this)) {
    setObjectName(QStringLiteral("wizardWindow"));
    // The pages keep their own margins; the window adds only the step bar, so that every step
    // fits a small screen (1280x900 at twice the scale leaves 640x450).
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(11, 6, 11, 4);
    bar->setSpacing(6);
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            auto* arrow = new QLabel(QStringLiteral("\u2192"), this);
            arrow->setAccessibleName(QString());
            arrow->setEnabled(false);
            bar->addWidget(arrow);
        }
        stepLabels[i] = new QLabel(stepName(Step(i)), this);
        stepLabels[i]->setObjectName(QStringLiteral("step%1Label").arg(i + 1));
        bar->addWidget(stepLabels[i]);
    }
    bar->addStretch(1);
    layout->addLayout(bar);

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);

    pages->setObjectName(QStringLiteral("wizardPages"));
    layout->addWidget(pages, 1);
    showStep();
}

WizardWindow::~WizardWindow() {
    // The pages belong to the controller, which deletes them; the stack lets go of those left.
    while (pages->count() > 0) {
        QWidget* page = pages->widget(0);
        pages->removeWidget(page);
        page->hide();
        page->setParent(nullptr);
    }
}

QString WizardWindow::stepName(Step step) {
    switch (step) {
    case Account:
        return tr("Account");
    case Folders:
        return tr("Folders");
    case Destination:
        return tr("Destination");
    case Download:
        return tr("Download");
    }
    return QString();
}

void WizardWindow::addPage(QWidget* page) {
    if (pages->indexOf(page) >= 0)
        return;
    // A dialog becomes a plain child widget: no frame, no window of its own, no place or size of
    // its own; its buttons and keys (Enter, Escape) work as before.
    page->setWindowFlags(Qt::Widget);
    if (auto* dialog = qobject_cast<QDialog*>(page))
        dialog->setSizeGripEnabled(false);
    pages->addWidget(page);
}

void WizardWindow::showPage(Step step, QWidget* page) {
    addPage(page);
    current = step;
    pages->setCurrentWidget(page);
    // A dialog hides itself when it is done; shown again, it comes back.
    page->show();
    showStep();
    // The window grows when a page needs more room, and never shrinks between steps.
    const QSize needed = minimumSizeHint();
    if (needed.width() > width() || needed.height() > height())
        resize(size().expandedTo(needed));
    if (QWidget* focus = page->focusWidget())
        focus->setFocus(Qt::OtherFocusReason);
    else
        page->setFocus(Qt::OtherFocusReason);
}

QWidget* WizardWindow::currentPage() const {
    return pages->currentWidget();
}

void WizardWindow::showStep() {
    setWindowTitle(tr("Quillmere \u2014 %1").arg(stepName(current)));
    for (int i = 0; i < 4; ++i) {
        QFont font = stepLabels[i]->font();
        font.setBold(i == int(current));
        stepLabels[i]->setFont(font);
        stepLabels[i]->setEnabled(i >= int(current));
        stepLabels[i]->setAccessibleName(
            i == int(current) ? tr("Step %1 of 4: %2, current").arg(i + 1).arg(stepName(Step(i)))
                              : tr("Step %1 of 4: %2").arg(i + 1).arg(stepName(Step(i))));
    }
}

void WizardWindow::closeEvent(QCloseEvent* event) {
    if (closeAllowed && !closeAllowed()) {
        event->ignore();
        return;
    }
    event->accept();
    emit closed();
}
