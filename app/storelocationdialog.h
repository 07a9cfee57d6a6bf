#ifndef STORELOCATIONDIALOG_H
#define STORELOCATIONDIALOG_H

#include <QDialog>
#include <QString>

namespace Ui {
class StoreLocationDialog;
}

// Third wizard step: the destination directory of the mailboxes (remembered in the settings)
// and whether an earlier download there is to be resumed.
class StoreLocationDialog : public QDialog {
    Q_OBJECT

public:
    explicit StoreLocationDialog(QWidget* parent = nullptr);
    ~StoreLocationDialog() override;

signals:
    void locationSelected(QString storeLocation, bool resume);

private slots:
    void on_cancelButton_clicked();
    void on_browseButton_clicked();
    void on_nextButton_clicked();

private:
    Ui::StoreLocationDialog* ui;
    QString storeLocation;
};

#endif
