#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace brevalo {

// Handlers see the request's header only; request bodies are never used.
using httpRequest = boost::beast::http::request<boost::beast::http::empty_body>;
using httpResponse = boost::beast::http::response<boost::beast::http::string_body>;

} // namespace brevalo
