// SPDX-License-Identifier: GPL-3.0-or-later
#include "vcardwriter.h"

#include "pimtext.h"

#include <set>

namespace engine {

using namespace pim;

namespace {

// The address in "Jane Doe" <jane@example.com>, or the text as it is.
std::string address(const std::string& value) {
    const std::size_t open = value.rfind('<');
    const std::size_t close = value.rfind('>');
    if (open != std::string::npos && close != std::string::npos && close > open + 1)
        return value.substr(open + 1, close - open - 1);
    return value;
}

// Spaces, tabs and line breaks are skipped, and any other character outside the alphabet ends the
// check with false. The characters left, padding included, must come in groups of four: "QUI="
// passes and "QUI" does not. Empty or blank text is false.
bool isBase64(const std::string& text) {
    std::size_t count = 0;
    for (const char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '+' || c == '/' || c == '=')
            ++count;
        else if (c != ' ' && c != '\r' && c != '\n' && c != '\t')
            return false;
    }
    return count > 0 && count % 4 == 0;
}

// Drops the same four characters that isBase64() passes over, so text it accepted comes out as one
// unbroken run.
std::string withoutSpace(const std::string& text) {
    std::string out;
    for (const char c : text)
        if (c != ' ' && c != '\r' && c != '\n' && c != '\t')
            out += c;
    return out;
}

// Reads fields from `data` and writes lines, noting in `consumed` each field name it has dealt
// with. contactToVCard() hands that set to writeRest() at the end. The three references must
// outlive the writer.
struct Writer {
    const Tree& data;
    ContentLines& lines;
    std::vector<std::string>& problems;
    std::set<std::string> consumed;

    // The name is marked even when the field is empty or absent. Read a field with text() instead
    // when it should not count as dealt with.
    std::string take(const char* name) {
        consumed.insert(name);
        return text(data, name);
    }

    // `property` goes out as given and may carry parameters, as phone() does; only the value is
    // escaped. An empty field writes no line.
    void add(const std::string& property, const char* field) {
        const std::string value = take(field);
        if (!value.empty())
            lines.add(property, escapeText(value));
    }

    // `types` is not quoted here, so a list with a comma must bring its own double quotes, as in
    // "\"home,voice\"".
    void phone(const char* field, const char* types) {
        add(std::string("TEL;TYPE=") + types, field);
    }

    void addressOf(const char* prefix, const char* type) {
        const std::string base(prefix);
        std::string parts[5];
        const char* const names[] = {"Street", "City", "State", "PostalCode", "Country"};
        bool any = false;
        for (int i = 0; i < 5; ++i) {
            const std::string field = base + "Address" + names[i];
            consumed.insert(field);
            parts[i] = text(data, field.c_str());
            any = any || !parts[i].empty();
        }
        // All five names are already marked by now, so an address without any content leaves no
        // trace.
        if (!any)
            return;
        // ADR has seven parts, and the first two (post office box and extended address) stay
        // empty. Empty parts keep their separators: a street "1 Main St" and a city "Berlin" give
        // ";;1 Main St;Berlin;;;".
        std::string value = ";;";
        for (int i = 0; i < 5; ++i)
            value += (i ? ";" : "") + escapeText(parts[i]);
        lines.add(std::string("ADR;TYPE=") + type, value);
    }

    // A date, written as a date: a time of day is taken as midnight somewhere, so the nearest
    // date is the day meant (a birthday saved at local midnight in Berlin arrives as 22:00 or
    // 23:00 UTC the day before). Years 1604 and before stand for "no year".
    void date(const char* property, const char* field) {
        const std::string value = take(field);
        if (value.empty())
            return;
        std::int64_t seconds = 0;
        if (!parseTime(value, seconds)) {
            problems.push_back(problem("is not a date; kept as " + xName(field), field, value));
            lines.add(xName(field), escapeText(value));
            return;
        }
        // Adding twelve hours before taking the day rounds to the nearest midnight: 22:00 on 4 May
        // becomes 10:00 on 5 May, so 5 May is written, while 00:00 on 5 May stays on that day.
        const Civil day = civil(seconds + 12 * 3600);
        char buffer[16];
        // The vCard form without a year starts with two hyphens, so 5 May is "--0505".
        if (day.year <= 1604)
            std::snprintf(buffer, sizeof buffer, "--%02d%02d", day.month, day.day);
        else
            std::snprintf(buffer, sizeof buffer, "%04d%02d%02d", day.year, day.month, day.day);
        lines.add(property, buffer);
    }
};

} // namespace

