// Every call on the library's list, under both ABI families, without mpirun: a driver makes each call once through
// the library against a stand-in MPI library. Each call is traced under its own name; with the stand-in blocking,
// each call that can block is named by a deadlock record of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <map>
#include <ostream>
#include <set>
#include <string>

#include "environment.h"
#include "relay_reader.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "zvmpi/calls.h"
#include "zvmpi/fortran_entries.h"

namespace corvane::zvmpi {
namespace {

using corvane::testing::Child;
using corvane::testing::RelayReader;
using corvane::testing::sort_like_relay;
using corvane::testing::strict_pairs;
using namespace std::chrono_literals;

struct Family {
  const char* name;
  const char* driver;
};

// Test names show the family, not the bytes of the parameter.
void PrintTo(const Family& family, std::ostream* out) { *out << family.name; }

// The last: an MPI library that exports no PMPI_ names, whose MPI_ names the library calls instead.
const Family FAMILIES[] = {{"OpenMpi", ZVMPI_STANDIN_DRIVER_OPEN_MPI},
                           {"Mpich", ZVMPI_STANDIN_DRIVER_MPICH},
                           {"WithoutProfilingNames", ZVMPI_STANDIN_DRIVER_UNPREFIXED}};

// Tests only tell whether they completed something, and freeing a request is not a call one waits in.
bool never_blocks(const CallEntry& entry) {
  return entry.kind == CallKind::START || entry.name.starts_with("MPI_Test") || entry.name == "MPI_Request_free";
}

// The value of key in each record that has it.
std::multiset<std::string> values_of(const std::vector<std::string>& records, const std::string& key) {
  std::multiset<std::string> values;
  for (const auto& record : records) {
    auto pairs = strict_pairs(record);
    EXPECT_TRUE(pairs.has_value()) << record;
    if (pairs && pairs->count(key)) values.insert(pairs->at(key));
  }
  return values;
}

// The calls that some trace names so far; records not yet whole are passed over.
std::set<std::string> traced_names(const RelayReader::State& state) {
  std::set<std::string> names;
  for (const auto& record : sort_like_relay(state.messages).traces) {
    auto pairs = strict_pairs(record);
    if (pairs && pairs->count("operation")) names.insert(pairs->at("operation"));
  }
  return names;
}

class StandinTest : public ::testing::TestWithParam<Family> {
 protected:
  Child run_driver(const std::vector<std::string>& extra) {
    std::vector<std::string> env{"ROOT_DIR=" + dir.path()};
    env.insert(env.end(), extra.begin(), extra.end());
    return Child::spawn(GetParam().driver, {}, corvane::testing::environment_with(env));
  }

  // Every call once, in turn. The library sends only the newest hundred traces of each of its rounds, so the driver
  // stops after each fifty calls until the traces of those of them that give one have arrived.
  void run_every_call(std::vector<std::string> extra) {
    constexpr std::size_t batch = 50;
    const std::string gate = dir / "gate";
    extra.push_back("STANDIN_GATE=" + gate);
    extra.push_back("STANDIN_BATCH=" + std::to_string(batch));
    Child driver = run_driver(extra);
    for (std::size_t first = 0; first + batch < std::size(CALLS); first += batch) {
      std::set<std::string> expected;
      for (std::size_t i = first; i < first + batch; ++i) {
        // A completion gives records only for requests that a traced call started.
        if (CALLS[i].kind != CallKind::COMPLETION) expected.insert(std::string(CALLS[i].name));
      }
      ASSERT_TRUE(relay.wait_until(
          [&](const auto& s) {
            auto names = traced_names(s);
            return std::includes(names.begin(), names.end(), expected.begin(), expected.end());
          },
          120s))
          << "the traces of calls " << first << " to " << first + batch - 1 << " did not arrive: " << driver.err();
      corvane::testing::write_file(gate + "." + std::to_string(first / batch + 1), "");
    }
    ASSERT_TRUE(driver.wait_for_exit(120s));
    ASSERT_EQ(driver.exit_code(), 0) << driver.err();
    ASSERT_TRUE(relay.wait_until([](const auto& s) { return s.accepted == 1 && s.open == 0; }, 30s));
  }

