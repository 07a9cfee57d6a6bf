#ifndef IMAGERESOURCES_H
#define IMAGERESOURCES_H

// The images ":/images/quillmere64x64.png" and ":/images/download.png" live in the static
// library quillmere_gui, whose resource object the linker would drop when nothing refers to it.
// imageresources.cpp registers them before main() starts and unregisters them at exit; a window
// that shows them calls ensureImageResources() so that this file is linked in.
void ensureImageResources();

#endif
