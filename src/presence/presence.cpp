#include "presence/presence.hpp"

namespace kw::presence {

std::shared_ptr<Presence> Presence::create() { return std::make_shared<Presence>(); }

std::size_t Presence::player_count() const { return 0; }

}  // namespace kw::presence
