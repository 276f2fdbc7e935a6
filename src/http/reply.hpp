#pragma once

#include "http/types.hpp"

#include <boost/beast/http/status.hpp>

#include <ctime>
#include <string>
#include <string_view>

namespace brevalo {

// A plain-text answer.
httpResponse textReply(boost::beast::http::status status, std::string body);

// A refusal: its text and a newline as plain text, marked so that browsers do not guess
// another type.
httpResponse errorReply(boost::beast::http::status status, std::string_view text);

// A 301 to location.
httpResponse redirectReply(std::string location);

// The time in the form of the Date header: "Tue, 15 Dec 2026 09:32:17 GMT".
std::string httpDate(std::time_t t);

} // namespace brevalo
