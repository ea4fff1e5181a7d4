#pragma once
// Runs a reader or writer of a stored JSON column; its refusal (a JSON
// syntax or data error) becomes DbError::Json.
#include "db/error.hpp"
#include "json/base.hpp"

namespace kw::db {

template <class F>
auto json_column(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const json::DataError& e) {
    throw DbError::json(e.message());
  } catch (const json::SyntaxError& e) {
    throw DbError::json(e.message());
  }
}

}  // namespace kw::db
