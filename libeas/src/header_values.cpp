#include "eas/header_values.hpp"

namespace eas {

bool safe_header_value(const std::string& value) {
    for (const char c : value)
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    return true;
}

bool bearer_token_syntax(const std::string& token) {
    std::string::size_type i = 0;
    for (; i < token.size(); ++i) {
        const char c = token[i];
        const bool b64token_char = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                   (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                   c == '~' || c == '+' || c == '/';
        if (!b64token_char)
            break;
    }
    if (i == 0)
        return false;
    for (; i < token.size(); ++i)
        if (token[i] != '=')
            return false;
    return true;
}

} // namespace eas
