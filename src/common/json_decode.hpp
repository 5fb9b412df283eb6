// The strict JSON reader behind every typed record reader: one decoding interface over
// three kinds of input (JSON text read in place, an already parsed nlohmann value, and
// the buffered form that keeps every member in document order, duplicates included),
// the record reader (object and array forms, exact keys, duplicate and missing fields,
// defaults), enumeration words, and the message texts all readers share.
//
// Messages: "missing field `k`", "duplicate field `k`", "invalid type: F, expected E",
// "invalid value: F, expected E", "invalid length N, expected E", "unknown variant `w`,
// expected L". Errors met while reading JSON text end in " at line L column C".
// Errors from parsed or buffered input carry no position; when such an error crosses a
// record that is being read from text, that record adds the position where it stopped.
//
// A record reader is a field table plus read_record; a record that embeds another reads
// it through the same Input, so one table serves text, values and the buffered form:
//   {"proxy", false, false, [](Request& r, Input& in) {
//        r.proxy = read_optional(in, [](Input& i) { return ProxyArgs::read(i); }); }}
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace kestovarn::common::json {

constexpr std::size_t max_depth = 128;  // nesting levels of arrays and objects in JSON text

// ---- errors and message texts ---------------------------------------------------------

// A decoding failure; `positioned` tells whether the message already ends in the
// " at line L column C" suffix.
class DecodeError : public Error {
public:
    DecodeError(std::string message, bool positioned) : Error(std::move(message)), positioned_(positioned) {}
    bool positioned() const noexcept { return positioned_; }

private:
    bool positioned_;
};

// Throws an unpositioned DecodeError.
[[noreturn]] void fail(std::string message);

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string unknown_variant(std::string_view word, std::string_view expected_list);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_list(const std::vector<std::string_view>& spellings);

// "struct Name"; "struct variant Enum::Variant"; "internally tagged enum Name".
std::string record_expectation(std::string_view name);
std::string variant_expectation(std::string_view enumeration, std::string_view variant);
std::string tagged_expectation(std::string_view name);
// "{expectation} with N elements" ("with 1 element" for one).
std::string length_text(std::string_view expectation, std::size_t fields);

// Found-value descriptions: "null", "boolean `true`", "integer `7`", "floating point `1.5`",
// "string \"text\"", "sequence", "map".
std::string found_bool(bool value);
std::string found_unsigned(std::uint64_t value);
std::string found_signed(std::int64_t value);
std::string found_float(double value);
// A text in double quotes, with backslash escapes for quotes, backslashes and controls
// (other controls as "\u{1f}").
std::string debug_quoted(std::string_view value);
std::string found_string(std::string_view value);
std::string found(const nlohmann::json& value);

// Expected texts of the primitive readers below.
inline constexpr std::string_view expect_string = "a string";
inline constexpr std::string_view expect_path = "path string";
inline constexpr std::string_view expect_bool = "a boolean";
inline constexpr std::string_view expect_sequence = "a sequence";
inline constexpr std::string_view expect_map = "a map";
inline constexpr std::string_view expect_unit = "unit";

// ---- values ---------------------------------------------------------------------------

// A JSON number as the text reader parsed it: an integer that fits u64, else one that fits
// i64 (negative), else a double.
struct Number {
    std::variant<std::uint64_t, std::int64_t, double> value;
    std::string describe() const;
};

// The buffered form: objects are member lists in order of arrival, a key may repeat.
struct Buffered {
    using Array = std::vector<Buffered>;
    using Members = std::vector<std::pair<std::string, Buffered>>;
    std::variant<std::nullptr_t, bool, Number, std::string, Array, Members> data = nullptr;

    std::string describe() const;
    // The generic value (a repeated key keeps its last value).
    nlohmann::json to_value() const;
};

// The spellings of one enumeration: per variant, the written word first, then every other
// spelling that reading accepts. Matching is exact.
class WordTable {
public:
    WordTable(std::initializer_list<std::initializer_list<std::string_view>> variants);

    std::optional<std::size_t> find(std::string_view word) const;
    std::string_view written(std::size_t variant) const { return variants_.at(variant).front(); }
    // The expected part of the unknown-variant message: all spellings, ascending byte
    // order within a variant, variants in declaration order.
    const std::string& expected() const { return expected_; }

private:
    std::vector<std::vector<std::string_view>> variants_;
    std::string expected_;
};

// A non-owning callable reference for the visitors below.
template <class Signature>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
    FunctionRef(F&& f) noexcept  // NOLINT: implicit by design
        : object_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* o, Args... args) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...); }) {}
    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

