// SPDX-License-Identifier: GPL-3.0-or-later
#include "imageresources.h"

#include "mailfolders.h"

#include <QApplication>
#include <QString>
#include <QStyle>
#include <QtGlobal>

// Q_INIT_RESOURCE must be used outside any namespace.
static void registerImages() {
    Q_INIT_RESOURCE(images);
}

static void unregisterImages() {
    Q_CLEANUP_RESOURCE(images);
}

namespace {

struct ImageResources {
    ImageResources() { registerImages(); }
    ~ImageResources() { unregisterImages(); }
};

const ImageResources imageResources;

// Each number needs an embedded file of the same size: 48 stands for quillmere48x48.png.
const int logoSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

} // namespace

void ensureImageResources() {}

QIcon applicationIcon() {
    QIcon icon;
    for (int size : logoSizes)
        icon.addFile(QStringLiteral(":/images/quillmere%1x%1.png").arg(size), QSize(size, size));
    return icon;
}

QPixmap headerLogo(qreal devicePixelRatio) {
    // The size is in logical pixels, so a ratio of 2 asks the icon for 128 x 128.
    return applicationIcon().pixmap(QSize(64, 64), devicePixelRatio);
}

namespace {

QIcon embeddedIcon(const char* name) {
    QIcon icon;
    // The first arg() fills %1 with the name, the second fills both places of %2: "tasks" and 16
    // give tasks16x16.png.
    for (int size : {16, 32})
        icon.addFile(QStringLiteral(":/images/%1%2x%2.png").arg(QLatin1String(name)).arg(size),
                     QSize(size, size));
    return icon;
}

} // namespace

QIcon folderIcon(int folderType) {
    // Several folder types can share a class, so the choice is made on the class and not on the
    // type number.
    switch (engine::itemClassOf(folderType)) {
    case engine::ContactsClass:
        return QIcon::fromTheme(QStringLiteral("x-office-address-book"), embeddedIcon("contacts"));
    case engine::CalendarClass:
        return QIcon::fromTheme(QStringLiteral("x-office-calendar"), embeddedIcon("calendar"));
    case engine::TasksClass:
        return QIcon::fromTheme(QStringLiteral("view-task"), embeddedIcon("tasks"));
    default:
        // The style belongs to the application object, so a QApplication must exist before this is
        // called.
        return QIcon::fromTheme(QStringLiteral("folder"),
                                QApplication::style()->standardIcon(QStyle::SP_DirIcon));
    }
}

QPixmap downloadSymbol(qreal devicePixelRatio) {
    QIcon icon;
    icon.addFile(QStringLiteral(":/images/download.png"), QSize(36, 36));
    // The larger file is added under its real size. At a ratio of 2 the 36 x 36 request needs 72
    // pixels and finds them here, so the small bitmap is not stretched.
    icon.addFile(QStringLiteral(":/images/download72x72.png"), QSize(72, 72));
    return icon.pixmap(QSize(36, 36), devicePixelRatio);
}
