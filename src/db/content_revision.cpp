// The content revision: one row that the triggers of the content tables raise.
#include "db/db.hpp"

namespace kw::db {

namespace {

constexpr Sql kContentRevision{"SELECT database_id, revision FROM content_revision WHERE id = 1"};

}  // namespace

ContentRevision read_content_revision(Connection& c) {
  Result r = c.query(kContentRevision);
  auto row = r.first();
  if (!row) throw DbError::sql("the content revision row is missing");
  return ContentRevision{row->text(0), row->int64(1)};
}

void send_content_revision(Connection& c) { c.send_ahead(kContentRevision); }

}  // namespace kw::db