  corvane::testing::TempDir dir;
  RelayReader relay{dir / "server.sock"};
};

TEST_P(StandinTest, EveryCallIsTracedUnderItsName) {
  ASSERT_NO_FATAL_FAILURE(run_every_call({"DEADLOCK_INTERVAL=30"}));
  auto traced = values_of(sort_like_relay(relay.state().messages).traces, "operation");
  for (const auto& entry : CALLS) {
    // A completion gives records only for requests that a traced call started.
    if (entry.kind == CallKind::COMPLETION) continue;
    EXPECT_EQ(traced.count(std::string(entry.name)), 1u) << entry.name;
  }
}

// The driver makes each window's and file's calls between its constructor and its free: every one of them names the
// communicator the object was made over, the free and the close included.
TEST_P(StandinTest, WindowAndFileCallsNameTheCommunicatorOfTheirObject) {
  ASSERT_NO_FATAL_FAILURE(run_every_call({}));
  std::map<std::string, std::string> comm_of;
  for (const auto& record : sort_like_relay(relay.state().messages).traces) {
    auto pairs = strict_pairs(record);
    ASSERT_TRUE(pairs.has_value()) << record;
    comm_of[pairs->at("operation")] = pairs->count("comm") ? pairs->at("comm") : "none";
  }
  for (const auto& entry : CALLS) {
    if (entry.kind != CallKind::WINDOW_SYNC && entry.kind != CallKind::FILE) continue;
    EXPECT_EQ(comm_of[std::string(entry.name)], "0") << entry.name;
  }
}

// The C name of a Fortran entry point: MPI_WIN_FENCE is MPI_Win_fence.
std::string c_name(std::string upper) {
  for (std::size_t i = 5; i < upper.size(); ++i) upper[i] = static_cast<char>(std::tolower(upper[i]));
  return upper;
}

// Open MPI's Fortran layer reaches its C layer without passing through the exported MPI_ functions: each Fortran
// form is traced under the C call's name. MPICH's calls the C functions, which trace the call: its Fortran forms
// pass straight through, so that no call is recorded twice.
TEST_P(StandinTest, FortranEntryPointsAreTracedOnceInEveryNameForm) {
  if (std::string(GetParam().name) == "WithoutProfilingNames") GTEST_SKIP() << "the C names only";
  const bool traced_here = std::string(GetParam().name) == "OpenMpi";
  Child driver = run_driver({"STANDIN_FORTRAN=1", "DEADLOCK_INTERVAL=30"});
  ASSERT_TRUE(driver.wait_for_exit(60s));
  ASSERT_EQ(driver.exit_code(), 0) << driver.err();
  // The Fortran MPI_INIT started the session in both families.
  ASSERT_TRUE(relay.wait_until([](const auto& s) { return s.accepted == 1 && s.open == 0; }, 30s));
  auto traces = sort_like_relay(relay.state().messages).traces;
  auto traced = values_of(traces, "operation");
#define STANDIN_EXPECT_FORTRAN(lower, upper, parameters, arguments)           \
  if (std::string(#upper) != "MPI_FINALIZE") {                                \
    EXPECT_EQ(traced.count(c_name(#upper)), traced_here ? 4u : 0u) << #lower; \
  }
  ZVMPI_FORTRAN_ENTRIES(STANDIN_EXPECT_FORTRAN)
#undef STANDIN_EXPECT_FORTRAN
  // The first of its forms ends tracing.
  EXPECT_EQ(traced.count("MPI_Finalize"), traced_here ? 1u : 0u);
  // Every start here gets the same request in the same variable: the first wait names the last start's request.
  auto requests = values_of(traces, "request");
  EXPECT_EQ(requests.size(), traced_here ? 1u : 0u);
  EXPECT_EQ(requests.count("MPI_Irecv"), traced_here ? 1u : 0u);
}

TEST_P(StandinTest, EveryCallThatCanBlockIsNamedWhenItDoes) {
  std::set<std::string> expected;
  for (const auto& entry : CALLS) {
    if (!never_blocks(entry)) expected.insert(std::string(entry.name));
  }
  Child driver = run_driver({"DEADLOCK_INTERVAL=1", "STANDIN_MPI_BLOCK=1"});
  bool all = relay.wait_until(
      [&](const auto& s) { return sort_like_relay(s.messages).deadlocks.size() >= expected.size(); }, 120s);
  ::kill(driver.pid(), SIGKILL);
  driver.kill();
  ASSERT_TRUE(all) << driver.err();
  auto named = values_of(sort_like_relay(relay.state().messages).deadlocks, "call");
  EXPECT_EQ(std::set<std::string>(named.begin(), named.end()), expected);
  EXPECT_EQ(named.size(), expected.size());
}

INSTANTIATE_TEST_SUITE_P(Families, StandinTest, ::testing::ValuesIn(FAMILIES),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace corvane::zvmpi