// ---- the decoding interface -----------------------------------------------------------

class Input;

class SeqInput {
public:
    // The next element to read, or nullptr after the last one. Read each element fully.
    virtual Input* next() = 0;

protected:
    ~SeqInput() = default;
};

class MapInput {
public:
    // The next key, or nullopt after the last member; valid until the next call.
    virtual std::optional<std::string_view> next_key() = 0;
    // The value of the key just returned: read or skip it exactly once.
    virtual Input& value() = 0;

protected:
    ~MapInput() = default;
};

// One JSON value about to be decoded. Each call consumes the value (or fails).
class Input {
public:
    // Consumes a null and gives true; gives false, consuming nothing, for any other value.
    virtual bool take_null() = 0;
    virtual std::string string(std::string_view expected) = 0;
    virtual bool boolean(std::string_view expected) = 0;
    virtual Number number(std::string_view expected) = 0;
    // An array; `visit` reads every element.
    virtual void sequence(std::string_view expected, FunctionRef<void(SeqInput&)> visit) = 0;
    // An object; `visit` reads every member.
    virtual void map(std::string_view expected, FunctionRef<void(MapInput&)> visit) = 0;
    // A record in object or array form. After `on_seq` returns, elements left over are
    // refused ("trailing characters" in text, "invalid length N, expected fewer elements
    // in array" otherwise).
    virtual void record(std::string_view expected, FunctionRef<void(MapInput&)> on_map,
                        FunctionRef<void(SeqInput&)> on_seq) = 0;
    // A unit-variant enumeration word: a string, or an object with one key and null (the
    // buffered form also takes an empty object). Gives the variant index.
    virtual std::size_t word(const WordTable& words) = 0;
    virtual nlohmann::json any() = 0;
    virtual Buffered buffered() = 0;
    // Skips the value (text must still be well-formed JSON).
    virtual void skip() = 0;
    // Fails with `message` at the place reading has reached (text: with the position).
    [[noreturn]] void fail_here(std::string message) {
        raise_here(message);
        fail(std::move(message));
    }

protected:
    ~Input() = default;
    // Throws the positioned error where the input has positions; returns otherwise.
    virtual void raise_here(const std::string& message) = 0;
};

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

// JSON text read in place; the reader stands before a value (leading white space allowed).
class TextReader final : public Input {
public:
    explicit TextReader(std::string_view text) : text_(text) {}

    // Only white space may follow ("trailing characters" otherwise).
    void end();
    // Line (from 1) and column (bytes since the last line break) of the bytes consumed.
    Position position() const;

    bool take_null() override;
    std::string string(std::string_view expected) override;
    bool boolean(std::string_view expected) override;
    Number number(std::string_view expected) override;
    void sequence(std::string_view expected, FunctionRef<void(SeqInput&)> visit) override;
    void map(std::string_view expected, FunctionRef<void(MapInput&)> visit) override;
    void record(std::string_view expected, FunctionRef<void(MapInput&)> on_map,
                FunctionRef<void(SeqInput&)> on_seq) override;
    std::size_t word(const WordTable& words) override;
    nlohmann::json any() override;
    Buffered buffered() override;
    void skip() override;

private:
    void raise_here(const std::string& message) override;
    friend class TextSeq;
    friend class TextMap;

    std::optional<char> peek() const;
    std::optional<char> skip_space();
    void eat() { ++index_; }
    [[noreturn]] void error(std::string_view message) const;       // at the consumed position
    [[noreturn]] void peek_error(std::string_view message) const;  // including the next byte
    [[noreturn]] void invalid_type_here(std::string_view expected);
    [[noreturn]] void rethrow_positioned(const DecodeError& e) const;
    void ident(std::string_view rest);
    std::string string_body();
    Number number_body(bool positive);
    void enter();
    void leave() { --depth_; }
    void end_seq();
    void end_map();
    Buffered parse_value();

    std::string_view text_;
    std::size_t index_ = 0;
    std::size_t depth_ = 0;
};

// An already parsed value; objects hold each key once.
class ValueInput final : public Input {
public:
    explicit ValueInput(const nlohmann::json& value) : value_(value) {}

