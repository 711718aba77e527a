// The session's commands: auth_start_login, auth_logout, auth_me and
// auth_retry_silent_refresh, each one task per call.
#pragma once

#include <memory>

#include "auth/session.hpp"
#include "auth/sign_in.hpp"
#include "commands/registry.hpp"

namespace sys {
class AppHandle;
}

namespace auth {

// {"auth_url": the sign-in address}, or the error text.
commands::Reply auth_start_login(std::shared_ptr<sys::AppHandle> app, std::shared_ptr<const Services> s,
                                 const SignInOptions& options = {});
// null, always.
commands::Reply auth_logout(const Services& s);
// The website's player record as received, or "not signed in", or the website error's text.
commands::Reply auth_me(const Services& s);
// null, always; the outcome is a session event.
commands::Reply auth_retry_silent_refresh(sys::AppHandle& app, const Services& s);

void register_commands(commands::Registry& registry, std::shared_ptr<const Services> services,
                       SignInOptions sign_in = {});

}  // namespace auth
