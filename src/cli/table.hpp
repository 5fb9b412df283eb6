// Option tables: each option row carries the record field its value goes to, so the
// parser's definitions and the reading of a record come from one list. A group of rows
// bound to a record's base (the SSH access options, the remote program) joins the table of
// any record that derives from it.
#pragma once

#include <concepts>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "cli/fields.hpp"

namespace kestovarn::cli {

// One option and how its value is read into a record `R`. A row without a reader marks
// where the record's subcommand is chosen (`subcommand_here`).
template <class R>
struct Row {
    OptionSpec spec;
    std::function<void(Fields&, R&)> read;
    bool subcommand = false;

    Row(OptionSpec s, std::function<void(Fields&, R&)> r) : spec(std::move(s)), read(std::move(r)) {}

    // A row of a base record reads into the base part of this one.
    template <class B>
        requires(std::derived_from<R, B> && !std::same_as<R, B>)
    Row(Row<B> row)  // NOLINT(google-explicit-constructor): tables mix rows of bases
        : spec(std::move(row.spec)), subcommand(row.subcommand) {
        if (row.read) read = [r = std::move(row.read)](Fields& f, R& x) { r(f, static_cast<B&>(x)); };
    }

    static Row subcommand_marker() {
        Row row(OptionSpec{}, {});
        row.subcommand = true;
        return row;
    }
};

template <class R>
class Table {
public:
    Table() = default;
    Table(std::initializer_list<Row<R>> rows) : rows_(rows) {}
    template <class B>
        requires(std::derived_from<R, B> && !std::same_as<R, B>)
    Table(Table<B> base) {  // NOLINT(google-explicit-constructor)
        for (auto& row : base.rows()) rows_.emplace_back(std::move(row));
    }

    Table&& operator+(Table other) && {
        for (auto& row : other.rows_) rows_.push_back(std::move(row));
        return std::move(*this);
    }
    Table&& add(Row<R> row) && {
        rows_.push_back(std::move(row));
        return std::move(*this);
    }
    // Inserts before the row at `index`.
    Table&& insert(std::size_t index, Row<R> row) && {
        rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(index), std::move(row));
        return std::move(*this);
    }

    std::vector<Row<R>>& rows() { return rows_; }

    // The options as the parser and help see them, in table order.
    std::vector<OptionSpec> specs() const {
        std::vector<OptionSpec> out;
        for (const auto& row : rows_)
            if (!row.subcommand) out.push_back(row.spec);
        return out;
    }

    // Reads every row in table order; `choose` runs at the subcommand marker, or after the
    // last row when the table has none.
    void read(Fields& f, R& r, const std::function<void()>& choose = {}) const {
        bool chosen = false;
        for (const auto& row : rows_) {
            if (row.subcommand) {
                if (choose) choose();
                chosen = true;
            } else {
                row.read(f, r);
            }
        }
        if (!chosen && choose) choose();
    }

    R read(ParsedArgs& args) const {
        Fields f(args);
        R r;
        read(f, r);
        return r;
    }

private:
    std::vector<Row<R>> rows_;
};

// The reader of a field of type `M` from the option `id`: the field's type says how
// (absent optionals stay empty, lists keep command-line order).
template <class C, class M>
std::function<void(Fields&, C&)> field_reader(std::string id, M C::*member) {
    return [id = std::move(id), member](Fields& f, C& r) { r.*member = f.get<M>(id); };
}

}  // namespace kestovarn::cli
