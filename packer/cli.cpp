/*
 * Turns the command line into an Args value and runs the pack with it, or reports why it cannot.
 * main() calls parse(), which looks for a help request before it lets CLI11 judge the whole line,
 * and which yields either Args or an exit code. run() then checks the options, collects the
 * sources, packs them and writes the manifest, stopping at the first failure, which main() prints
 * with its causes. One option table drives the parser, the usage line and the help scan alike.
 */
#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <array>
#include <iostream>
#include <memory>

#include "common/text.hpp"
#include "emit.hpp"
#include "inputs.hpp"
#include "options.hpp"
#include "store.hpp"

namespace trovel::cli {

namespace {

struct OptionSpec {
  const char* name;
  const char* value_name;
  const char* help;
  bool required;
  bool path;  // a path must not be empty; a text must be valid UTF-8
};

// The order matters: parse() reads the values by position, so entry 4 must stay --version and
// entry 7 --upstream-store. An option added or moved here needs the same change there.
constexpr std::array<OptionSpec, 9> kOptions{{
    {"--shared", "SHARED", "Shared cross-platform game tree (content/, data/, ui/, DofusInvoker.swf, ...)", true, true},
    {"--windows-overlay", "WINDOWS_OVERLAY", "Windows overlay (Dofus.exe + \"Adobe AIR/\")", true, true},
    {"--macos-overlay", "MACOS_OVERLAY", "macOS overlay (a Contents/ tree)", true, true},
    {"--output", "OUTPUT", "Output dir; store/ and manifest-<version>.json land here", true, true},
    {"--version", "VERSION", "Release version string, e.g. 1.0.0", true, false},
    {"--chunk-store-base", "CHUNK_STORE_BASE", "Public base URL stamped into the manifest (must end with /)", true,
     false},
    {"--sign-key", "SIGN_KEY", "ed25519 private key: 64 hex chars (32-byte seed)", true, true},
    {"--upstream-store", "UPSTREAM_STORE",
     "Destination store (`<channel target>/store`): objects already there are not re-emitted. Omit for a cold, "
     "self-contained pack",
     false, true},
    {"--hash-cache", "HASH_CACHE", "Persistent (path,size,mtime)->hash cache for warm builds", false, true},
}};

// Usage line naming the required options.
class Formatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string name) const override { return usage_line(name) + "\n"; }

  static std::string usage_line(const std::string& name) {
    std::string out = "Usage: " + name;
    for (const auto& o : kOptions) {
      const std::string item = fmt::format("{} <{}>", o.name, o.value_name);
      // A required option appears bare, as in "--shared <SHARED>", an optional one in brackets, as
      // in "[--hash-cache <HASH_CACHE>]".
      out += o.required ? " " + item : " [" + item + "]";
    }
    return out;
  }
};

// CLI11 keeps references to these strings and writes into them while parsing, so a Values must
// stay in place and outlive the parse of the app built on it. Both arrays are indexed like
// kOptions.
struct Values {
  std::array<std::string, kOptions.size()> text;
  std::array<CLI::Option*, kOptions.size()> option{};
};

std::unique_ptr<CLI::App> make_app(const std::string& name, Values& values, bool enforce_required) {
  auto app = std::make_unique<CLI::App>("", name);
  app->formatter(std::make_shared<Formatter>());
  app->get_formatter()->column_width(40);
  app->set_help_flag();  // added again below, so that it is listed last
  // A CLI11 validator answers with an empty string to accept the value and with the error text to
  // refuse it.
  const CLI::Validator not_empty(
      [](std::string& v) {
        return v.empty() ? std::string("a value is required, and it must not be empty") : std::string();
      },
      "");
  const CLI::Validator utf8(
      [](std::string& v) {
        return common::text::is_utf8(v) ? std::string() : std::string("the value is not valid UTF-8");
      },
      "");
  for (size_t i = 0; i < kOptions.size(); ++i) {
    const auto& spec = kOptions[i];
    CLI::Option* o = app->add_option(spec.name, values.text[i], spec.help);
    o->type_name(fmt::format("<{}>", spec.value_name));
    // An option given twice is an error, rather than one value silently winning over the other.
    o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    o->check(spec.path ? not_empty : utf8);
    // Left out for a help request, so that "--help" alone is not refused for the options it lacks.
    if (spec.required && enforce_required) o->required();
    values.option[i] = o;
  }
  app->set_help_flag("-h,--help", "Print help");
  return app;
}

int usage_error(const std::string& name, const CLI::ParseError& e, std::ostream& err) {
  err << "error: " << e.what() << "\n\n" << Formatter::usage_line(name) << "\n\nFor more information, try '--help'.\n";
  return 2;
}

bool known_option(std::string_view arg) {
  for (const auto& o : kOptions)
    if (arg == o.name) return true;
  return false;
}

// Falls back to "trovel" when there is no usable name: no arguments, a null or empty first one, or
// a path ending in a slash, whose filename is empty.
std::string program_name(int argc, const char* const* argv) {
  if (argc < 1 || !argv[0] || !*argv[0]) return "trovel";
  const std::string name = fs::path(argv[0]).filename().string();
  return name.empty() ? "trovel" : name;
}

