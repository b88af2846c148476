// What the built agent loads: an agent that is not the local master maps the C library alone (no libcurl, no TLS
// stack, no C++ runtime), and a local master that cannot load libcurl says so once and goes on as with an
// unreachable corvane server. The agent lingers 300 s after its work; these tests kill it once they have checked.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "reports/curl_library.h"
#include "support/corvane_server.h"
#include "support/fake_root.h"
#include "support/process.h"
#include "support/uds_listener.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::CorvaneTestServer;
using testing::eventually;
using testing::FakeRoot;
using testing::UdsListener;

// The file names of the shared objects mapped into a process.
std::set<std::string> mapped_libraries(pid_t pid) {
  std::istringstream maps(testing::read_file("/proc/" + std::to_string(pid) + "/maps"));
  std::set<std::string> names;
  std::string line;
  while (std::getline(maps, line)) {
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string name = std::filesystem::path(line.substr(slash)).filename();
    if (name.find(".so") != std::string::npos) names.insert(name);
  }
  return names;
}

// The C library's own objects, which every dynamically linked program maps; a sanitized build adds its run-times
// and the shared C++ runtime they need.
bool allowed_in_non_master(const std::string& name) {
  // ld.so.cache: the dynamic loader's cache, which it maps while it loads a program's libraries.
  std::vector<std::string> prefixes = {"ld-linux", "ld-", "ld.so.cache", "libc.so", "libc-", "libm.so", "libm-",
                                       "libpthread", "libdl", "librt"};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  for (const char* runtime : {"libasan", "libubsan", "libtsan", "libstdc++", "libgcc_s"}) prefixes.push_back(runtime);
#endif
  for (const auto& prefix : prefixes) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST(AgentLibraries, NonMasterMapsTheCLibraryAloneThroughItsWork) {
  FakeRoot root;
  root.write_debug_server("exec sleep 600");
  Child agent = Child::spawn(root.agent(), {"-a", "127.0.0.1", "-p", "443", "-n", "job-1", "./app"},
                             {"OMPI_COMM_WORLD_RANK=5", "OMPI_COMM_WORLD_LOCAL_RANK=1", "PATH=/usr/bin:/bin"});
  // It waits for its local master's relay socket first; once that is there, it launches the debug server and
  // hands its status over: by then it has been through every path a non-master takes.
  // Until the agent's own file is mapped, the child may still be the forked copy of this test, with its TLS stack.
  // Under user-mode emulation /proc shows the emulator's signal mask, so there the mapping alone says it has begun.
  const std::string agent_file = std::filesystem::path(root.agent()).filename();
  const bool emulated = std::getenv("AGENT_EMULATED") != nullptr;
  ASSERT_TRUE(eventually([&] {
    const std::string maps = testing::read_file("/proc/" + std::to_string(agent.pid()) + "/maps");
    return maps.find("/" + agent_file + "\n") != std::string::npos &&
           (emulated || testing::handlers_installed(agent.pid()));
  })) << agent.err();
  std::set<std::string> waiting = mapped_libraries(agent.pid());
  std::filesystem::create_directories(root / "rank4");
  UdsListener relay(root / "rank4/server.sock");
  ASSERT_TRUE(relay.accept()) << agent.err();
  EXPECT_NE(relay.read_until_suffix("}]}").find(R"("status": 1)"), std::string::npos);
  ASSERT_TRUE(agent.running()) << agent.err();
  std::set<std::string> libraries = mapped_libraries(agent.pid());
  agent.kill();
  libraries.insert(waiting.begin(), waiting.end());
  for (const auto& name : libraries) EXPECT_TRUE(allowed_in_non_master(name)) << name << " is mapped";
  EXPECT_TRUE(std::any_of(libraries.begin(), libraries.end(), [](const auto& n) { return n.rfind("libc", 0) == 0; }))
      << "the maps were not read: no C library among them";
}

// The file that the dynamic loader takes for libcurl's soname here.
std::string loaded_curl_path() {
  void* handle = ::dlopen(CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return "";
  link_map* map = nullptr;
  std::string path;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) path = std::filesystem::canonical(map->l_name);
  ::dlclose(handle);
  return path;
}

TEST(AgentLibraries, LocalMasterWithoutLibcurlSaysSoOnceAndGoesOnAsWithAnUnreachableServer) {
  // The library is made unloadable for the agent alone: an empty file mounted over it in a mount namespace of
  // the agent's own, which needs the right to make one (root here).
  const std::string curl = loaded_curl_path();
  ASSERT_FALSE(curl.empty()) << "libcurl is a test dependency";
  Child probe = Child::spawn("/usr/bin/unshare", {"-m", "true"});
  if (!probe.wait_for_exit(60s) || probe.exit_code() != 0) {
    GTEST_SKIP() << "cannot make a mount namespace here (not root?): " << probe.err();
  }

  FakeRoot root;
  CorvaneTestServer server(root / "solvarin");
  root.write_debug_server("exec sleep 600");
  const std::vector<std::string> env = {"OMPI_COMM_WORLD_RANK=0", "OMPI_COMM_WORLD_LOCAL_RANK=0", "PATH=/usr/bin:/bin"};
  const std::string without_curl = "mount --bind /dev/null \"$0\" && exec \"$@\"";
  const std::string unused_port = "1";  // nothing listens there: the unreachable server

  struct Case {
    const char* name;
    bool hide_curl;
    std::string port;
  };
  const Case cases[] = {
      {"libcurl cannot be loaded, server up", true, std::to_string(server.port())},
      {"libcurl loaded, server unreachable", false, unused_port},
  };
  std::vector<std::string> outcomes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-a", "127.0.0.1", "-p", c.port, "-n", "job-1", "./app"};
    Child agent = c.hide_curl ? [&] {
      std::vector<std::string> wrapped = {"-m", "sh", "-c", without_curl, curl, root.agent()};
      wrapped.insert(wrapped.end(), args.begin(), args.end());
      return Child::spawn("/usr/bin/unshare", wrapped, env);
    }()
                              : Child::spawn(root.agent(), args, env);
    const std::string failed = "Failed to access the corvane server.";
    ASSERT_TRUE(agent.wait_for_output([&](const auto&, const auto& err) { return err.find(failed) != err.npos; }, 60s))
        << agent.err();
    ASSERT_TRUE(agent.running()) << "it lingers as after any failed start: " << agent.err();
    agent.kill();
    std::string err = agent.err();
    const std::string said = "Cannot use libcurl, so the corvane server cannot be reached: ";
    auto first = err.find(said);
    if (c.hide_curl) {
      ASSERT_NE(first, std::string::npos) << err;
      EXPECT_EQ(err.find(said, first + 1), std::string::npos) << "said more than once: " << err;
      std::string line = err.substr(first, err.find('\n', first) - first);
      EXPECT_NE(line.find(CURL_SONAME), std::string::npos) << line;
      err.erase(first, line.size() + 1);
    } else {
      EXPECT_EQ(first, std::string::npos) << err;
    }
    outcomes.push_back(err);
    EXPECT_FALSE(std::filesystem::exists(root / "rank0")) << "no work directory, as without the server";
  }
  EXPECT_EQ(outcomes[0], outcomes[1]) << "the rest of what it says is that of an unreachable server";
  EXPECT_TRUE(server.requests().empty());
}

TEST(CurlLibrary, LoadsLibcurlByItsSonameAndNamesWhatIsMissingOtherwise) {
  const struct {
    const char* soname;
    const char* error_names;  // nullptr: loads
  } cases[] = {
      {CURL_SONAME, nullptr},
      {"libcorvane-absent-curl.so.4", "libcorvane-absent-curl.so.4"},
      // A library that loads but is not libcurl: the first entry point it lacks is named.
      {"libc.so.6", "curl_global_init"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    auto loaded = load_curl_library(c.soname);
    if (c.error_names == nullptr) {
      ASSERT_TRUE(std::holds_alternative<CurlLibrary>(loaded)) << std::get<Failure>(loaded).what;
      const CurlLibrary& curl = std::get<CurlLibrary>(loaded);
      ASSERT_NE(curl.version_info, nullptr);
      EXPECT_NE(curl.version_info(CURLVERSION_NOW), nullptr);
    } else {
      ASSERT_TRUE(std::holds_alternative<Failure>(loaded));
      const std::string& why = std::get<Failure>(loaded).what;
      EXPECT_NE(why.find(c.error_names), std::string::npos) << why;
    }
  }
}

}  // namespace
}  // namespace corvane
