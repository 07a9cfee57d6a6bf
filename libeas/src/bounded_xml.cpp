// SPDX-License-Identifier: GPL-3.0-or-later
#include "bounded_xml.hpp"

#include <expat.h>
#include <limits>
#include <memory>

namespace eas {
namespace detail {

// Builds a tree of xml_element from expat's callbacks and looks up children in it by local name.
// read_xml_document registers the handlers with a `reader` as their shared state: on_start adds an
// element and makes it the innermost open one, on_text appends to that one, and on_end closes it.
// Limits and forbidden declarations go through reader::stop, and the tree reaches the caller only
// after a complete parse with no reason recorded. The pointers from child and all point into the
// tree, so they are valid only while it stays unchanged.
const xml_element* xml_element::child(const std::string& local_name) const {
    for (const xml_element& c : children)
        if (c.name == local_name)
            return &c;
    return nullptr;
}

std::vector<const xml_element*> xml_element::all(const std::string& local_name) const {
    std::vector<const xml_element*> found;
    for (const xml_element& c : children)
        if (c.name == local_name)
            found.push_back(&c);
    return found;
}

namespace {

struct reader {
    XML_Parser parser = nullptr;
    xml_element root;
    // The open elements, outermost first; pointers into `root`'s tree. A parent's children
    // vector does not grow while one of its children is open, so the pointers stay valid.
    std::vector<xml_element*> open;
    std::size_t elements = 0;
    bool have_root = false;
    std::string error;

    // Expat may still deliver some callbacks after a stop, so the first reason is the one kept.
    // XML_FALSE makes the stop final, and XML_Parse then reports an error.
    void stop(const std::string& why) {
        if (error.empty())
            error = why;
        XML_StopParser(parser, XML_FALSE);
    }
};

std::string local_name(const XML_Char* name) {
    // Both "Server" and "a:Server" give "Server"; the prefix is dropped without looking at its
    // namespace.
    const std::string full(name);
    const std::string::size_type colon = full.rfind(':');
    return colon == std::string::npos ? full : full.substr(colon + 1);
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
    reader& r = *static_cast<reader*>(data);
    // Tested before the push: the root arrives with 0 open, the 32nd level with 31, and the 33rd
    // is refused.
    if (r.open.size() >= static_cast<std::size_t>(max_xml_depth))
        return r.stop("elements nested more than " + std::to_string(max_xml_depth) + " deep");
    if (++r.elements > max_xml_elements)
        return r.stop("more than " + std::to_string(max_xml_elements) + " elements");
    xml_element* element = nullptr;
    if (r.open.empty()) {
        r.have_root = true;
        element = &r.root;
    } else {
        r.open.back()->children.emplace_back();
        element = &r.open.back()->children.back();
    }
    element->name = local_name(name);
    r.open.push_back(element);
}

void XMLCALL on_end(void* data, const XML_Char*) {
    reader& r = *static_cast<reader*>(data);
    if (!r.open.empty())
        r.open.pop_back();
}

void XMLCALL on_text(void* data, const XML_Char* text, int length) {
    reader& r = *static_cast<reader*>(data);
    // Expat may deliver one run of text in pieces and does not end them with a null, hence the
    // append with a length. Text around a child is joined: <a>x<b/>y</a> gives "xy" for a.
    if (!r.open.empty() && length > 0)
        r.open.back()->text.append(text, static_cast<std::size_t>(length));
}

void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<reader*>(data)->stop("a document type declaration");
}

void XMLCALL on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                       const XML_Char*, const XML_Char*, const XML_Char*) {
    // Entity declarations stand inside a document type declaration, so this is a second barrier
    // behind on_doctype.
    static_cast<reader*>(data)->stop("an entity declaration");
}

} // namespace

bool read_xml_document(const std::string& text, xml_element& root, std::string* error) {
    root = xml_element();
    // XML_Parse takes the length as an int; a larger size would not survive the cast below.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        if (error)
            *error = "the document is too large";
        return false;
    }
    reader r;
    // The unique_ptr frees the parser on every way out; `reader` holds only a plain pointer to it.
    std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate(nullptr),
                                                                   &XML_ParserFree);
    if (!parser) {
        if (error)
            *error = "no memory for the XML reader";
        return false;
    }
    r.parser = parser.get();
    XML_SetUserData(r.parser, &r);
    XML_SetElementHandler(r.parser, &on_start, &on_end);
    XML_SetCharacterDataHandler(r.parser, &on_text);
    XML_SetStartDoctypeDeclHandler(r.parser, &on_doctype);
    XML_SetEntityDeclHandler(r.parser, &on_entity);
    XML_SetParamEntityParsing(r.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // XML_TRUE marks this as the last piece of input, so a text that ends with elements still
    // open, or an empty one, is an error.
    const XML_Status status =
        XML_Parse(r.parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
    if (status != XML_STATUS_OK || !r.error.empty() || !r.have_root || !r.open.empty()) {
        if (error) {
            // The reader's own reason goes first, because after a stop expat's error says only
            // that parsing was aborted.
            if (!r.error.empty())
                *error = "the document has " + r.error;
            else
                *error = std::string("the document is not well-formed XML (") +
                         XML_ErrorString(XML_GetErrorCode(r.parser)) + ")";
        }
        root = xml_element();
        return false;
    }
    root = std::move(r.root);
    return true;
}

} // namespace detail
} // namespace eas