// The arguments as the parser takes them (reversed): "--name=" becomes "--name" and an empty
// value, so that an empty value is a value and never takes the next argument.
std::vector<std::string> parser_tokens(const std::vector<std::string_view>& args) {
  std::vector<std::string> out;
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    if (it->starts_with("--") && it->ends_with("=") && known_option(it->substr(0, it->size() - 1))) {
      // The value goes in before the name because the list is reversed and CLI11 takes tokens from
      // its back. "--hash-cache= x" becomes "x", "", "--hash-cache", so the option meets its empty
      // value first and "x" stays a separate argument.
      out.emplace_back();
      out.emplace_back(it->substr(0, it->size() - 1));
    } else {
      out.emplace_back(*it);
    }
  }
  return out;
}

}  // namespace

Parsed parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  const std::string name = program_name(argc, argv);
  // With argc of 0 the lower bound is argv itself, which makes an empty list instead of a range
  // that starts past its end.
  const std::vector<std::string_view> argl(argv + std::min(argc, 1), argv + argc);
  // The first help request, unless "--" ends the options before it. An option written without
  // "=" takes the next argument as its value, whatever it looks like.
  std::optional<size_t> help_at;
  for (size_t i = 0; i < argl.size(); ++i) {
    if (argl[i] == "--") break;
    if (argl[i] == "-h" || argl[i] == "--help") {
      help_at = i;
      break;
    }
    // Steps over the option's value: in "--version --help" the second word is the version and no
    // help is found. "--version=1" is not equal to a known name, so nothing is skipped after it.
    if (known_option(argl[i])) ++i;
  }
  if (help_at) {
    // The arguments before it must still be acceptable; required ones may be missing.
    Values values;
    auto app = make_app(name, values, false);
    // The help flag itself is kept out, since CLI11 reports it by throwing a ParseError, which
    // would end up in usage_error(). Whatever follows it is not looked at.
    auto before = parser_tokens({argl.begin(), argl.begin() + static_cast<std::ptrdiff_t>(*help_at)});
    try {
      app->parse(before);
    } catch (const CLI::ParseError& e) {
      return {std::nullopt, usage_error(name, e, err)};
    }
    out << app->help();
    return {std::nullopt, 0};
  }

  Values values;
  auto app = make_app(name, values, true);
  auto tokens = parser_tokens(argl);
  try {
    app->parse(tokens);
  } catch (const CLI::ParseError& e) {
    return {std::nullopt, usage_error(name, e, err)};
  }
  Args args;
  args.shared = values.text[0];
  args.windows_overlay = values.text[1];
  args.macos_overlay = values.text[2];
  args.output = values.text[3];
  args.version = values.text[4];
  args.chunk_store_base = values.text[5];
  args.sign_key = values.text[6];
  // The count tells an option that was given from one left out, whose text is empty too; the
  // optional then stays unset.
  if (values.option[7]->count() > 0) args.upstream_store = fs::path(values.text[7]);
  if (values.option[8]->count() > 0) args.hash_cache = fs::path(values.text[8]);
  return {std::move(args), 0};
}

namespace {

// One line per entry of the build that is not packed, the first ones by name.
void warn_skipped(const std::vector<inputs::Skipped>& skipped) {
  constexpr size_t kNamed = 20;
  // With 25 skipped entries this names 20, and the line after the loop counts the other 5.
  for (size_t i = 0; i < std::min(skipped.size(), kNamed); ++i)
    fmt::print(stderr, "warning: {} is {}: it is not packed\n", inputs::lossy_text(skipped[i].path.native()),
               skipped[i].kind);
  if (skipped.size() > kNamed)
    fmt::print(stderr, "warning: {} more links, FIFOs, sockets or devices are not packed\n", skipped.size() - kNamed);
}

}  // namespace

common::Status run(const Args& args) {
  TRY(options::Checked checked, options::check(args));
  std::vector<inputs::Skipped> skipped;
  TRY(std::vector<inputs::SourceFile> files,
      inputs::collect(args.shared, args.windows_overlay, args.macos_overlay, &skipped));
  fmt::print(stderr, "collected {} source files\n", files.size());
  // The packer's working memory and the file list are given back before the manifest is
  // written, so that they are never held with it.
  TRY(store::PackResult packed, store::pack(std::move(files), args.output, args.upstream_store, args.hash_cache,
                                            {.cache = std::move(checked.cache)}));
  // Only the cache was moved out of `checked` above, so its seed can still be read here.
  TRY_STATUS(emit::write_manifest(std::move(packed), {args.output, args.version, args.chunk_store_base, checked.seed}));
  // Comes last, so the warnings follow a finished manifest; a run that fails earlier returns
  // without them.
  warn_skipped(skipped);
  return {};
}

std::string error_report(const common::Error& error) {
  const auto& links = error.links();
  std::string out = "Error: " + error.message() + "\n";
  if (links.size() > 1) {
    out += "\nCaused by:\n";
    if (links.size() == 2) {
      out += "    " + links[1] + "\n";
    } else {
      // Link 0 is passed over, as the first line already carries the message. A single cause is
      // printed without a number; with three links, the causes are numbered 0 and 1, each
      // right-aligned to five columns.
      for (size_t i = 1; i < links.size(); ++i) out += fmt::format("{:>5}: {}\n", i - 1, links[i]);
    }
  }
  return out;
}

// Exit codes: 0 after a successful pack or a help request, 1 when the run fails, 2 for a command
// line that is refused.
int main(int argc, const char* const* argv) {
  Parsed parsed = parse(argc, argv, std::cout, std::cerr);
  std::cout.flush();
  if (!parsed.args) return parsed.exit_code;
  auto st = run(*parsed.args);
  if (!st) {
    std::cerr << error_report(st.error());
    return 1;
  }
  return 0;
}

}  // namespace trovel::cli
