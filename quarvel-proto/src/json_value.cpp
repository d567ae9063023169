// The record rules over an already parsed value: keys are unique, errors carry no position.
#include <vector>

#include "quarvel/proto/json.hpp"
#include "quarvel/proto/panic.hpp"

namespace quarvel::proto::json {

namespace {

// A cursor over a tree in memory. `next_` is the one value that may be read now, and `frames_`
// holds the open arrays and objects, innermost last. A reader consumes a value by clearing
// `next_`; `next_element` and `next_key` set it again.
class ValueSource final : public Source {
 public:
  explicit ValueSource(const Value& value) : next_(&value) {}

  Result<Kind> peek() override {
    switch (current().type()) {
      case Value::value_t::boolean: return Kind::Bool;
      case Value::value_t::number_integer:
      case Value::value_t::number_unsigned:
      case Value::value_t::number_float: return Kind::Number;
      case Value::value_t::string: return Kind::String;
      case Value::value_t::array: return Kind::Array;
      case Value::value_t::object: return Kind::Object;
      default: return Kind::Null;
    }
  }

  Result<std::string> string(std::string_view expected) override {
    const Value& v = current();
    // On a wrong type `next_` stays set, since `invalid_type` describes the current value and
    // needs it unread.
    if (!v.is_string()) return std::unexpected(invalid_type(expected));
    next_ = nullptr;
    return v.get<std::string>();
  }

  Result<bool> boolean(std::string_view expected) override {
    const Value& v = current();
    if (!v.is_boolean()) return std::unexpected(invalid_type(expected));
    next_ = nullptr;
    return v.get<bool>();
  }

  Result<Number> number(std::string_view expected) override {
    const Value& v = current();
    Number n;
    // The unsigned test comes first because `is_number_integer` is true for unsigned values too. A
    // signed value that is not negative is stored like an unsigned one: 7 goes to `n.u`, while -7
    // becomes `Signed` in `n.i`.
    if (v.is_number_unsigned()) {
      n.u = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
      const auto i = v.get<std::int64_t>();
      if (i < 0) {
        n.type = Number::Type::Signed;
        n.i = i;
      } else {
        n.u = static_cast<std::uint64_t>(i);
      }
    } else if (v.is_number_float()) {
      n.type = Number::Type::Float;
      n.f = v.get<double>();
    } else {
      return std::unexpected(invalid_type(expected));
    }
    next_ = nullptr;
    return n;
  }

  Result<bool> null() override {
    // False is an answer, not an error: the value stays unread, so the caller can still read or
    // describe it.
    if (!current().is_null()) return false;
    next_ = nullptr;
    return true;
  }

  Result<Value> value() override {
    Value v = current();
    next_ = nullptr;
    return v;
  }

  Result<void> skip() override {
    // Called only for its check that there is a value to skip.
    current();
    next_ = nullptr;
    return {};
  }

  Result<void> enter_array() override {
    const Value& v = current();
    if (!v.is_array()) return std::unexpected(invalid_type("a sequence"));
    frames_.push_back({&v, 0});
    // The container itself is now consumed; its elements become readable one by one through
    // `next_element`.
    next_ = nullptr;
    return {};
  }

  Result<bool> next_element() override {
    ensure(!frames_.empty() && frames_.back().container->is_array(), "next_element outside an array");
    auto& frame = frames_.back();
    if (frame.index == frame.container->size()) return false;
    // `index` counts the elements handed out, so it is already one past the element that `next_`
    // points to.
    next_ = &(*frame.container)[frame.index++];
    return true;
  }

  Result<void> leave_array() override {
    ensure(!frames_.empty() && frames_.back().container->is_array(), "leave_array outside an array");
    // A copy, because `pop_back` would leave a reference dangling. The frame is closed even when
    // elements are left and an error is returned.
    const auto frame = frames_.back();
    frames_.pop_back();
    if (frame.index < frame.container->size())
      return std::unexpected(error(invalid_length(frame.container->size(), "fewer elements in array")));
    return {};
  }

  Result<void> enter_object() override {
    const Value& v = current();
    if (!v.is_object()) return std::unexpected(invalid_type("a map"));
    frames_.push_back({&v, 0});
    next_ = nullptr;
    return {};
  }

  Result<std::optional<std::string>> next_key() override {
    ensure(!frames_.empty() && frames_.back().container->is_object(), "next_key outside an object");
    auto& frame = frames_.back();
    const auto& entries = frame.container->get_ref<const Value::object_t&>();
    if (frame.index == entries.size()) return std::nullopt;
    // Indexing from `begin()` needs random access iterators, so the object type must keep its
    // entries in a sequence. Keys come out in that stored order.
    const auto& [key, value] = entries.begin()[static_cast<std::ptrdiff_t>(frame.index++)];
    next_ = &value;
    return key;
  }

  Result<void> leave_object() override {
    ensure(!frames_.empty() && frames_.back().container->is_object(), "leave_object outside an object");
    const auto frame = frames_.back();
    frames_.pop_back();
    if (frame.index < frame.container->size())
      return std::unexpected(error(invalid_length(frame.container->size(), "fewer elements in map")));
    return {};
  }

  // Enters the object and takes its first key as the variant's name, leaving `next_` on the data
  // that belongs to it. An empty object has no name and is an error.
  Result<std::string> enter_variant() override {
    if (auto r = enter_object(); !r) return std::unexpected(r.error());
    auto key = next_key();
    if (!*key) return std::unexpected(error("expected value"));
    return **std::move(key);
  }

  Result<void> leave_variant() override {
    ensure(!frames_.empty() && frames_.back().container->is_object(), "leave_variant outside an object");
    const auto frame = frames_.back();
    frames_.pop_back();
    // A variant has exactly one key. For {"a": null, "b": null} `index` is 1 and the size 2, so it
    // is refused.
    if (frame.index < frame.container->size()) return std::unexpected(error("expected value"));
    return {};
  }

  Error invalid_type(std::string_view expected) override {
    return Error{json::invalid_type(describe(current()), expected)};
  }

  Error error(std::string message) override { return Error{std::move(message)}; }
  Error peek_error(std::string message) override { return Error{std::move(message)}; }
  Error record_error(std::string message) override { return Error{std::move(message)}; }

  // A parsed value has nothing after it, so there is no trailing input to look for.
  Result<void> finish() override { return {}; }

 private:
  struct Frame {
    const Value* container;
    std::size_t index;
  };

  const Value& current() const {
    ensure(next_ != nullptr, "no value to read here");
    return *next_;
  }

  // Null once the value is consumed and until the next element or key is taken; `current` refuses
  // to read then.
  const Value* next_;
  std::vector<Frame> frames_;
};

}  // namespace

// The source keeps the address of `value`, which must outlive it and stay unchanged while it is
// read.
std::unique_ptr<Source> value_source(const Value& value) { return std::make_unique<ValueSource>(value); }

}  // namespace quarvel::proto::json
