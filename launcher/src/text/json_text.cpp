#include "text/json_text.h"

#include <vector>

namespace tsr_launcher::text {

namespace {

using Json = nlohmann::ordered_json;

// Builds the value with an explicit stack of open containers. The JSON
// reader's own loop is iterative; its recursive copy, comparison and dump are
// safe once the depth is bounded here.
class BoundedBuilder {
 public:
  explicit BoundedBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v); }
  bool string(Json::string_t& v) { return put(std::move(v)); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& k) {
    if (skipping_ > 0) return true;
    if (open_.size() == 1 && open_.back()->contains(k)) duplicate_top_key = true;
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }

  Json root;
  std::string error;
  bool too_deep = false;
  bool duplicate_top_key = false;

 private:
  // Places a value in the innermost open container; its address stays valid
  // until that container takes its next member, which only happens after the
  // new one (if it is a container) has been closed.
  Json* place(Json v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }

  bool put(Json v) {
    if (skipping_ == 0) place(std::move(v));
    return true;
  }

  bool open(Json container) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (open_.size() >= max_depth_) {
      too_deep = true;
      place(nullptr);
      skipping_ = 1;
      return true;
    }
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    if (skipping_ > 0)
      --skipping_;
    else
      open_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  std::vector<Json*> open_;
  std::size_t skipping_ = 0;  // levels inside a container that is too deep
  Json::string_t key_;
};

}  // namespace

ParsedJson parse_json(std::string_view text, std::size_t max_depth) {
  ParsedJson out;
  if (text.find('\0') != std::string_view::npos) {
    out.error = "the text holds a NUL byte";
    return out;
  }
  BoundedBuilder builder(max_depth);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  if (!ok) {
    out.error = builder.error.empty() ? "malformed JSON" : builder.error;
    return out;
  }
  out.ok = true;
  out.value = std::move(builder.root);
  out.too_deep = builder.too_deep;
  out.duplicate_top_key = builder.duplicate_top_key;
  return out;
}

}  // namespace tsr_launcher::text
