// Decoding from an already parsed value and from the buffered form.
#include "common/json_decode.hpp"

namespace kestovarn::common::json {

namespace {

constexpr std::string_view expect_string_or_map = "string or map";
constexpr std::string_view expect_single_key = "map with a single key";
constexpr std::string_view expect_fewer = "fewer elements in array";

Number number_of(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return {v.get<std::uint64_t>()};
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i >= 0) return {static_cast<std::uint64_t>(i)};
        return {i};
    }
    return {v.get<double>()};
}

}  // namespace

// ---- parsed values --------------------------------------------------------------------

namespace {

class ValueSeq final : public SeqInput {
public:
    explicit ValueSeq(const nlohmann::json& array) : array_(array) {}
    Input* next() override {
        if (index_ >= array_.size()) return nullptr;
        current_.emplace(array_[index_++]);
        return &*current_;
    }
    bool done() const { return index_ >= array_.size(); }

private:
    const nlohmann::json& array_;
    std::size_t index_ = 0;
    std::optional<ValueInput> current_;
};

class ValueMap final : public MapInput {
public:
    explicit ValueMap(const nlohmann::json& object) : it_(object.begin()), end_(object.end()) {}
    std::optional<std::string_view> next_key() override {
        if (started_) ++it_;
        started_ = true;
        if (it_ == end_) return std::nullopt;
        return std::string_view(it_.key());
    }
    Input& value() override { return current_.emplace(it_.value()); }

private:
    nlohmann::json::const_iterator it_;
    nlohmann::json::const_iterator end_;
    bool started_ = false;
    std::optional<ValueInput> current_;
};

}  // namespace

std::string ValueInput::string(std::string_view expected) {
    if (!value_.is_string()) fail(invalid_type(found(value_), expected));
    return value_.get<std::string>();
}

bool ValueInput::boolean(std::string_view expected) {
    if (!value_.is_boolean()) fail(invalid_type(found(value_), expected));
    return value_.get<bool>();
}

Number ValueInput::number(std::string_view expected) {
    if (!value_.is_number()) fail(invalid_type(found(value_), expected));
    return number_of(value_);
}

void ValueInput::sequence(std::string_view expected, FunctionRef<void(SeqInput&)> visit) {
    if (!value_.is_array()) fail(invalid_type(found(value_), expected));
    ValueSeq seq(value_);
    visit(seq);
}

void ValueInput::map(std::string_view expected, FunctionRef<void(MapInput&)> visit) {
    if (!value_.is_object()) fail(invalid_type(found(value_), expected));
    ValueMap m(value_);
    visit(m);
}

void ValueInput::record(std::string_view expected, FunctionRef<void(MapInput&)> on_map,
                        FunctionRef<void(SeqInput&)> on_seq) {
    if (value_.is_object()) {
        ValueMap m(value_);
        on_map(m);
    } else if (value_.is_array()) {
        ValueSeq seq(value_);
        on_seq(seq);
        if (!seq.done()) fail(invalid_length(value_.size(), expect_fewer));
    } else {
        fail(invalid_type(found(value_), expected));
    }
}

std::size_t ValueInput::word(const WordTable& words) {
    auto lookup = [&](const std::string& w) {
        const auto v = words.find(w);
        if (!v) fail(unknown_variant(w, words.expected()));
        return *v;
    };
    if (value_.is_string()) return lookup(value_.get_ref<const std::string&>());
    if (!value_.is_object()) fail(invalid_type(found(value_), expect_string_or_map));
    if (value_.size() != 1) fail(invalid_value("map", expect_single_key));
    const auto it = value_.begin();
    const auto variant = lookup(it.key());
    if (!it.value().is_null()) fail(invalid_type(found(it.value()), expect_unit));
    return variant;
}

Buffered ValueInput::buffered() {
    switch (value_.type()) {
    case nlohmann::json::value_t::null: return {nullptr};
    case nlohmann::json::value_t::boolean: return {value_.get<bool>()};
    case nlohmann::json::value_t::string: return {value_.get<std::string>()};
    case nlohmann::json::value_t::array: {
        Buffered::Array items;
        for (const auto& e : value_) items.push_back(ValueInput(e).buffered());
        return {std::move(items)};
    }
    case nlohmann::json::value_t::object: {
        Buffered::Members members;
        for (const auto& [k, e] : value_.items()) members.emplace_back(k, ValueInput(e).buffered());
        return {std::move(members)};
    }
    default:
        if (value_.is_number()) return {number_of(value_)};
        return {nullptr};
    }
}

