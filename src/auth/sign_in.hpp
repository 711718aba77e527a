// The browser sign-in: `start_login` opens a loopback listener, makes a state token, records
// it as the pending sign-in and answers the website's sign-in address; a task then waits for
// the browser's callback on the listener, checks its state, exchanges the code for a token
// bundle, applies it and answers the browser with a small French page, then brings "main" to
// the front and sends "auth:ready" (or "auth:error").
//
// The listener is bound to 127.0.0.1 only. Codes, states and tokens are never logged nor put
// into an error text.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "auth/loopback_server.hpp"
#include "auth/session.hpp"
#include "common/error.hpp"
#include "common/socket.hpp"

namespace sys {
class AppHandle;
}

namespace auth {

struct SignInOptions {
  std::chrono::milliseconds deadline{300'000};  // the whole wait
  std::chrono::milliseconds slice{250};         // one receive
  loopback::ServerOptions server;
};

// Answers the sign-in address, or "failed to bind loopback port: {}" /
// "failed to read loopback port: {}". The wait runs on a task of its own.
common::Result<std::string> start_login(std::shared_ptr<sys::AppHandle> app, std::shared_ptr<const Services> s,
                                        SignInOptions options = {});

// The wait for the one request, its handling, and the events. Blocks until the first
// complete request, the deadline or a server failure.
// `state` is the sign-in's own state token: its end clears the pending state only while that
// is still this sign-in's, never a newer one's.
void run_loopback(sys::AppHandle& app, const Services& s, common::TcpListener listener, const SignInOptions& options,
                  const std::string& state);

// Handles the request that ended the wait and answers the browser; the outcome is the new
// player or the error.
common::Result<LauncherUser> process_loopback_request(const Services& s, loopback::Exchange& exchange);

}  // namespace auth
