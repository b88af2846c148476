// libcurl, loaded at run time by its soname, and only by the agent that posts (the local master): every other agent
// maps neither libcurl nor its TLS stack and their dozens of dependencies, and the binary starts on a node where
// libcurl is missing. The header gives libcurl's types and option numbers; nothing here links against it.
#pragma once

#include <curl/curl.h>

#include <string>
#include <variant>

#include "startup/failure.h"

namespace corvane {

// The entry points the poster uses, resolved from the loaded library.
struct CurlLibrary {
  CURLcode (*global_init)(long flags);
  curl_version_info_data* (*version_info)(CURLversion age);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* handle);
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
};

// The soname of the libcurl ABI that every distribution since 2006 ships.
inline constexpr const char* CURL_SONAME = "libcurl.so.4";

// The loaded and globally set-up library, or why it could not be had. Loaded once per process and never unloaded:
// libcurl keeps global state and threads may post until the process ends.
const CurlLibrary* curl_library();

// One attempt to load `soname` and resolve the entry points, without the global set-up: the library, or the text
// that says why not. curl_library() uses it; tests give it a name that no system has.
std::variant<CurlLibrary, Failure> load_curl_library(const char* soname);

}  // namespace corvane
