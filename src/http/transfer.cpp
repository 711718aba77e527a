/*
 * Runs HTTP exchanges over libcurl and follows redirects itself, so that its own rules apply
 * between hops. perform parses the address into a Hop and, for each hop, configures a fresh easy
 * handle and runs it while the callbacks fill an Exchange or stop the transfer. The outcome is a
 * Response, an error, or a changed Hop for the next round. Connections, DNS answers and TLS
 * sessions outlive the handles in one process-wide Share. A single start time covers all hops, so
 * redirects cannot stretch the total time-out.
 */
#include "http/transfer.hpp"

#include <array>
#include <atomic>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"
#include "sys/environment.hpp"
#include "http/ca_bundle.hpp"

namespace http {

namespace {

using Clock = std::chrono::steady_clock;

using common::text::ascii_lower;
using common::text::iequals_ascii;

// ---- process-wide libcurl state ----------------------------------------------------------

struct Share {
  CURLSH* handle = nullptr;
  // One mutex for each kind of shared data, indexed by curl_lock_data; the + 1 leaves room for the
  // index CURL_LOCK_DATA_LAST itself.
  std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> locks;
};

// Built on first use, and the static makes concurrent first callers wait for one result. The
// object is never freed, so its locks stay valid for transfers still running while the process
// exits.
Share& share() {
  static Share* s = [] {
    // libcurl's global set-up has to come before its other calls.
    global_init();
    auto* sh = new Share;
    sh->handle = curl_share_init();
    // The + turns the lambda into a plain function pointer, which a C variadic call needs. The
    // access argument is ignored, so readers lock exclusively too.
    curl_share_setopt(
        sh->handle, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
          static_cast<Share*>(user)->locks[data].lock();
        });
    curl_share_setopt(
        sh->handle, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data data, void* user) { static_cast<Share*>(user)->locks[data].unlock(); });
    curl_share_setopt(sh->handle, CURLSHOPT_USERDATA, sh);
    // Each hop uses a new easy handle, so without this an open connection could not be reused by
    // the next one.
    curl_share_setopt(sh->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return sh;
  }();
  return *s;
}

// ---- URLs ----------------------------------------------------------------------------------

struct UrlParts {
  // scheme and host are in lower case, port is filled in even when the address omits it, and full
  // is the resolved address given to libcurl.
  std::string scheme, host, port, full;
};

// Owns its handle and must not be copied, or the handle would be freed twice.
struct Curlu {
  CURLU* h = curl_url();
  ~Curlu() { curl_url_cleanup(h); }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    // A part that the address lacks reads as an empty string, the same as a failed read.
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

common::Result<UrlParts> parse_url(std::string_view url, const std::string* base = nullptr) {
  Curlu u;
  // With a base set first, the next set resolves a relative address against it: base path /a/b and
  // "c?x=1" give /a/c?x=1.
  if (base) {
    if (curl_url_set(u.h, CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) return common::fail("invalid base URL");
  }
  std::string s(url);
  // The flag lets unsupported schemes parse, so the scheme check below can refuse them by name. No
  // scheme is guessed, so an address without one fails here.
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return common::failf("invalid URL: {}", curl_url_strerror(rc));
  UrlParts p;
  p.scheme = ascii_lower(u.get(CURLUPART_SCHEME));
  p.host = ascii_lower(u.get(CURLUPART_HOST));
  // Fills in 80 or 443 when no port is written, so that origins can be compared as text.
  p.port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  p.full = u.get(CURLUPART_URL);
  if (p.scheme != "http" && p.scheme != "https") return common::failf("URL scheme is not allowed: {}", p.scheme);
  if (p.host.empty()) return common::fail("invalid URL: no host");
  return p;
}

// ---- proxies -------------------------------------------------------------------------------

std::optional<std::string> env_first(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    auto v = sys::environment::get(n);
    // A variable that is set but empty counts as unset, and the next name gets its turn.
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

struct ProxySetting {
  std::string proxy;    // "" = none
  std::string noproxy;  // "" = none
};

// Takes the scheme of the current hop, so a redirect from http to https can change the proxy.
ProxySetting proxy_for(const ProxyChoice& choice, const std::string& scheme) {
  switch (choice.kind) {
    case ProxyChoice::Kind::None: return {};
    // The bypass list is empty here, so NO_PROXY has no effect on a manual proxy.
    case ProxyChoice::Kind::Manual: return {fmt::format("http://{}:{}", choice.host, choice.port), ""};
    case ProxyChoice::Kind::Environment: break;
  }
  ProxySetting p;
  // The scheme's own variable wins over ALL_PROXY, and upper case over lower case.
  std::optional<std::string> v = scheme == "https" ? env_first({"HTTPS_PROXY", "https_proxy"})
                                                   : env_first({"HTTP_PROXY", "http_proxy"});
  if (!v) v = env_first({"ALL_PROXY", "all_proxy"});
  if (v) p.proxy = *v;
  if (auto np = env_first({"NO_PROXY", "no_proxy"})) p.noproxy = *np;
  return p;
}

// ---- one exchange --------------------------------------------------------------------------

bool is_redirect(long status) {
  // 300 and 304 count as final replies even when they carry a Location.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Exchange {
  const TransferOptions* opt = nullptr;
  bool following = false;  // this hop's redirects are ours to follow

  uint16_t status = 0;
  std::vector<Header> headers;
  bool headers_done = false;
  std::string body;
  // Counted for on_body and for body alike, so max_body limits both.
  uint64_t body_bytes = 0;
  // libcurl reports a stop by the header or body callback as the same write error; these flags
  // tell the reasons apart afterwards.
  bool too_large = false;
  bool sink_refused = false;
  bool stopped_at_body = false;  // ended on purpose at the first body byte
  bool reply_seen = false;       // on_reply has been called
  bool reply_refused = false;    // ... and answered false

  // False until the headers have ended, and false for a redirect that will be followed. A 302
  // without Location is final, as there is nowhere to go.
  bool final_reply() const { return headers_done && !(following && is_redirect(status) && location()); }
  // Points into headers, so it is valid only until they are cleared or moved. The first Location
  // wins.
  const std::string* location() const {
    for (const auto& h : headers)
      if (iequals_ascii(h.name, "location")) return &h.value;
    return nullptr;
  }
};

// Called by libcurl for one header line at a time, without a terminating zero. Returning size * n
// continues the transfer; another count ends it.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new reply (an interim 1xx, or a reply after a proxy CONNECT) starts over.
    x->headers.clear();
    x->headers_done = false;
    auto sp = line.find(' ');
    x->status = 0;
    if (sp != std::string_view::npos) {
      unsigned v = 0;
      // Reads digits up to the first other character: "HTTP/1.1 404 Not Found" gives 404. A line
      // without a code leaves 0.
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) v = v * 10 + (line[i] - '0');
      x->status = static_cast<uint16_t>(v);
    }
    return size * n;
  }
  if (line.empty()) {
    // The end of an interim 1xx block does not finish the headers, so a 100 followed by a 200
    // reports only the 200.
    if (x->status >= 200 || x->status == 0) x->headers_done = true;
    // reply_seen keeps on_reply to one call for each exchange, and a redirect about to be followed
    // does not reach it.
    if (x->final_reply() && x->opt->on_reply && !x->reply_seen) {
      x->reply_seen = true;
      if (!x->opt->on_reply(x->status, x->headers)) {
        x->reply_refused = true;
        // Ends the transfer with a write error; finish_failed_hop still turns the headers received
        // into a Response.
        return 0;
      }
    }
    return size * n;
  }
  auto colon = line.find(':');
  // Only the first colon splits, so a Location value keeps its own. Repeated headers stay separate
  // entries in arrival order.
  if (colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    x->headers.push_back({std::string(name), std::string(value)});
  }
  return size * n;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  // Claiming the bytes as consumed lets the transfer end normally, which a later hop needs to
  // reuse the connection.
  if (!x->final_reply()) return len;  // the body of a redirect we follow: dropped
  // perform treats this stop as success. A reply without a body never gets here and simply
  // finishes.
  if (x->opt->headers_only) {
    x->stopped_at_body = true;
    return 0;
  }
  // Checked before the bytes are counted or passed on: with a limit of 100 and 90 received, a
  // block of 10 is accepted and one of 20 stops the transfer, leaving the 90 already delivered.
  if (x->body_bytes + len > x->opt->max_body) {
    x->too_large = true;
    return 0;
  }
  x->body_bytes += len;
  if (x->opt->on_body) {
    // The view is valid only during the call; a sink that needs the bytes later must copy them.
    if (!x->opt->on_body(std::string_view(data, len))) {
      x->sink_refused = true;
      return 0;
    }
  } else {
    x->body.append(data, len);
  }
  return len;
}

// libcurl calls this during the transfer, about once a second even when no data moves, so an abort
// may take that long to be noticed. A nonzero answer ends it with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  if (x->opt->should_abort && x->opt->should_abort()) return 1;
  return 0;
}

