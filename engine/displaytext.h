// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef DISPLAYTEXT_H
#define DISPLAYTEXT_H

#include <QString>

#include <string>

namespace engine {

// Text that came from outside (folder names, host names, server messages) made safe to show on
// a terminal or in a dialog. Every character that could steer a terminal or reorder what is
// shown becomes U+FFFD, the replacement character:
//   - C0 controls U+0000-U+001F (tab and line feed included: one outside text is one line),
//   - DEL U+007F and the C1 controls U+0080-U+009F (U+009B is a terminal's one-byte CSI),
//   - the bidirectional embeddings, overrides and isolates U+202A-U+202E and U+2066-U+2069,
//   - the line and paragraph separators U+2028 and U+2029,
//   - lone surrogates (text that was not valid UTF-16).
// Everything else is kept as it is, so ordinary names in any script look the same. Machine
// output (the command's --json) is not passed through this: it stays exact and is escaped.
QString displayText(const QString& text);

// The same, except that line feeds and tabs are kept: for a whole message of this program's own,
// several lines or table cells, in which outside texts may stand.
QString displayLines(const QString& text);

// The same for UTF-8 bytes (invalid sequences also become U+FFFD); the result is UTF-8.
std::string displayText(const std::string& utf8);

// A UTF-8 text from the server decoded and made safe to show.
QString displayTextFromUtf8(const std::string& utf8);

// True when the character is one that displayText() replaces.
bool isHarmfulForDisplay(char32_t c);

} // namespace engine

#endif
