#pragma once
// The small pieces the approvers' pages are made of: HTML escaping (every
// text from a peer goes through it), form bodies and cookies read under
// limits.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/server.h"

namespace zel::server::web {

// Text safe between tags and inside double-quoted attribute values: & < >
// " ' escaped, control characters other than tab and newline dropped, and
// bytes that are not UTF-8 replaced.
std::string Escape(std::string_view text);

// An application/x-www-form-urlencoded body, decoded. A name given twice
// keeps its first value. Nullopt for malformed escapes or more than
// `max_fields` fields.
std::optional<std::map<std::string, std::string>> ParseForm(std::string_view body, std::size_t max_fields = 32);

// Text as one argument of a query: every byte but letters, digits, "-._~"
// and "/" percent-encoded.
std::string QueryEscape(std::string_view text);

// The value of one cookie of the request, or empty.
std::string Cookie(const http::Request& req, std::string_view name);

}  // namespace zel::server::web
