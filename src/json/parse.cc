#include "json/parse.h"

#include <string>

namespace vorn::json {
namespace {

// The library's tree builder, with a count of open arrays and objects in
// front of it: one level too many ends the parse before that level is
// built, so a deep document costs no more than a shallow one of its size.
template <class J>
class DepthLimitedSax {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  DepthLimitedSax(J& result, int max_depth)
      : dom_(result, /*allow_exceptions=*/true), max_depth_(max_depth) {}

  bool too_deep() const { return too_deep_; }

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return Open() && dom_.start_object(n); }
  bool key(string_t& v) { return dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Open() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last_token,
                   const Exception& ex) {
    return dom_.parse_error(position, last_token, ex);
  }

 private:
  bool Open() {
    if (++depth_ > max_depth_) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  int max_depth_;
  int depth_ = 0;
  bool too_deep_ = false;
};

template <class J, class Input>
vorn::Result<J> ParseWith(Input&& input, bool strict, int max_depth) {
  J result;
  DepthLimitedSax<J> sax(result, max_depth);
  try {
    if (!J::sax_parse(std::forward<Input>(input), &sax, J::input_format_t::json,
                      strict)) {
      if (sax.too_deep()) return vorn::Error::Msg(TooDeepText(max_depth));
      return vorn::Error::Msg("invalid JSON");
    }
  } catch (const nlohmann::json::exception& e) {
    return vorn::Error::Msg(e.what());
  } catch (const std::exception& e) {
    // Allocation among them: the caller gets an error, never a throw.
    return vorn::Error::Msg(std::string("json: ") + e.what());
  }
  return result;
}

}  // namespace

std::string TooDeepText(int max_depth) {
  return "invalid JSON: nested deeper than " + std::to_string(max_depth) +
         " levels";
}

vorn::Result<nlohmann::json> Parse(std::string_view text, int max_depth) {
  return ParseWith<nlohmann::json>(text, /*strict=*/true, max_depth);
}

vorn::Result<nlohmann::ordered_json> ParseOrdered(std::string_view text,
                                                  int max_depth) {
  return ParseWith<nlohmann::ordered_json>(text, /*strict=*/true, max_depth);
}

vorn::Result<nlohmann::json> ParseFirst(std::istream& in, int max_depth) {
  return ParseWith<nlohmann::json>(in, /*strict=*/false, max_depth);
}

}  // namespace vorn::json
