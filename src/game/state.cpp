/*
 * Turns the game status records into JSON for the pages. An event's `to_json` calls the one for
 * its state, which picks the object by the variant's current type, and the one for its progress
 * when there is any. `ordered_json` keeps keys as inserted, so the order of the statements is the
 * order in the output.
 */
#include "game/state.hpp"

namespace game::state {

using Json = nlohmann::ordered_json;

namespace {

// There is no catch-all overload, so a type added to `GameState` does not compile until it gets
// its own here.
struct ToJson {
  Json operator()(const kind::Unknown&) const { return {{"kind", "unknown"}}; }
  Json operator()(const kind::NotInstalled&) const { return {{"kind", "not-installed"}}; }
  Json operator()(const kind::Downloading& s) const { return {{"kind", "downloading"}, {"version", s.version}}; }
  Json operator()(const kind::Update& s) const {
    return {{"kind", "update"}, {"from", s.from}, {"to", s.to}, {"deltaBytes", s.deltaBytes}};
  }
  Json operator()(const kind::Verifying&) const { return {{"kind", "verifying"}}; }
  Json operator()(const kind::Ready& s) const { return {{"kind", "ready"}, {"version", s.version}}; }
  Json operator()(const kind::Running& s) const {
    return {{"kind", "running"}, {"version", s.version}, {"instanceId", s.instanceId}};
  }
  Json operator()(const kind::Error& s) const { return {{"kind", "error"}, {"message", s.message}}; }
};

}  // namespace

Json GameProgress::to_json() const {
  Json j = Json::object();
  j["bytesDone"] = bytesDone;
  j["bytesTotal"] = bytesTotal;
  j["bytesPerSec"] = bytesPerSec;
  j["chunksDone"] = chunksDone;
  j["chunksTotal"] = chunksTotal;
  return j;
}

Json to_json(const GameState& state) { return std::visit(ToJson{}, state); }

Json GameStatusEvent::to_json() const {
  Json j = Json::object();
  // Qualified because the member `to_json` hides the free function inside this class.
  j["state"] = state::to_json(state);
  j["progress"] = progress ? progress->to_json() : Json(nullptr);
  j["manifestOffline"] = manifestOffline;
  j["channel"] = std::string(channel.label());
  return j;
}

GameStatusEvent event(Channel channel, GameState state) {
  GameStatusEvent e;
  e.state = std::move(state);
  e.channel = channel;
  return e;
}

}  // namespace game::state
