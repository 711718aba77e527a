#include "commands/web.hpp"

#include "http/client.hpp"

namespace commands {

Reply web_base_url() { return ok(http::website_base()); }

}  // namespace commands
