#pragma once
// Reads that ride on the trip of another read, on the connection it holds.
#include <functional>

namespace kw::db {

class Connection;

// A caller's reads beside another read (a guard's, the content revision),
// so that they make one trip to the database threads together and, on
// PostgreSQL, one round trip: `send` sends ahead (Connection::send_ahead)
// what `read` will ask for, with the values it will bind; `read` asks for it
// and keeps what it reads. Either may be empty.
//
// The run-twice rule: should `read` ask for anything not sent ahead, or a
// statement not be prepared on that connection yet, both start over on a
// database thread. So `read` must be harmless to run twice (it assigns what
// it keeps, never appends) and do nothing that blocks but read the
// connection.
struct Reads {
  std::function<void(Connection&)> send;
  std::function<void(Connection&)> read;
};

}  // namespace kw::db
