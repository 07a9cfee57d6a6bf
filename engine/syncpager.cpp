// SPDX-License-Identifier: GPL-3.0-or-later
#include "syncpager.h"

#include <eas/codec.hpp>
#include <eas/connection.hpp>
#include <eas/errors.hpp>
#include <eas/sync.hpp>

#include <algorithm>
#include <utility>

namespace engine {

namespace {

// Pages in a row with MoreAvailable and nothing added before the folder is given up.
const int maxEmptyPages = 50;
// How much a window may grow from one page to the next.
const std::size_t maxGrowth = 4;

std::string latin1(const QString& text) {
    const QByteArray bytes = text.toLatin1();
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

QString fromLatin1(const std::string& text) {
    return QString::fromLatin1(text.data(), int(text.size()));
}

bool serverForgotUs(int status) {
    // Invalid sync key, or a collection the server does not know under that key.
    return status == 3 || status == 8;
}

int windowWithin(std::size_t window) {
    return int(std::clamp<std::size_t>(window, 1, std::size_t(maxSyncWindow)));
}

} // namespace

bool lastAnswerUnreadable(const eas::connection& connection) {
    const int why = connection.last_decode_error();
    return why != 0 && why != eas::decode_error::not_wbxml && why != eas::decode_error::too_large;
}

int PageSizing::firstWindow(int settled, int expected) {
    if (settled > 0)
        return windowWithin(std::size_t(settled));
    if (expected > 0) {
        // A few more than expected, for mail that arrives meanwhile.
        const std::size_t wanted = std::size_t(expected) + std::size_t(expected) / 8 + 4;
        return windowWithin(std::min(wanted, std::size_t(firstWindowCap)));
    }
    return probeWindow;
}

int PageSizing::nextWindow(int window, const Texts& page) {
    const std::size_t asked = std::size_t(windowWithin(std::size_t(std::max(window, 1))));
    if (page.messages == 0)
        return int(asked);
    std::size_t next = asked * maxGrowth;
    if (page.wholeMessages > 0) {
        const std::size_t mean = std::max<std::size_t>(page.wholeBytes / page.wholeMessages, 1);
        next = std::min(next, pageBudgetBytes / mean);
    }
    // The cut texts of a page of this window, as many as this page had, within the budget.
    if (page.cutBytes > 0)
        next = std::min(next, pageBudgetBytes * asked / page.cutBytes);
    return windowWithin(next);
}

PageSizing::Texts PageSizing::textsOf(const eas::sync::response& page) {
    Texts texts;
    texts.messages = page.added.size();
    for (const auto& added : page.added) {
        const eas::sync::message& message = added.second;
        if (page.mime_bodies && message.whole_mime) {
            ++texts.wholeMessages;
            texts.wholeBytes += message.data.size();
        } else {
            texts.cutBytes += message.data.size();
        }
    }
    return texts;
}

SyncPager::SyncPager(eas::connection& connection, std::string folderId, QString syncKey, int window)
    : connection(connection), folderId(std::move(folderId)), key(std::move(syncKey)),
      pageWindow(windowWithin(std::size_t(std::max(window, 1)))) {
    mayRestart = !needsStart();
}

SyncPager::~SyncPager() = default;

bool SyncPager::needsStart() const {
    return key.isEmpty() || key == QLatin1String("0");
}

QString SyncPager::pageKey() const {
    return fromLatin1(answer->sync_key);
}

int SyncPager::status() const {
    return answer->status;
}

void SyncPager::send() {
    const std::string requestKey = latin1(key);
    if (mimeInSync && !plainPage) {
        connection.send(eas::sync::request(requestKey, folderId, eas::sync::no_filter,
                                           eas::sync::mime_bodies(syncTruncationBytes), pageWindow,
                                           0),
                        answer);
    } else {
        connection.send(eas::sync::request(requestKey, folderId, eas::sync::no_filter,
                                           eas::sync::truncate_all, pageWindow, 0),
                        answer);
    }
}

bool SyncPager::start() {
    key = QStringLiteral("0");
    send();
    if (answer->status != eas::errc::success)
        return false;
    key = pageKey();
    return true;
}

SyncPager::Next SyncPager::next() {
    plainPage = false;
    try {
        send();
    } catch (const eas::connection_error&) {
        if (!mimeInSync || !lastAnswerUnreadable(connection))
            throw;
        // The same key again (servers answer a repeated key with the same page), and each
        // message fetched on its own.
        plainPage = true;
        send();
    }
    if (mayRestart && serverForgotUs(answer->status)) {
        mayRestart = false;
        return Next::ServerForgot;
    }
    mayRestart = false;
    if (answer->status != eas::errc::success)
        return Next::Refused;
    if (answer->empty)
        return Next::End;
    if (mimeInSync && !plainPage && !answer->added.empty() && !answer->mime_bodies)
        mimeInSync = false;
    return Next::Page;
}

SyncPager::After SyncPager::advance() {
    key = pageKey();
    const PageSizing::Texts texts = PageSizing::textsOf(*answer);
    pageWindow = PageSizing::nextWindow(pageWindow, texts);
    // A page that does not say more is available is the folder's last: asking again would
    // only bring an empty reply.
    if (!answer->more_available)
        return After::End;
    // A server that keeps promising more without sending any would keep us here forever.
    emptyRun = texts.messages == 0 ? emptyRun + 1 : 0;
    return emptyRun >= maxEmptyPages ? After::EndlessEmpty : After::More;
}

boost::shared_ptr<eas::sync::response> SyncPager::takePage() {
    boost::shared_ptr<eas::sync::response> page;
    page.swap(answer);
    return page;
}

} // namespace engine