    bool take_null() override { return value_.is_null(); }
    std::string string(std::string_view expected) override;
    bool boolean(std::string_view expected) override;
    Number number(std::string_view expected) override;
    void sequence(std::string_view expected, FunctionRef<void(SeqInput&)> visit) override;
    void map(std::string_view expected, FunctionRef<void(MapInput&)> visit) override;
    void record(std::string_view expected, FunctionRef<void(MapInput&)> on_map,
                FunctionRef<void(SeqInput&)> on_seq) override;
    std::size_t word(const WordTable& words) override;
    nlohmann::json any() override { return value_; }
    Buffered buffered() override;
    void skip() override {}

private:
    void raise_here(const std::string&) override {}
    const nlohmann::json& value_;
};

// The buffered form of a value taken in whole.
class BufferedInput final : public Input {
public:
    explicit BufferedInput(const Buffered& value) : value_(value) {}

    bool take_null() override { return std::holds_alternative<std::nullptr_t>(value_.data); }
    std::string string(std::string_view expected) override;
    bool boolean(std::string_view expected) override;
    Number number(std::string_view expected) override;
    void sequence(std::string_view expected, FunctionRef<void(SeqInput&)> visit) override;
    void map(std::string_view expected, FunctionRef<void(MapInput&)> visit) override;
    void record(std::string_view expected, FunctionRef<void(MapInput&)> on_map,
                FunctionRef<void(SeqInput&)> on_seq) override;
    std::size_t word(const WordTable& words) override;
    nlohmann::json any() override { return value_.to_value(); }
    Buffered buffered() override { return value_; }
    void skip() override {}

private:
    void raise_here(const std::string&) override {}
    const Buffered& value_;
};

// Parses one whole JSON text into the buffered form ("trailing characters" after it).
Buffered parse_buffered(std::string_view text);

// ---- primitive readers ----------------------------------------------------------------

std::string read_string(Input& in);
std::filesystem::path read_path(Input& in);
bool read_bool(Input& in);
std::uint16_t read_u16(Input& in);
std::uint32_t read_u32(Input& in);
std::uint64_t read_u64(Input& in);
std::int32_t read_i32(Input& in);
std::int64_t read_i64(Input& in);
// An unsigned integer up to `max`, "invalid value" above it, named `expected` ("u16").
std::uint64_t read_unsigned(Input& in, std::uint64_t max, std::string_view expected);
std::vector<std::string> read_string_list(Input& in);
std::vector<std::filesystem::path> read_path_list(Input& in);
std::vector<nlohmann::json> read_value_list(Input& in);

// null gives none, anything else goes to `read`.
template <class F>
auto read_optional(Input& in, F&& read) -> std::optional<decltype(read(in))> {
    if (in.take_null()) return std::nullopt;
    return read(in);
}

// ---- records --------------------------------------------------------------------------

template <class T>
struct Field {
    std::string_view key;
    bool required;       // an object without the key is refused ("missing field")
    bool array_default;  // a short array may end before this position; the field keeps its default
    void (*read)(T& record, Input& in);
};

namespace detail {
struct FieldInfo {
    std::string_view key;
    bool required;
    bool array_default;
};
// Reads the members or elements of one record; `read_field(i, in)` decodes field i.
void read_record(Input& in, std::string_view name, const FieldInfo* fields, std::size_t count,
                 FunctionRef<void(std::size_t, Input&)> read_field, bool array_form);
}  // namespace detail

// Whether a record reader also takes the positional array form (values in field order).
enum class RecordForms : bool { object_only, object_or_array };

// Reads record T with the field table `fields` (declaration order). Fields that are absent
// keep their value in `initial`, which holds the record's defaults.
template <class T, std::size_t N>
T read_record(Input& in, std::string_view name, const std::array<Field<T>, N>& fields, T initial = T{},
              RecordForms forms = RecordForms::object_or_array) {
    std::array<detail::FieldInfo, N> info;
    for (std::size_t i = 0; i < N; ++i) info[i] = {fields[i].key, fields[i].required, fields[i].array_default};
    detail::read_record(
        in, name, info.data(), N, [&](std::size_t i, Input& value) { fields[i].read(initial, value); },
        forms == RecordForms::object_or_array);
    return initial;
}

// Maps a key to its field number in `fields`, or N for a key the record does not know.
template <class T, std::size_t N>
std::size_t field_index(const std::array<Field<T>, N>& fields, std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key == key) return i;
    }
    return N;
}

}  // namespace kestovarn::common::json
