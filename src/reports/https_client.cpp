// The HTTPS poster over libcurl, loaded at run time (reports/curl_library.h). Each post borrows an easy handle
// from a small free-list and gives it back, so a posting thread usually finds a handle whose kept-alive TLS
// connection it can reuse instead of a new handshake. The settings that SetInfo makes are immutable; a new SetInfo
// replaces them and retires the handles made for the old ones.
#include "reports/https_client.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "reports/curl_library.h"
#include "reports/server_address.h"
#include "startup/fd.h"
#include "startup/path.h"

namespace corvane {

namespace {

// One handle per posting thread that may run at once (main thread, report loop, status loop).
constexpr std::size_t MAX_IDLE_HANDLES = 3;

// Options of libcurls newer than the oldest supported one (7.74), by their fixed numbers, so that a binary built
// against the old headers still uses them where the library at run time has them.
constexpr auto OPTION_PROTOCOLS_STR = static_cast<CURLoption>(CURLOPTTYPE_STRINGPOINT + 318);  // 7.85
constexpr auto OPTION_CAINFO_BLOB = static_cast<CURLoption>(CURLOPTTYPE_BLOB + 309);          // 7.77
// CURLOPT_PROTOCOLS, deprecated since 7.85 in favour of the option above: by number, without the warning.
constexpr auto OPTION_PROTOCOLS = static_cast<CURLoption>(CURLOPTTYPE_LONG + 181);

// Deleters for a library that exists by the time there is a handle or a list to delete.
struct EasyDeleter {
  void operator()(CURL* handle) const { curl_library()->easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_library()->slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

enum class ReadResult { Read, Missing, Failed };

ReadResult read_whole_file(const std::string& path, std::string& out) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
  out.clear();
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadResult::Failed;
    if (n == 0) return ReadResult::Read;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::size_t discard_answer(char* /*data*/, std::size_t size, std::size_t count, void* /*user*/) { return size * count; }

// A path that could not change the URL's authority: it starts with a solidus and holds visible ASCII only.
bool is_url_path(std::string_view url) {
  if (url.empty() || url.front() != '/') return false;
  for (char c : url) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

curl_blob blob_of(const std::string& text) {
  // CURL_BLOB_COPY: libcurl keeps its own copy, so the blob need not outlive the option.
  return curl_blob{const_cast<char*>(text.data()), text.size(), CURL_BLOB_COPY};
}

struct Settings {
  std::string base_url;  // "https://<host>:<port>"
  std::optional<std::string> ca_pem;
  std::string ca_path;  // where ca_pem was read from, for a libcurl that takes the CA from a file only
  std::optional<std::string> client_cert;
  std::optional<std::string> client_key;
  HeaderList headers;
};

}  // namespace

struct HTTPSClient::State {
  Timeouts timeouts;
  std::mutex lock;  // guards the two fields below; held for a take or a return, never across a post
  std::shared_ptr<const Settings> settings;
  std::vector<EasyHandle> idle;
};

namespace {

// The options that stay the same for every post of a handle. Any of them failing (an option this libcurl lacks)
// gives false, so a post never goes out with weaker checks than intended.
bool configure_handle(const CurlLibrary& curl, CURL* handle, const Settings& settings,
                      const HTTPSClient::Timeouts& timeouts) {
  bool ok = true;
  auto set = [&ok](CURLcode result) { ok = ok && result == CURLE_OK; };
  set(curl.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
  CURLcode protocols = curl.easy_setopt(handle, OPTION_PROTOCOLS_STR, "https");
  if (protocols == CURLE_UNKNOWN_OPTION) {
    protocols = curl.easy_setopt(handle, OPTION_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
  }
  set(protocols);
  set(curl.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L));
  // The server is the one the command line names; proxy variables in the environment are not configuration.
  set(curl.easy_setopt(handle, CURLOPT_PROXY, ""));
  set(curl.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count())));
  set(curl.easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.whole.count())));
  set(curl.easy_setopt(handle, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2));
  set(curl.easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl.easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
  if (settings.ca_pem) {
    curl_blob ca = blob_of(*settings.ca_pem);
    CURLcode trust = curl.easy_setopt(handle, OPTION_CAINFO_BLOB, &ca);
    if (trust == CURLE_UNKNOWN_OPTION) trust = curl.easy_setopt(handle, CURLOPT_CAINFO, settings.ca_path.c_str());
    set(trust);
    // Only the given CA is trusted then; the system's certificate directory would add every public CA.
    set(curl.easy_setopt(handle, CURLOPT_CAPATH, nullptr));
  }
  if (settings.client_cert && settings.client_key) {
    curl_blob cert = blob_of(*settings.client_cert);
    curl_blob key = blob_of(*settings.client_key);
    set(curl.easy_setopt(handle, CURLOPT_SSLCERT_BLOB, &cert));
    set(curl.easy_setopt(handle, CURLOPT_SSLCERTTYPE, "PEM"));
    set(curl.easy_setopt(handle, CURLOPT_SSLKEY_BLOB, &key));
    set(curl.easy_setopt(handle, CURLOPT_SSLKEYTYPE, "PEM"));
  }
  set(curl.easy_setopt(handle, CURLOPT_POST, 1L));
  set(curl.easy_setopt(handle, CURLOPT_HTTPHEADER, settings.headers.get()));
  set(curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard_answer));
  return ok;
}

// Per posting thread: the three posting threads may fail at once for different reasons.
thread_local std::string last_failure;

bool post_once(const CurlLibrary& curl, CURL* handle, const Settings& settings, std::string_view url, std::string_view data) {
  std::string full_url = settings.base_url;
  full_url.append(url);
  char error[CURL_ERROR_SIZE] = "";
  bool ok = curl.easy_setopt(handle, CURLOPT_URL, full_url.c_str()) == CURLE_OK &&
            curl.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size())) == CURLE_OK &&
            curl.easy_setopt(handle, CURLOPT_POSTFIELDS, data.empty() ? "" : data.data()) == CURLE_OK &&
            curl.easy_setopt(handle, CURLOPT_ERRORBUFFER, error) == CURLE_OK;
  if (!ok) {
    last_failure = "the post could not be set up";
    return false;
  }
  CURLcode result = curl.easy_perform(handle);
  curl.easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);  // the buffer ends with this call; the handle lives on
  if (result != CURLE_OK) {
    last_failure = error[0] != '\0' ? error : curl.easy_strerror(result);
    return false;
  }
  long status = 0;
  if (curl.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
  if (status >= 200 && status <= 299) return true;
  last_failure = "HTTP status " + std::to_string(status);
  return false;
}