// Sorts libcurl's codes into the few kinds callers tell apart; a code not listed becomes Other.
TransferError::Kind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return TransferError::Kind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return TransferError::Kind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER: return TransferError::Kind::Tls;
    case CURLE_ABORTED_BY_CALLBACK: return TransferError::Kind::Aborted;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return TransferError::Kind::Url;
    default: return TransferError::Kind::Other;
  }
}

// Owns the handle and its header list together. libcurl does not copy the list, so it has to live
// until the transfer is over.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
};

}  // namespace

void global_init() {
  // Lets several threads call this, any number of times, with one initialisation.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The first match wins, compared without regard to case. The view points into this Response and
// must not outlive it.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals_ascii(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

// A value means failure: the optional holds the reason a bad address was refused and is empty for
// a good one.
std::optional<std::string> check_url(std::string_view url) {
  auto p = parse_url(url);
  if (!p) return p.error().message();
  return std::nullopt;
}

common::Result<Origin> url_origin(std::string_view url) {
  TRY(UrlParts p, parse_url(url));
  return Origin{std::move(p.scheme), std::move(p.host), std::move(p.port)};
}

std::string redact_url(std::string_view url) {
  Curlu u;
  std::string s(url);
  // Rebuilt from chosen parts, so user name, password, query and fragment drop out:
  // user:pw@host:8443/a?k=1 keeps host:8443/a.
  if (curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    std::string out = u.get(CURLUPART_SCHEME) + "://" + u.get(CURLUPART_HOST);
    // Read without the default-port flag, so a port appears only if the address had one.
    std::string port = u.get(CURLUPART_PORT);
    if (!port.empty()) out += ":" + port;
    out += u.get(CURLUPART_PATH);
    return out;
  }
  // Text that does not parse is cut at its first "?" or "#"; with neither, substr keeps it whole.
  std::string_view cut = url.substr(0, url.find_first_of("?#"));
  return std::string(cut);
}

namespace {

// Receive buffer of one transfer. libcurl's default of 16 KiB takes a read and a poll for every
// 16 KiB of a large body; a few hundred KiB per transfer costs little beside that.
constexpr long kReceiveBuffer = 256L << 10;

// The request as it stands at one hop; a redirect may change all of it.
struct Hop {
  UrlParts url;
  std::string method;
  std::optional<std::string> body;
  std::vector<Header> headers;
};

void configure_safety(CURL* h, Share& sh, char* errbuf, TransferOptions::Trust trust) {
  curl_easy_setopt(h, CURLOPT_SHARE, sh.handle);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects come back as ordinary replies, so follow_redirect can check the target and drop
  // headers before anything is sent there.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for time-outs, which a program with several threads needs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // This is a minimum: TLS 1.2 or later.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to name the host being contacted.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (trust == TransferOptions::Trust::BuiltIn) {
    // Clears libcurl's default certificate paths, so that only the blob set below supplies the
    // roots.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    // libcurl copies the blob; the built-in text itself is never written.
    const std::string_view pem = ca_bundle_pem();
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }  // else libcurl's own default: the system's certificate store
  // Bodies arrive as the server encoded them, so max_body counts the encoded bytes.
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Keeps the headers of a proxy's CONNECT reply away from on_header, where their status would
  // pass for the server's.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
}

// Time-outs, speed limits and the proxy. Fails when the whole exchange's time is already spent.
std::expected<void, TransferError> configure_limits(CURL* h, const TransferOptions& options, const Hop& hop,
                                                    Clock::time_point started) {
  if (!options.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  // Applies afresh to each hop, unlike the total below.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  if (options.total_timeout) {
    // With a total of 30 s and 12 s spent on earlier hops, this hop gets 18 s.
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    auto left = *options.total_timeout - spent;
    // A time-out of 0 means no limit to libcurl, so a spent budget has to fail here instead of
    // being passed on.
    if (left.count() <= 0)
      return std::unexpected(TransferError{TransferError::Kind::Timeout,
                                           fmt::format("Operation timed out after {} milliseconds", spent.count())});
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  // Gives up when the speed stays below low_speed_bytes per second for this long, which catches a
  // stalled transfer even without a total time-out.
  if (options.low_speed_time) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time->count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
  }
  if (options.max_recv_speed > 0)
    curl_easy_setopt(h, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(options.max_recv_speed));

  ProxySetting proxy = proxy_for(options.proxy, hop.url.scheme);
  // Set even when empty: an empty string switches off libcurl's own lookup of the proxy variables,
  // which would otherwise override the choice None. The same goes for the bypass list below.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.noproxy.c_str());
  return {};
}

void configure_request(Easy& easy, const Hop& hop) {
  CURL* h = easy.h;
  curl_easy_setopt(h, CURLOPT_URL, hop.url.full.c_str());
  if (hop.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    // Tells libcurl to expect no body; merely renaming the method to HEAD would leave it waiting
    // for one.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hop.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  if (hop.body) {
    // The explicit size allows zero bytes in the body. libcurl keeps only the pointer, so hop.body
    // must not change until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body->data());
  } else if (hop.method == "POST") {
    // Without data set, libcurl would take a POST body from its read callback, which reads
    // standard input by default.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  }
  for (const auto& hd : hop.headers) {
    // libcurl takes "Name:" as an order to remove a header; "Name;" is its form for sending one
    // with an empty value.
    std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    easy.headers = curl_slist_append(easy.headers, line.c_str());
  }
  // Removes the "Expect: 100-continue" that libcurl may add to larger bodies, and with it the wait
  // for an interim reply.
  easy.headers = curl_slist_append(easy.headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
}

// Both data callbacks and the progress callback get the address of x, so it must stay in place for
// the whole transfer.
void configure_callbacks(CURL* h, Exchange& x) {
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  // Despite its name this turns progress reports on; without it on_progress and should_abort would
  // not be called.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
}

// Moves the headers and body out of x, so it has to be the last use of them. The url is that of
// the hop that answered, after any redirects.
Response response_of(Exchange& x, const Hop& hop) {
  Response r;
  r.status = x.status;
  r.headers = std::move(x.headers);
  r.body = std::move(x.body);
  r.url = hop.url.full;
  return r;
}

// A hop whose transfer failed: a reply whose body broke off is still a reply; anything else is
// the transfer's error.
std::expected<Response, TransferError> finish_failed_hop(CURLcode rc, Exchange& x, const Hop& hop,
                                                         const TransferOptions& options, const std::string& message) {
  // Tested before the partial reply, so an abort in the middle of a body is an error and not a
  // shortened Response.
  if (rc == CURLE_ABORTED_BY_CALLBACK)
    return std::unexpected(TransferError{TransferError::Kind::Aborted, "transfer aborted"});
  if (x.final_reply()) {
    Response r = response_of(x, hop);
    // perform answers with a value here, so callers that need the whole body must test this flag.
    r.body_complete = false;
    if (x.too_large)
      r.body_error = fmt::format("response body larger than {} bytes", options.max_body);
    else if (x.sink_refused || x.reply_refused)
      r.body_error = "response body refused by the receiver";
    else
      r.body_error = message;
    return r;
  }
  if (x.too_large)
    return std::unexpected(TransferError{TransferError::Kind::BodyTooLarge,
                                         fmt::format("response body larger than {} bytes", options.max_body)});
  // No usable reply arrived, so libcurl's code decides the kind.
  return std::unexpected(TransferError{kind_of(rc), message});
}

bool is_credential_header(const Header& hd) {
  // Only these three names are dropped on a change of origin; another header that carries a
  // credential has to be added here.
  return iequals_ascii(hd.name, "authorization") || iequals_ascii(hd.name, "cookie") ||
         iequals_ascii(hd.name, "proxy-authorization");
}

// The request of the next hop after a redirect to `location`.
std::expected<void, TransferError> follow_redirect(Hop& hop, uint16_t status, const std::string& location,
                                                   const TransferOptions& options) {
  // Location may be relative, so it is resolved against the current hop's address.
  auto next = parse_url(location, &hop.url.full);
  if (!next)
    return std::unexpected(
        TransferError{TransferError::Kind::Url, fmt::format("redirect refused: {}", next.error().message())});
  if (options.refuse_redirect) {
    // The callback sees the resolved address and answers a reason to refuse it, or nothing to
    // allow it.
    if (auto why = options.refuse_redirect(next->full))
      return std::unexpected(TransferError{TransferError::Kind::Url, fmt::format("redirect refused: {}", *why)});
  }
  RedirectRule rule = redirect_rule({hop.url.scheme, hop.url.host, hop.url.port},
                                    {next->scheme, next->host, next->port}, status, hop.method);
  // Erased from the hop itself, so the credentials do not come back if a later redirect returns to
  // the first host.
  if (rule.drop_credentials) std::erase_if(hop.headers, is_credential_header);
  if (rule.switch_to_get) {
    hop.method = "GET";
    hop.body.reset();
    // These headers describe the body that was just dropped.
    std::erase_if(hop.headers, [](const Header& hd) {
      return iequals_ascii(hd.name, "content-type") || iequals_ascii(hd.name, "content-length");
    });
  }
  // Replaced last, because redirect_rule above needs the old address to compare with.
  hop.url = std::move(*next);
  return {};
}

}  // namespace

RedirectRule redirect_rule(const Origin& from, const Origin& to, uint16_t status, std::string_view method) {
  RedirectRule rule;
  // Credentials go only to the same host, never from https down to http, and never to
  // another port of the same scheme (another service).
  bool other_host = to.host != from.host;
  bool downgrade = from.scheme == "https" && to.scheme == "http";
  // Compared only within one scheme, so http on 80 to https on 443 at the same host keeps the
  // credentials.
  bool other_port = to.scheme == from.scheme && to.port != from.port;
  rule.drop_credentials = other_host || downgrade || other_port;
  // 303 turns every method but HEAD into GET, while 301 and 302 do so only for POST: a PUT
  // answered with 302 stays a PUT. 307 and 308 repeat the method and body.
  rule.switch_to_get = (status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST");
  return rule;
}

std::expected<Response, TransferError> perform(const TransferOptions& options) {
  Share& sh = share();
  const auto started = Clock::now();

  auto parsed = parse_url(options.url);
  if (!parsed) return std::unexpected(TransferError{TransferError::Kind::Url, parsed.error().message()});
  // Method, body and headers are copied, since redirects edit them while options stays as the
  // caller gave it.
  Hop hop{std::move(*parsed), options.method, options.body, options.headers};

  for (int hops = 0;; ++hops) {
    // A new handle for each hop keeps settings such as NOBODY or POST from leaking into the next
    // request.
    Easy easy;
    if (!easy.h) return std::unexpected(TransferError{TransferError::Kind::Other, "cannot create a transfer"});
    char errbuf[CURL_ERROR_SIZE] = {0};
    Exchange x;
    x.opt = &options;
    x.following = options.follow_redirects;

    configure_safety(easy.h, sh, errbuf, options.trust);
    if (auto limits = configure_limits(easy.h, options, hop, started); !limits) return std::unexpected(limits.error());
    configure_request(easy, hop);
    configure_callbacks(easy.h, x);

    CURLcode rc = curl_easy_perform(easy.h);
    long code = 0;
    curl_easy_getinfo(easy.h, CURLINFO_RESPONSE_CODE, &code);
    // libcurl's own reading of the status replaces the one parsed in on_header whenever it has
    // one.
    if (code > 0) x.status = static_cast<uint16_t>(code);

    // A write error caused by headers_only is the requested end, not a failure.
    bool ok = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && x.stopped_at_body);
    if (!ok) {
      // The buffer holds the more specific text; the general one for the code is used when libcurl
      // wrote nothing there.
      std::string message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
      return finish_failed_hop(rc, x, hop, options, message);
    }

    // Points into x.headers, so it must be used before this round of the loop ends.
    const std::string* loc = x.location();
    if (!(options.follow_redirects && is_redirect(x.status) && loc)) return response_of(x, hop);

    // hops counts the redirects already followed: with a maximum of 10, the tenth is followed and
    // the eleventh fails.
    if (hops + 1 > options.max_redirects)
      return std::unexpected(TransferError{TransferError::Kind::TooManyRedirects,
                                           fmt::format("too many redirects (more than {})", options.max_redirects)});
    if (auto next = follow_redirect(hop, x.status, *loc, options); !next) return std::unexpected(next.error());
  }
}

}  // namespace http
