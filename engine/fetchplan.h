// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef FETCHPLAN_H
#define FETCHPLAN_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace engine {

// How the messages of one Sync page get their text: from the answer itself when it carried the
// whole MIME text, else fetched with ItemOperations.
//
// Fetches go in groups: when the worker reaches a message that needs fetching and was not asked
// for yet, one request names it and the next messages of the page that need fetching, until
// their sizes add up to the group's bytes. A message of a size the answer does not tell counts
// as large as the largest message fetched so far; it goes alone while nothing has been fetched,
// and only a few of them go together. A message that the group's answer leaves out is fetched
// alone. Messages already stored are neither fetched nor counted. A message announced larger
// than the limits' streamed size goes in no group: it is fetched alone and streamed into the
// store when the worker reaches it, so that the mailbox keeps the server's order.
//
// Knows only ServerIds and sizes: no server, no store. One plan per page, used by one thread.
class FetchPlan {
public:
    struct Item {
        std::string serverId;
        // The Sync answer carried the message's whole MIME text.
        bool wholeText = false;
        // The size the answer announced (0: not told) and the length of the text it carried.
        std::size_t announced = 0;
        std::size_t textSize = 0;
    };
    struct Limits {
        // What the messages of one group may add up to (the first one goes in any case).
        std::size_t groupBytes = 0;
        // How many messages of untold size go in one group.
        std::size_t maxUnsized = 0;
        // Messages announced larger than this are streamed alone (0: none are).
        std::size_t streamedBytes = 0;
    };
    // The limits a download plans its pages with: groups within the page budget
    // (pageBudgetBytes), a few messages of untold size at a time, and messages announced larger
    // than streamedMessageBytes streamed.
    static Limits forPages();

    // Whether a message with this ServerId is already stored.
    using StoredTest = std::function<bool(const std::string&)>;
    // Where a message's text comes from.
    enum class Source { Answer, Group, Alone, Streamed };

    FetchPlan(std::vector<Item> items, Limits limits);

    std::size_t size() const { return items.size(); }
    bool needsFetch(std::size_t index) const { return !items[index].wholeText; }
    // The message at `index` is fetched alone and streamed.
    bool streamed(std::size_t index) const { return isStreamed(items[index]); }

    // The ServerIds to fetch in one request before the message at `index` is stored: empty when
    // it needs none (its text is in the answer, an earlier group asked for it, or it is
    // streamed). Once a group
    // is planned, the cut texts the answer carried no longer count in sizes (the worker drops
    // them). `largestFetched` is the longest text fetched so far in the folder.
    std::vector<std::string> groupFor(std::size_t index, std::size_t largestFetched,
                                      const StoredTest& stored);
    // The answer to the last group carried this ServerId: true when it was asked for (what was
    // not asked for is dropped).
    bool received(const std::string& serverId);
    // Where the text of the message at `index` comes from, once groupFor() was answered. A
    // message that the answer left out (or whose text was already used) is fetched alone; one
    // announced larger than the streamed size is streamed.
    Source sourceOf(std::size_t index);

private:
    std::size_t sizeOf(const Item& item) const;
    bool isStreamed(const Item& item) const;
    bool asked(const std::string& serverId) const;

    std::vector<Item> items;
    Limits limits;
    // ServerIds named in a group so far, and those the last groups' answers carried that are
    // not used yet.
    std::vector<std::string> askedFor;
    std::vector<std::string> lastGroup;
    std::vector<std::string> receivedIds;
    bool cutTextsDropped = false;
};

} // namespace engine

#endif
