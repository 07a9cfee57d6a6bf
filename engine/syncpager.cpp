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
// Longest text of one message that a Sync answer carries; longer messages are fetched whole.
const std::uint32_t maxTruncation = 1u << 20;
const std::int32_t maxWindow = 512; // the protocol's largest WindowSize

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

} // namespace

bool lastAnswerUnreadable(const eas::connection& connection) {
    const int why = connection.last_decode_error();
    return why != 0 && why != eas::decode_error::not_wbxml && why != eas::decode_error::too_large;
}

SyncPager::SyncPager(eas::connection& connection, std::string folderId, QString syncKey)
    : connection(connection), folderId(std::move(folderId)), key(std::move(syncKey)) {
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
        const std::uint32_t truncation = std::uint32_t(
            std::min<std::size_t>(maxTruncation, pageTextBytes / std::size_t(window)));
        connection.send(eas::sync::request(requestKey, folderId, eas::sync::no_filter,
                                           eas::sync::mime_bodies(truncation), window, 0),
                        answer);
    } else {
        connection.send(eas::sync::request(requestKey, folderId, eas::sync::no_filter,
                                           eas::sync::truncate_all, window, 0),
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

SyncPager::After SyncPager::pageDone(std::size_t bytes) {
    key = pageKey();
    const std::size_t messages = answer->added.size();
    if (messages > 0) {
        // The window: grows while pages stay small, shrinks at once for large messages.
        const std::size_t average = std::max<std::size_t>(bytes / messages, 1);
        const std::size_t fits = std::max<std::size_t>(pageTextBytes / (2 * average), 1);
        window = std::int32_t(
            std::min<std::size_t>({fits, std::size_t(window) * 2, std::size_t(maxWindow)}));
    }
    // Servers also mark the last page with a plain reply: nothing added and nothing more
    // available. Asking again would only bring the same reply back.
    if (messages == 0 && !answer->more_available)
        return After::End;
    // A server that keeps promising more without sending any would keep us here forever.
    emptyRun = messages == 0 ? emptyRun + 1 : 0;
    return emptyRun >= maxEmptyPages ? After::EndlessEmpty : After::More;
}

} // namespace engine
