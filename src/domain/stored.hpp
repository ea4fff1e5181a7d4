#pragma once
// The one wrapper of a store call for the areas whose error has a database
// variant: a db::DbError becomes `Error::db(e)`, everything else passes.
//
//   constexpr domain::StoredAs<GroupError> stored{};
//   auto row = co_await stored(state.db->get_group(id));
#include <optional>
#include <utility>

#include "db/error.hpp"
#include "runtime/task.hpp"

namespace kw::domain {

template <class Error>
struct StoredAs {
  template <class T>
  Task<T> operator()(Task<T> call) const {
    std::optional<db::DbError> failure;
    try {
      co_return co_await std::move(call);
    } catch (const db::DbError& e) {
      failure = e;
    }
    throw Error::db(*failure);
  }
};

}  // namespace kw::domain
