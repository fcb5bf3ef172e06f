// vorn-local's own request and reply: what a handler reads of a request
// and writes of its answer, with no HTTP library's types in sight. Header
// values are exactly as the client sent them (nothing is percent-decoded);
// the path is decoded, the query and a form body become parameters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::local {

/// One header line: its name as sent and its value without the blanks
/// around it.
struct Header {
  std::string name;
  std::string value;
};

/// Whether `a` and `b` are the same header name (ASCII case ignored).
bool SameHeaderName(std::string_view a, std::string_view b);

/// One segment a route's pattern captured (matches[0] is the whole path).
struct Match {
  std::string text;
  std::string str() const { return text; }
};

/// A request as a handler gets it.
struct Request {
  /// "GET", "POST", ... as sent.
  std::string method;
  /// The request target exactly as sent ("/a%20b?x=1").
  std::string target;
  /// The target's path, percent-decoded ("+" stays "+").
  std::string path;
  /// The part of the target after "?", without a fragment, as sent.
  std::string raw_query;
  /// Every header line in the order sent.
  std::vector<Header> headers;
  /// The body, for routes that read it whole first; empty for a route that
  /// streams it.
  std::string body;
  /// The query's parameters, then those of a body of Content-Type
  /// application/x-www-form-urlencoded, in order, decoded, "+" as a blank.
  std::vector<std::pair<std::string, std::string>> params;
  /// What the route's pattern captured from the path.
  std::vector<Match> matches;
  /// The client's address and port.
  std::string remote_addr;
  int remote_port = 0;

  /// The value of the `id`th header named `name`, "" when there is none.
  std::string get_header_value(std::string_view name, size_t id = 0) const;
  bool has_header(std::string_view name) const;
  size_t get_header_value_count(std::string_view name) const;
  /// The value of the `id`th parameter named `key`, "" when there is none.
  std::string get_param_value(std::string_view key, size_t id = 0) const;
  bool has_param(std::string_view key) const;
  size_t get_param_value_count(std::string_view key) const;
  /// Whether the Content-Type names a multipart form.
  bool is_multipart_form_data() const;
};

/// A handler's answer.
struct Reply {
  int status = 200;
  /// In the order set; Content-Length is the server's unless a reply to
  /// HEAD names the length the body would have.
  std::vector<Header> headers;
  std::string body;

  /// Sets the header `name` to `value`, in place of any it had.
  void set_header(std::string_view name, std::string value);
  bool has_header(std::string_view name) const;
  std::string get_header_value(std::string_view name) const;
  /// Sets the body and its Content-Type.
  void set_content(std::string text, std::string_view content_type);
};

/// Replies {"error": text} with Content-Type application/json.
void ReplyError(Reply& reply, int status, std::string_view text);

/// `text` with each %XX escape decoded (a malformed one is kept as it
/// is), and with `plus_is_blank` each "+" a blank.
std::string DecodeUrl(std::string_view text, bool plus_is_blank);

/// The parameters of a query or form body ("a=1&b=&c"), in order.
std::vector<std::pair<std::string, std::string>> ParseParams(
    std::string_view text);

}  // namespace vorn::local
