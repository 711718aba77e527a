// web_base_url: the website base address the pages build their links from.
#pragma once

#include "commands/reply.hpp"

namespace commands {

Reply web_base_url();

class Registry;
void register_web_commands(Registry& registry);

}  // namespace commands
