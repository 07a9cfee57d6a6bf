#include "eas/itemoperations.hpp"

#include "answer_tree.hpp"

#include "eas/codec.hpp"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <istream>

namespace eas {
namespace itemoperations {
namespace {

const char fetch_template[] =
    "<ItemOperations xmlns:airsync=\"AirSync:\" xmlns:airsyncbase=\"AirSyncBase:\" "
    "xmlns=\"ItemOperations:\"> <Fetch>  <Store>Mailbox</Store>  "
    "<airsync:CollectionId>{COLLECTION_ID}</airsync:CollectionId>  "
    "<airsync:ServerId>{SERVER_ID}</airsync:ServerId>  <Options>   "
    "<airsync:MIMESupport>2</airsync:MIMESupport>   <airsyncbase:BodyPreference>   "
    "<airsyncbase:Type>4</airsyncbase:Type>   </airsyncbase:BodyPreference>  </Options> "
    "</Fetch></ItemOperations>";

} // namespace

fetch_request::fetch_request(const std::string& collection_id, const std::string& server_id) {
    xml_ = activesync_doctype() + fetch_template;
    replace_placeholder(xml_, "{COLLECTION_ID}", collection_id);
    replace_placeholder(xml_, "{SERVER_ID}", server_id);
}

const std::string& fetch_request::command() const {
    static const std::string name = "ItemOperations";
    return name;
}

fetch_response::fetch_response(const std::string& xml) {
    boost::property_tree::ptree tree;
    detail::read_answer_tree(xml, tree);

    status = tree.get<std::int32_t>("ItemOperations.Response.Fetch.Status", -1);
    if (status == -1)
        status = tree.get<std::int32_t>("ItemOperations.Status", 1);
    collection_id = tree.get<std::string>("ItemOperations.Response.Fetch.CollectionId", "0");
    server_id = tree.get<std::string>("ItemOperations.Response.Fetch.ServerId", "0");
    data =
        tree.get<std::string>("ItemOperations.Response.Fetch.Properties.Body.Data", std::string());
}

} // namespace itemoperations
} // namespace eas
