#include "transferdialog.h"
#include "ui_transferdialog.h"

#include "imageresources.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QList>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "syncthread.h"

namespace {
// How long cancelWorkers blocks on one worker before it lets the window repaint and the
// workers' queued signals through.
const unsigned long cancelWaitSlice = 50;
} // namespace

TransferDialog::TransferDialog(LoginCredentials credentials, eas::foldersync::folder_list folders,
                               QString storeLocation, bool resume, QWidget* parent)
    : QDialog(parent), ui(new Ui::TransferDialog), storeLocation(std::move(storeLocation)),
      resume(resume), runningWorkers(0), folderGrid(nullptr) {
    ensureImageResources();
    ui->setupUi(this);

    auto* content = new QWidget;
    folderGrid = new QGridLayout(content);
    ui->centerFrame->setWidget(content);

    int r = 1;
    for (const eas::foldersync::folder& folder : folders)
        addFolderRow(credentials, folder.server_id, folder.display_name, r++);
}

TransferDialog::~TransferDialog() {
    // Destroying a running thread object aborts the program; stop the workers first.
    const QList<SyncThread*> workers = rows.keys();
    for (SyncThread* worker : workers)
        worker->cancel();
    for (SyncThread* worker : workers)
        worker->wait();
    delete ui;
}

void TransferDialog::addFolderRow(const LoginCredentials& credentials, const std::string& folderId,
                                  const std::string& folderName, int r) {
    const QString name =
        QString::fromUtf8(folderName.data(), static_cast<qsizetype>(folderName.size()));

    auto* imageLabel = new QLabel;
    imageLabel->setPixmap(QPixmap(QStringLiteral(":/images/download.png")));
    folderGrid->addWidget(imageLabel, r, 1, Qt::AlignBottom);

    auto* nameLabel = new QLabel(QStringLiteral("<strong>%1</strong>").arg(name.toHtmlEscaped()));
    nameLabel->setTextFormat(Qt::RichText);
    auto* errorLabel = new QLabel;
    errorLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    errorLabel->setStyleSheet(QStringLiteral("color: red"));
    auto* progressBar = new QProgressBar;
    progressBar->setRange(0, 0);
    progressBar->setFormat(QString());

    auto* labels = new QHBoxLayout;
    labels->addWidget(nameLabel, 0);
    labels->addWidget(errorLabel, 2);
    auto* column = new QVBoxLayout;
    column->addLayout(labels);
    column->addWidget(progressBar, 0);
    folderGrid->addLayout(column, r, 2);

    auto* worker = new SyncThread(credentials, folderId, folderName, storeLocation, resume, this);
    connect(worker, &SyncThread::currentFolderMessage, this, &TransferDialog::currentMessage,
            Qt::QueuedConnection);
    connect(
        worker, &SyncThread::downloadError, errorLabel,
        [errorLabel](const QString& text) {
            errorLabel->setStyleSheet(QStringLiteral("color: red"));
            errorLabel->setText(text);
        },
        Qt::QueuedConnection);
    // A notice (mail skipped as already saved) in the row's text colour; an error replaces it.
    connect(
        worker, &SyncThread::folderNotice, errorLabel,
        [errorLabel](const QString& text) {
            errorLabel->setStyleSheet(QString());
            errorLabel->setText(text);
        },
        Qt::QueuedConnection);
    connect(worker, &QThread::finished, this, &TransferDialog::workerFinished,
            Qt::QueuedConnection);
    ++runningWorkers;

    FolderRow row;
    row.progressBar = progressBar;
    row.nameLabel = nameLabel;
    row.folderName = name;
    rows.insert(worker, row);

    worker->start();
}

void TransferDialog::currentMessage(int nmessage) {
    const auto it = rows.constFind(static_cast<SyncThread*>(sender()));
    if (it == rows.constEnd())
        return;
    // One arg() call: a '%' in the folder name must not be taken for a placeholder.
    it->nameLabel->setText(tr("<strong>%1</strong> (%2 downloaded)")
                               .arg(it->folderName.toHtmlEscaped(), QString::number(nmessage)));
}

void TransferDialog::workerFinished() {
    if (--runningWorkers == 0) {
        ui->cancelButton->setText(tr("Finish"));
        ui->cancelButton->setEnabled(true);
    }

    const auto it = rows.constFind(static_cast<SyncThread*>(sender()));
    if (it == rows.constEnd())
        return;
    it->progressBar->setRange(0, 2);
    it->progressBar->setValue(2);
}

void TransferDialog::on_cancelButton_clicked() {
    if (runningWorkers <= 0) {
        done(0);
        return;
    }

    const QMessageBox::StandardButton answer =
        QMessageBox::question(this, tr("Operation in progress"),
                              tr("Download in progress. Are you sure you want to cancel?"),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    // The workers may all have ended while the question was open; the button already reads
    // "Finish" then and must stay usable.
    if (runningWorkers <= 0)
        return;

    ui->cancelButton->setText(tr("Canceling..."));
    ui->cancelButton->setEnabled(false);
    cancelWorkers();
}

void TransferDialog::reject() {
    // While cancelling, the button is disabled and the waiting is already under way.
    if (!ui->cancelButton->isEnabled())
        return;
    on_cancelButton_clicked();
}

void TransferDialog::cancelWorkers() {
    const QList<SyncThread*> workers = rows.keys();
    for (SyncThread* worker : workers)
        worker->cancel();

    // The dialog may be closed and deleted from inside processEvents once the last worker has
    // reported; stop touching it then.
    const QPointer<TransferDialog> self(this);
    for (SyncThread* worker : workers) {
        while (!worker->wait(cancelWaitSlice)) {
            QCoreApplication::processEvents();
            if (!self)
                return;
        }
        // Also between two workers, so that the window never waits two slices in a row.
        QCoreApplication::processEvents();
        if (!self)
            return;
    }
}
