// SPDX-License-Identifier: GPL-3.0-or-later
#include "displaytext.h"

namespace engine {

namespace {

// Replaces characters that could steer a terminal or reorder text. The public text functions all
// end in replaced(), which walks the UTF-16 units and asks isHarmfulForDisplay() about each one
// outside a valid surrogate pair.
const QChar replacement(0xFFFD);

QString replaced(const QString& text, bool keepLines) {
    QString shown;
    shown.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        // The bound check comes before at(i + 1): a high surrogate at the very end falls through
        // and is replaced as a lone one.
        if (c.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
            // A pair: a character outside the BMP, none of which is replaced.
            shown += c;
            shown += text.at(++i);
            continue;
        }
        // A carriage return is not spared, even when lines are kept.
        const bool kept = keepLines && (c == QLatin1Char('\n') || c == QLatin1Char('\t'));
        shown += !kept && isHarmfulForDisplay(c.unicode()) ? replacement : c;
    }
    return shown;
}

} // namespace

bool isHarmfulForDisplay(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029 ||
           (c >= 0xD800 && c <= 0xDFFF);
}

QString displayText(const QString& text) {
    return replaced(text, false);
}

QString displayLines(const QString& text) {
    return replaced(text, true);
}

QString displayTextFromUtf8(const std::string& utf8) {
    return displayText(QString::fromUtf8(utf8.data(), qsizetype(utf8.size())));
}

std::string displayText(const std::string& utf8) {
    const QByteArray bytes = displayTextFromUtf8(utf8).toUtf8();
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

} // namespace engine