// ---- buffered form --------------------------------------------------------------------

namespace {

class BufferedSeq final : public SeqInput {
public:
    explicit BufferedSeq(const Buffered::Array& items) : items_(items) {}
    Input* next() override {
        if (index_ >= items_.size()) return nullptr;
        current_.emplace(items_[index_++]);
        return &*current_;
    }
    bool done() const { return index_ >= items_.size(); }

private:
    const Buffered::Array& items_;
    std::size_t index_ = 0;
    std::optional<BufferedInput> current_;
};

class BufferedMap final : public MapInput {
public:
    explicit BufferedMap(const Buffered::Members& members) : members_(members) {}
    std::optional<std::string_view> next_key() override {
        if (started_) ++index_;
        started_ = true;
        if (index_ >= members_.size()) return std::nullopt;
        return std::string_view(members_[index_].first);
    }
    Input& value() override { return current_.emplace(members_[index_].second); }

private:
    const Buffered::Members& members_;
    std::size_t index_ = 0;
    bool started_ = false;
    std::optional<BufferedInput> current_;
};

}  // namespace

std::string BufferedInput::string(std::string_view expected) {
    const auto* s = std::get_if<std::string>(&value_.data);
    if (!s) fail(invalid_type(value_.describe(), expected));
    return *s;
}

bool BufferedInput::boolean(std::string_view expected) {
    const auto* b = std::get_if<bool>(&value_.data);
    if (!b) fail(invalid_type(value_.describe(), expected));
    return *b;
}

Number BufferedInput::number(std::string_view expected) {
    const auto* n = std::get_if<Number>(&value_.data);
    if (!n) fail(invalid_type(value_.describe(), expected));
    return *n;
}

void BufferedInput::sequence(std::string_view expected, FunctionRef<void(SeqInput&)> visit) {
    const auto* items = std::get_if<Buffered::Array>(&value_.data);
    if (!items) fail(invalid_type(value_.describe(), expected));
    BufferedSeq seq(*items);
    visit(seq);
}

void BufferedInput::map(std::string_view expected, FunctionRef<void(MapInput&)> visit) {
    const auto* members = std::get_if<Buffered::Members>(&value_.data);
    if (!members) fail(invalid_type(value_.describe(), expected));
    BufferedMap m(*members);
    visit(m);
}

void BufferedInput::record(std::string_view expected, FunctionRef<void(MapInput&)> on_map,
                           FunctionRef<void(SeqInput&)> on_seq) {
    if (const auto* members = std::get_if<Buffered::Members>(&value_.data)) {
        BufferedMap m(*members);
        on_map(m);
    } else if (const auto* items = std::get_if<Buffered::Array>(&value_.data)) {
        BufferedSeq seq(*items);
        on_seq(seq);
        if (!seq.done()) fail(invalid_length(items->size(), expect_fewer));
    } else {
        fail(invalid_type(value_.describe(), expected));
    }
}

std::size_t BufferedInput::word(const WordTable& words) {
    auto lookup = [&](const std::string& w) {
        const auto v = words.find(w);
        if (!v) fail(unknown_variant(w, words.expected()));
        return *v;
    };
    if (const auto* s = std::get_if<std::string>(&value_.data)) return lookup(*s);
    const auto* members = std::get_if<Buffered::Members>(&value_.data);
    if (!members) fail(invalid_type(value_.describe(), expect_string_or_map));
    if (members->size() != 1) fail(invalid_value("map", expect_single_key));
    const auto& [key, inner] = members->front();
    const auto variant = lookup(key);
    // The buffered form also takes an empty object as the unit value.
    const auto* inner_members = std::get_if<Buffered::Members>(&inner.data);
    const bool unit = std::holds_alternative<std::nullptr_t>(inner.data) || (inner_members && inner_members->empty());
    if (!unit) fail(invalid_type(inner.describe(), expect_unit));
    return variant;
}

}  // namespace kestovarn::common::json
