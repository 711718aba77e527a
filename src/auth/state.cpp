/*
 * Builds the JSON for the player and for the server-down report; ordered_json keeps insertion
 * order, so moving an assignment moves its key in the output.
 */
#include "auth/state.hpp"

namespace auth {

nlohmann::ordered_json LauncherUser::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = id;
  j["login"] = login;
  j["nickname"] = nickname;
  j["role"] = role;
  j["betaAccess"] = beta_access;
  return j;
}

nlohmann::ordered_json ServerDown::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["message"] = message;
  j["source"] = source;
  return j;
}

}  // namespace auth
