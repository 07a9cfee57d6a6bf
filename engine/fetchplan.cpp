// SPDX-License-Identifier: GPL-3.0-or-later
#include "fetchplan.h"

#include "streamedfetch.h"
#include "syncpager.h"

#include <algorithm>
#include <utility>

namespace engine {

namespace {

// Messages of a size that the Sync answer does not tell fetched in one request: each counts as
// large as the largest message fetched so far (the first one goes alone), and only a few go
// together, so that an answer holds a small multiple of the largest message.
const std::size_t maxUnsizedPerGroup = 4;

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

} // namespace

FetchPlan::Limits FetchPlan::forPages() {
    return {pageBudgetBytes, maxUnsizedPerGroup, streamedMessageBytes};
}

FetchPlan::FetchPlan(std::vector<Item> items, Limits limits)
    : items(std::move(items)), limits(limits) {}

std::size_t FetchPlan::sizeOf(const Item& item) const {
    return cutTextsDropped ? item.announced : std::max(item.announced, item.textSize);
}

bool FetchPlan::isStreamed(const Item& item) const {
    return !item.wholeText && limits.streamedBytes > 0 && item.announced > limits.streamedBytes;
}

bool FetchPlan::asked(const std::string& serverId) const {
    return contains(askedFor, serverId);
}

std::vector<std::string> FetchPlan::groupFor(std::size_t index, std::size_t largestFetched,
                                             const StoredTest& stored) {
    std::vector<std::string> ids;
    if (!needsFetch(index) || streamed(index) || asked(items[index].serverId))
        return ids;
    std::size_t bytes = 0;
    std::size_t unsized = 0;
    for (std::size_t j = index; j < items.size(); ++j) {
        const Item& next = items[j];
        if (next.wholeText || isStreamed(next) || stored(next.serverId))
            continue;
        const std::size_t size = sizeOf(next);
        const std::size_t counted = size > 0 ? size : largestFetched;
        const bool untoldTooMany =
            size == 0 && (largestFetched == 0 || unsized == limits.maxUnsized);
        if (!ids.empty() && (bytes + counted > limits.groupBytes || untoldTooMany))
            break;
        bytes += counted;
        unsized += size == 0 ? 1 : 0;
        ids.push_back(next.serverId);
    }
    askedFor.insert(askedFor.end(), ids.begin(), ids.end());
    lastGroup = ids;
    cutTextsDropped = true;
    return ids;
}

bool FetchPlan::received(const std::string& serverId) {
    if (!contains(lastGroup, serverId))
        return false;
    if (!contains(receivedIds, serverId))
        receivedIds.push_back(serverId);
    return true;
}

FetchPlan::Source FetchPlan::sourceOf(std::size_t index) {
    if (!needsFetch(index))
        return Source::Answer;
    if (streamed(index))
        return Source::Streamed;
    const auto found = std::find(receivedIds.begin(), receivedIds.end(), items[index].serverId);
    if (found == receivedIds.end())
        return Source::Alone;
    receivedIds.erase(found);
    return Source::Group;
}

} // namespace engine