// Problems are appended to what the caller's list already holds, and none of them stops the card:
// it is always returned complete.
std::string contactToVCard(const boost::property_tree::ptree& tree, const std::string& uid,
                           std::vector<std::string>& problems) {
    const Tree data = publishedNames(tree);
    ContentLines lines;
    Writer w{data, lines, problems, {}};
    lines.add("BEGIN", "VCARD");
    lines.add("VERSION", "4.0");
    lines.add("PRODID", "-//Quillmere//ActiveSync contacts//EN");
    lines.add("UID", escapeText(uid));

    const std::string last = w.take("LastName");
    const std::string first = w.take("FirstName");
    const std::string middle = w.take("MiddleName");
    const std::string title = w.take("Title");
    const std::string suffix = w.take("Suffix");
    std::string name = w.take("FileAs");
    // FN is mandatory in vCard 4.0, so a name is sought in turn from FileAs, the name parts, the
    // company, the first email address and finally the uid. "Dr", "Jane" and "Doe" give "Dr Jane
    // Doe", without double spaces for missing parts.
    if (name.empty()) {
        for (const std::string* part : {&title, &first, &middle, &last, &suffix})
            if (!part->empty())
                name += (name.empty() ? "" : " ") + *part;
    }
    if (name.empty())
        name = text(data, "CompanyName");
    if (name.empty())
        name = address(text(data, "Email1Address"));
    if (name.empty())
        name = uid;
    lines.add("FN", escapeText(name));
    // The order is fixed by the format: family, given, additional, prefix, suffix. The separators
    // stay outside escapeText() so that they still divide the parts.
    lines.add("N", escapeText(last) + ";" + escapeText(first) + ";" + escapeText(middle) + ";" +
                       escapeText(title) + ";" + escapeText(suffix));
    w.add("NICKNAME", "NickName");
    w.add("X-PHONETIC-FIRST-NAME", "YomiFirstName");
    w.add("X-PHONETIC-LAST-NAME", "YomiLastName");

    const std::string company = w.take("CompanyName");
    const std::string department = w.take("Department");
    // A department without a company keeps its leading separator, as in ";Sales", so it is not
    // read as the organisation's name.
    if (!company.empty() || !department.empty())
        lines.add("ORG",
                  escapeText(company) + (department.empty() ? "" : ";" + escapeText(department)));
    w.add("X-PHONETIC-ORG", "YomiCompanyName");
    w.add("TITLE", "JobTitle");

    const char* const emails[] = {"Email1Address", "Email2Address", "Email3Address"};
    // The preference belongs to the first field, not to the first address found: with
    // Email1Address empty, no address is marked as preferred.
    for (int i = 0; i < 3; ++i) {
        const std::string value = w.take(emails[i]);
        if (!value.empty())
            lines.add(std::string("EMAIL") + (i == 0 ? ";PREF=1" : ""), escapeText(address(value)));
    }

    w.phone("MobilePhoneNumber", "cell");
    w.phone("HomePhoneNumber", "\"home,voice\"");
    w.phone("Home2PhoneNumber", "\"home,voice\"");
    w.phone("HomeFaxNumber", "\"home,fax\"");
    w.phone("BusinessPhoneNumber", "\"work,voice\"");
    w.phone("Business2PhoneNumber", "\"work,voice\"");
    w.phone("BusinessFaxNumber", "\"work,fax\"");
    w.phone("CompanyMainPhone", "\"work,main-number\"");
    w.phone("AssistantPhoneNumber", "\"voice,x-assistant\"");
    w.phone("CarPhoneNumber", "\"voice,x-car\"");
    w.phone("RadioPhoneNumber", "\"voice,x-radio\"");
    w.phone("PagerNumber", "pager");
    w.phone("MMS", "\"text,x-mms\"");

    w.addressOf("Home", "home");
    w.addressOf("Business", "work");
    w.addressOf("Other", "x-other");

    w.date("BDAY", "Birthday");
    w.date("ANNIVERSARY", "Anniversary");

    const std::string web = w.take("WebPage");
    if (!web.empty())
        lines.add("URL", uriValue(web));
    for (const char* field : {"IMAddress", "IMAddress2", "IMAddress3"}) {
        const std::string value = w.take(field);
        if (value.empty())
            continue;
        // IMPP holds a URI; an address without a scheme gets the generic "im:" one.
        lines.add("IMPP", uriValue(value.find(':') == std::string::npos ? "im:" + value : value));
    }

    const std::string spouse = w.take("Spouse");
    // RELATED holds a URI by default, so a plain name needs VALUE=text.
    if (!spouse.empty())
        lines.add("RELATED;TYPE=spouse;VALUE=text", escapeText(spouse));
    // The children are a list read with texts(), which does not mark the field, so it is marked by
    // hand.
    w.consumed.insert("Children");
    for (const std::string& child : texts(data, "Children", "Child"))
        lines.add("RELATED;TYPE=child;VALUE=text", escapeText(child));
    w.add("X-ASSISTANT", "AssistantName");
    w.add("X-MANAGER", "ManagerName");

    w.consumed.insert("Categories");
    std::string categories;
    // Each category is escaped before joining, so the joining commas remain separators.
    for (const std::string& category : texts(data, "Categories", "Category"))
        categories += (categories.empty() ? "" : ",") + escapeText(category);
    if (!categories.empty())
        lines.add("CATEGORIES", categories);

    Body notes;
    // Body is marked only when body() succeeds; otherwise it is still unmarked when writeRest()
    // runs.
    if (body(data, notes)) {
        w.consumed.insert("Body");
        lines.add("NOTE", escapeText(notes.text));
        if (notes.type != "1")
            lines.add(xName("BodyType"), escapeText(notes.type));
        for (const auto& [name, value] : notes.rest)
            lines.add(xName("Body-" + name), escapeText(value));
        if (notes.truncated)
            problems.push_back("The notes were cut short by the server");
    }

    const std::string picture = w.take("Picture");
    if (!picture.empty()) {
        if (isBase64(picture)) {
            // Whitespace goes first, since a line break within the opening characters would defeat
            // the prefix tests below. Data matching neither prefix is labelled JPEG.
            const std::string base64 = withoutSpace(picture);
            const char* type = "image/jpeg";
            if (base64.compare(0, 5, "iVBOR") == 0)
                type = "image/png";
            else if (base64.compare(0, 6, "R0lGOD") == 0)
                type = "image/gif";
            // Not escaped, because the semicolon and comma here are part of the data URI.
            lines.add("PHOTO", std::string("data:") + type + ";base64," + base64);
        } else {
            problems.push_back(
                problem("is not base64; kept as " + xName("Picture"), "Picture", picture));
            lines.add(xName("Picture"), escapeText(picture));
        }
    }

    // Must follow every take() and every insertion into `consumed`, and come before END so that
    // what it adds is inside the card.
    writeRest(data, w.consumed, lines, problems);
    lines.add("END", "VCARD");
    return lines.text();
}

} // namespace engine
