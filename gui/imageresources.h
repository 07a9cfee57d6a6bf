// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef IMAGERESOURCES_H
#define IMAGERESOURCES_H

#include <QIcon>
#include <QPixmap>

// The embedded images live in the static library quillmere_gui, whose resource object the linker
// would drop when nothing refers to it. imageresources.cpp registers them before main() starts
// and unregisters them at exit; a window that shows them calls ensureImageResources() (or one of
// the functions below) so that this file is linked in.
//
//   ":/images/quillmereNxN.png"  the logo at N = 16, 22, 24, 32, 48, 64, 128 and 256 pixels
//   ":/images/download.png"      the download symbol, 36 x 36 (download72x72.png: at 2x)
//   ":/images/contactsNxN.png", "calendarNxN.png", "tasksNxN.png"
//                                folder icons at N = 16 and 32, where the theme has none
void ensureImageResources();

// The logo at every embedded size: the window icon, and the source of crisp logos at any scale.
QIcon applicationIcon();

// The logo for a 64 x 64 header label, drawn from the embedded size that matches the screen's
// device pixel ratio (128 pixels at 2x) instead of stretching the 64-pixel bitmap.
QPixmap headerLogo(qreal devicePixelRatio);

// The download symbol for a 36 x 36 label, crisp at 1x and 2x.
QPixmap downloadSymbol(qreal devicePixelRatio);

// The icon of an account's folder by its type's class: the desktop theme's address book
// (x-office-address-book), calendar (x-office-calendar) or task list (view-task), else the
// embedded one (":/images/contactsNxN.png", "calendarNxN.png", "tasksNxN.png" at N = 16 and 32);
// for mail (and anything else) the theme's folder, else the style's.
QIcon folderIcon(int folderType);

#endif
