#include "reports/curl_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include "startup/fd.h"
#include "startup/log.h"

namespace corvane {

namespace {

template <class Function>
bool resolve(void* library, const char* name, Function& out, std::string& error) {
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) {
    error = std::string("it has no ") + name;
    return false;
  }
  out = reinterpret_cast<Function>(symbol);
  return true;
}

// Said once, on standard error and in the log: the log file may not be open yet this early in the start-up, and
// then the logger itself writes to standard error.
void report_unusable(const std::string& why) {
  std::string line = "Cannot use libcurl, so the corvane server cannot be reached: " + why;
  if (Logger::instance().configured()) {
    std::string raw = "agent: " + line + "\n";
    write_all(STDERR_FILENO, raw.data(), raw.size());
  }
  LOG_ERROR("%s", line);
}

const CurlLibrary* load_and_set_up() {
  auto loaded = load_curl_library(CURL_SONAME);
  if (auto* failure = std::get_if<Failure>(&loaded)) {
    report_unusable(failure->what);
    return nullptr;
  }
  static const CurlLibrary library = std::get<CurlLibrary>(loaded);
  if (library.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    report_unusable(std::string(CURL_SONAME) + " failed its global set-up");
    return nullptr;
  }
  const curl_version_info_data* info = library.version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0 || info->ssl_version == nullptr) {
    report_unusable(std::string(CURL_SONAME) + " was built without TLS");
    return nullptr;
  }
  return &library;
}

}  // namespace

std::variant<CurlLibrary, Failure> load_curl_library(const char* soname) {
  // RTLD_LOCAL: libcurl's symbols stay out of the way of anything else the process loads.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    return Failure{0, error != nullptr ? error : soname};
  }
  CurlLibrary library{};
  std::string error;
  bool ok = resolve(handle, "curl_global_init", library.global_init, error) &&
            resolve(handle, "curl_version_info", library.version_info, error) &&
            resolve(handle, "curl_easy_init", library.easy_init, error) &&
            resolve(handle, "curl_easy_cleanup", library.easy_cleanup, error) &&
            resolve(handle, "curl_easy_setopt", library.easy_setopt, error) &&
            resolve(handle, "curl_easy_perform", library.easy_perform, error) &&
            resolve(handle, "curl_easy_getinfo", library.easy_getinfo, error) &&
            resolve(handle, "curl_easy_strerror", library.easy_strerror, error) &&
            resolve(handle, "curl_slist_append", library.slist_append, error) &&
            resolve(handle, "curl_slist_free_all", library.slist_free_all, error);
  if (!ok) {
    ::dlclose(handle);
    return Failure{0, std::string(soname) + ": " + error};
  }
  return library;  // the handle stays open for the life of the process
}

const CurlLibrary* curl_library() {
  // A function-local static: concurrent first posts load and set up the library exactly once.
  static const CurlLibrary* const library = load_and_set_up();
  return library;
}

}  // namespace corvane