std::shared_ptr<const Settings> make_settings(const std::string& ip, int port, const std::string& workDir) {
  const CurlLibrary* curl = curl_library();
  if (curl == nullptr) return nullptr;
  auto host = url_host(ip);
  if (!host || port < 1 || port > 65535) return nullptr;

  auto settings = std::make_shared<Settings>();
  settings->base_url = "https://" + *host + ":" + std::to_string(port);

  std::string ca;
  settings->ca_path = join_path(workDir, "ca.pem");
  switch (read_whole_file(settings->ca_path, ca)) {
    case ReadResult::Read:
      settings->ca_pem = std::move(ca);
      break;
    case ReadResult::Missing:
      break;
    case ReadResult::Failed:
      return nullptr;
  }
  std::string cert;
  std::string key;
  auto cert_read = read_whole_file(join_path(workDir, "client.pem"), cert);
  auto key_read = read_whole_file(join_path(workDir, "client.key"), key);
  if (cert_read != ReadResult::Missing && key_read != ReadResult::Missing) {
    // Both are there, so the server may insist on them: a pair we cannot read is a failure, not a quiet omission.
    if (cert_read == ReadResult::Failed || key_read == ReadResult::Failed) return nullptr;
    settings->client_cert = std::move(cert);
    settings->client_key = std::move(key);
  }

  HeaderList headers(curl->slist_append(nullptr, "Content-Type: application/json"));
  if (!headers) return nullptr;
  // No "Expect: 100-continue" round trip before larger bodies.
  if (!curl->slist_append(headers.get(), "Expect:")) return nullptr;
  settings->headers = std::move(headers);
  return settings;
}

}  // namespace

HTTPSClient::HTTPSClient() : HTTPSClient(Timeouts()) {}

HTTPSClient::HTTPSClient(Timeouts timeouts) : state_(std::make_unique<State>()) { state_->timeouts = timeouts; }

HTTPSClient::~HTTPSClient() = default;

bool HTTPSClient::SetInfo(const std::string& ip, int port, const std::string& workDir) {
  // A failed set-up leaves nothing behind: posts fail until a good one, never go to an earlier server.
  std::shared_ptr<const Settings> settings = make_settings(ip, port, workDir);
  std::vector<EasyHandle> retired;
  {
    std::lock_guard guard(state_->lock);
    state_->settings = settings;
    retired.swap(state_->idle);
  }
  return settings != nullptr;  // the retired handles close their connections here, outside the lock
}

bool HTTPSClient::PostToCorvane(std::string_view url, std::string_view data) {
  if (!is_url_path(url)) {
    last_failure = "not a URL path";
    return false;
  }
  std::shared_ptr<const Settings> settings;
  EasyHandle handle;
  {
    std::lock_guard guard(state_->lock);
    settings = state_->settings;
    if (!state_->idle.empty()) {
      handle = std::move(state_->idle.back());
      state_->idle.pop_back();
    }
  }
  if (!settings) {
    last_failure = "no usable server settings";
    return false;
  }
  // Settings exist only once the library is loaded and set up.
  const CurlLibrary& curl = *curl_library();
  if (!handle) {
    handle.reset(curl.easy_init());
    if (!handle || !configure_handle(curl, handle.get(), *settings, state_->timeouts)) {
      last_failure = "the TLS layer could not be set up";
      return false;
    }
  }
  bool ok = post_once(curl, handle.get(), *settings, url, data);
  {
    std::lock_guard guard(state_->lock);
    if (settings == state_->settings && state_->idle.size() < MAX_IDLE_HANDLES)
      state_->idle.push_back(std::move(handle));
  }
  return ok;  // a handle not taken back closes its connection here, outside the lock
}

std::string HTTPSClient::last_error() const { return last_failure; }

}  // namespace corvane
