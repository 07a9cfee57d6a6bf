// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_ANSWER_TREE_HPP
#define EAS_ANSWER_TREE_HPP

#include <boost/property_tree/ptree.hpp>
#include <string>

namespace eas {
namespace detail {

/// Reads an answer's XML text into a property tree. The tree reader recurses once per level of
/// nesting, so a text nested deeper than max_answer_depth elements is refused first, with the
/// reader's own error type (boost::property_tree::xml_parser_error).
void read_answer_tree(const std::string& xml, boost::property_tree::ptree& tree);

/// Throws xml_parser_error when elements in the text nest deeper than max_depth. One linear
/// pass; comments, CDATA sections, processing instructions, the document type and quoted
/// attribute values are skipped as the reader skips them.
void check_nesting(const std::string& xml, int max_depth);

} // namespace detail
} // namespace eas

#endif
