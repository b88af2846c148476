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
#include <utility>
#include <vector>

#include "environment.h"
#include "relay_reader.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "zvmpi/calls.h"
#include "zvmpi/entry_points.h"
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

// Freeing a request is not a call one waits in; the stand-in answers the library's own queries at once.
bool never_blocks(const CallEntry& entry) {
  bool query = false;
#define STANDIN_QUERY(kind, call, parameters, arguments) query = query || entry.name == #call;
  ZVMPI_QUERY_ENTRIES(STANDIN_QUERY)
#undef STANDIN_QUERY
  return query || entry.name == "MPI_Request_free";
}

// Whether a call the driver makes once gives a trace: a wait one, for the request it completed or of its own; a
// test or a probe that polls only when it completes or finds something, which never happens against the stand-in;
// the calls without a message never.
bool traced_once(const CallEntry& entry) {
  bool polls = entry.name.starts_with("MPI_Test") || entry.name == "MPI_Iprobe" || entry.name == "MPI_Improbe";
  return entry.kind != CallKind::OTHER && !polls && entry.name != "MPI_Request_free";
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

// The C name of a Fortran entry point: MPI_WIN_FENCE is MPI_Win_fence.
std::string c_name(std::string upper) {
  for (std::size_t i = 5; i < upper.size(); ++i) upper[i] = static_cast<char>(std::tolower(upper[i]));
  return upper;
}

// The C names of the Fortran entry points, in the driver's order.
std::vector<std::string> fortran_c_names() {
  std::vector<std::string> names;
#define STANDIN_FORTRAN_NAME(lower, upper, parameters, arguments) names.push_back(c_name(#upper));
  ZVMPI_FORTRAN_ENTRIES(STANDIN_FORTRAN_NAME)
#undef STANDIN_FORTRAN_NAME
  return names;
}

// One run of the driver, with the relay socket it writes to.
struct DriverRun {
  corvane::testing::TempDir dir;
  RelayReader relay{dir / "server.sock"};
};

class StandinTest : public ::testing::TestWithParam<Family> {
 protected:
  Child run_driver(const std::vector<std::string>& extra, const DriverRun& on) {
    std::vector<std::string> env{"ROOT_DIR=" + on.dir.path()};
    env.insert(env.end(), extra.begin(), extra.end());
    return Child::spawn(GetParam().driver, {}, corvane::testing::environment_with(env));
  }

  // The driver's calls once each, in turn; traced[i] names the trace the i-th call gives, empty for a call that may
  // give none. The library sends only the newest hundred traces of each of its rounds, so the driver stops after
  // each fifty calls until the traces of those of them that give one have arrived.
  void run_in_turn(std::vector<std::string> extra, const std::vector<std::string>& traced, DriverRun& on) {
    constexpr std::size_t batch = 50;
    const std::string gate = on.dir / "gate";
    extra.push_back("STANDIN_GATE=" + gate);
    extra.push_back("STANDIN_BATCH=" + std::to_string(batch));
    Child driver = run_driver(extra, on);
    for (std::size_t first = 0; first + batch < traced.size(); first += batch) {
      std::set<std::string> expected;
      for (std::size_t i = first; i < first + batch; ++i) {
        if (!traced[i].empty()) expected.insert(traced[i]);
      }
      ASSERT_TRUE(on.relay.wait_until(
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
    ASSERT_TRUE(on.relay.wait_until([](const auto& s) { return s.accepted == 1 && s.open == 0; }, 30s));
  }

  // Every C call once.
  void run_every_call(std::vector<std::string> extra, DriverRun& on) {
    std::vector<std::string> traced;
    for (const auto& entry : CALLS) traced.push_back(traced_once(entry) ? std::string(entry.name) : "");
    run_in_turn(std::move(extra), traced, on);
  }
  void run_every_call(std::vector<std::string> extra) { run_every_call(std::move(extra), run); }

  // Every Fortran entry point once in each of its six name forms, after a Fortran MPI_INIT. Each form traced in
  // the family gives a trace under its C name, but for the finalizes after the first, which has ended tracing.
  void run_every_fortran_call(DriverRun& on, std::vector<std::string> extra = {}) {
    std::vector<std::string> traced;
    for (const auto& name : fortran_c_names()) {
      for (int form = 0; form < FORTRAN_FORMS; ++form) {
        traced.push_back(traces_fortran_form(form) && name != "MPI_Finalize" ? name : "");
      }
    }
    extra.insert(extra.end(), {"STANDIN_FORTRAN=1", "DEADLOCK_INTERVAL=30"});
    run_in_turn(std::move(extra), traced, on);
  }

  // With every call of the stand-in blocking, the driver makes each call on a thread of its own: the deadlock
  // records name exactly the expected calls.
  void expect_named_when_blocked(std::vector<std::string> extra, const std::multiset<std::string>& expected) {
    extra.insert(extra.end(), {"DEADLOCK_INTERVAL=1", "STANDIN_MPI_BLOCK=1"});
    Child driver = run_driver(extra, run);
    bool all = relay.wait_until(
        [&](const auto& s) { return sort_like_relay(s.messages).deadlocks.size() >= expected.size(); }, 120s);
    ::kill(driver.pid(), SIGKILL);
    driver.kill();
    ASSERT_TRUE(all) << driver.err();
    EXPECT_EQ(values_of(sort_like_relay(relay.state().messages).deadlocks, "call"), expected);
  }

  bool traces_fortran() const { return std::string(GetParam().name) == "OpenMpi"; }
  // The driver's name forms: mpif.h's four (mpi_send_, mpi_send__, mpi_send, MPI_SEND), then f08's mpi_send_f08_
  // and mpi_send_f08ts_. Open MPI's never reach the exported C functions, and each is traced here; MPICH's reach
  // them but for its f08 forms without a choice buffer, which call its PMPI_ functions.
  static constexpr int FORTRAN_FORMS = 6;
  static constexpr int F08_FORM = 4;
  bool traces_fortran_form(int form) const {
    return traces_fortran() || (std::string(GetParam().name) == "Mpich" && form == F08_FORM);
  }
  unsigned traced_fortran_forms() const {
    unsigned forms = 0;
    for (int form = 0; form < FORTRAN_FORMS; ++form) forms += traces_fortran_form(form) ? 1 : 0;
    return forms;
  }

  DriverRun run;
  RelayReader& relay = run.relay;
};

// The families with Fortran forms: the one without profiling names has the C names only.
class StandinFortranTest : public StandinTest {};
// The family whose Fortran calls are traced as calls of their own (MPICH's call the C ones, which trace them).
class StandinTracedFortranTest : public StandinTest {};

TEST_P(StandinTest, EveryCallIsTracedUnderItsName) {
  ASSERT_NO_FATAL_FAILURE(run_every_call({"DEADLOCK_INTERVAL=30"}));
  auto traced = values_of(sort_like_relay(relay.state().messages).traces, "operation");
  for (const auto& entry : CALLS) {
    EXPECT_EQ(traced.count(std::string(entry.name)), traced_once(entry) ? 1u : 0u) << entry.name;
  }
}

// One rule for every call that fails, the waits and tests among them: one record of its own with the MPI library's
// error, whatever it would have recorded had it succeeded; a call without a message none.
TEST_P(StandinTest, EveryFailedCallGivesOneRecordWithItsError) {
  auto records_failure = [](const CallEntry& entry) {
    return entry.kind != CallKind::OTHER && entry.name != "MPI_Request_free";
  };
  std::vector<std::string> traced;
  for (const auto& entry : CALLS) traced.push_back(records_failure(entry) ? std::string(entry.name) : "");
  ASSERT_NO_FATAL_FAILURE(run_in_turn({"DEADLOCK_INTERVAL=30", "STANDIN_MPI_FAIL=1"}, traced, run));
  std::map<std::string, std::multiset<std::string>> errors;
  for (const auto& record : sort_like_relay(relay.state().messages).traces) {
    auto pairs = strict_pairs(record);
    ASSERT_TRUE(pairs.has_value()) << record;
    errors[pairs->at("operation")].insert(pairs->count("error") ? pairs->at("error") : "none");
  }
  for (const auto& entry : CALLS) {
    std::string name(entry.name);
    EXPECT_EQ(errors[name], records_failure(entry) ? std::multiset<std::string>{"4"} : std::multiset<std::string>{})
        << name;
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
    if (entry.kind != CallKind::WINDOW_SYNC && entry.kind != CallKind::FILE && entry.kind != CallKind::ONE_SIDED) {
      continue;
    }
    EXPECT_EQ(comm_of[std::string(entry.name)], "0") << entry.name;
  }
}

// A collective's start reads as its blocking form (the driver gives both the same arguments): the same
// communicator, root and bytes, which the wait that completes the request then carries.
TEST_P(StandinTest, CollectiveStartsReadAsTheirBlockingForms) {
  ASSERT_NO_FATAL_FAILURE(run_every_call({}));
  std::map<std::string, std::map<std::string, std::string>> described;  // call -> its record but for name and times
  for (const auto& record : sort_like_relay(relay.state().messages).traces) {
    auto pairs = strict_pairs(record);
    ASSERT_TRUE(pairs.has_value()) << record;
    auto fields = *pairs;
    std::string call = fields["operation"];
    for (const char* key : {"operation", "start_us", "dur_us"}) fields.erase(key);
    described[call] = fields;
  }
  for (std::string_view start : COLLECTIVE_STARTS) {
    std::string blocking = "MPI_" + std::string(start.substr(5));
    blocking[4] = static_cast<char>(std::toupper(blocking[4]));
    SCOPED_TRACE(std::string(start) + " and " + blocking);
    ASSERT_TRUE(described.count(std::string(start)) && described.count(blocking));
    EXPECT_EQ(described[std::string(start)], described[blocking]);
    EXPECT_EQ(described[blocking]["comm"], "0");
  }
}

// A start that cannot tell its communicator (a receive of a matched message, a put on a window the library did not
// see made) leaves it out of its completion too, rather than giving a number that no communicator has.
TEST_P(StandinTest, ACompletionNamesNoCommunicatorItsStartDidNotKnow) {
  for (std::string start : {"MPI_Imrecv", "MPI_Rput"}) {
    SCOPED_TRACE(start);
    DriverRun on;
    Child driver = run_driver({"DEADLOCK_INTERVAL=30", "STANDIN_CALLS=" + start + ",MPI_Wait,MPI_Finalize"}, on);
    ASSERT_TRUE(driver.wait_for_exit(120s));
    ASSERT_EQ(driver.exit_code(), 0) << driver.err();
    ASSERT_TRUE(on.relay.wait_until([](const auto& s) { return s.accepted == 1 && s.open == 0; }, 30s));
    std::map<std::string, std::map<std::string, std::string>> by_call;
    for (const auto& record : sort_like_relay(on.relay.state().messages).traces) {
      auto pairs = strict_pairs(record);
      ASSERT_TRUE(pairs.has_value()) << record;
      by_call[pairs->at("operation")] = *pairs;
    }
    ASSERT_TRUE(by_call.count(start) && by_call.count("MPI_Wait"));
    EXPECT_FALSE(by_call[start].count("comm"));
    EXPECT_EQ(by_call["MPI_Wait"]["request"], start);
    EXPECT_FALSE(by_call["MPI_Wait"].count("comm")) << by_call["MPI_Wait"]["comm"];
  }
}

// Open MPI's Fortran layer reaches its C layer without passing through the exported MPI_ functions: each Fortran
// form is traced under the C call's name. MPICH's calls the C functions, which trace the call: its Fortran forms
// pass straight through, so that no call is recorded twice, but for its f08 forms that call PMPI_ functions.
TEST_P(StandinFortranTest, FortranEntryPointsAreTracedOnceInEveryNameForm) {
  const unsigned forms = traced_fortran_forms();
  const bool traced_here = forms > 0;
  // The Fortran MPI_INIT started the session in both families.
  ASSERT_NO_FATAL_FAILURE(run_every_fortran_call(run));
  auto traces = sort_like_relay(relay.state().messages).traces;
  auto traced = values_of(traces, "operation");
  for (const auto& name : fortran_c_names()) {
    if (name != "MPI_Finalize") {
      EXPECT_EQ(traced.count(name), forms) << name;
    }
  }
  // The first of its forms that is traced ends tracing.
  EXPECT_EQ(traced.count("MPI_Finalize"), traced_here ? 1u : 0u);
  // Every start here gets the same request in the same variable: the first wait names the last start's request.
  auto requests = values_of(traces, "request");
  EXPECT_EQ(requests.size(), traced_here ? 1u : 0u);
  EXPECT_EQ(requests.count("MPI_Irecv"), traced_here ? 1u : 0u);
}

// What a Fortran call's record says is what the same call's says from C: name, peer, tag, root, communicator and
// bytes, the window's communicator included, which the Fortran constructor must have remembered. The driver gives
// both the same values: ones, and then each integer its argument's place, so that a wrapper that reads a count,
// rank or tag from another argument than the C one does, or its bytes by another rule, is caught. Null handles.
// Left out: the completions, which name the request they complete and so differ by design between the two runs,
// and the calls that report what their status tells, which the driver fills from Fortran and zeroes from C.
TEST_P(StandinTracedFortranTest, FortranRecordsReadAsTheSameCallsFromC) {
  auto without_times = [](const std::string& record) {
    auto pairs = strict_pairs(record).value_or(std::map<std::string, std::string>{});
    pairs.erase("start_us");
    pairs.erase("dur_us");
    return pairs;
  };
  // The first record of each call.
  auto first_of = [&](const RelayReader& reader) {
    std::map<std::string, std::map<std::string, std::string>> first;
    for (const auto& record : sort_like_relay(reader.state().messages).traces) {
      auto pairs = without_times(record);
      if (pairs.count("operation")) first.emplace(pairs.at("operation"), pairs);
    }
    return first;
  };
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"STANDIN_DISTINCT=1"}}) {
    SCOPED_TRACE(arguments.empty() ? "every integer 1" : "every integer its place");
    DriverRun from_c;
    DriverRun from_fortran;
    std::vector<std::string> c_extra = arguments;
    c_extra.push_back("DEADLOCK_INTERVAL=30");
    ASSERT_NO_FATAL_FAILURE(run_every_call(c_extra, from_c));
    ASSERT_NO_FATAL_FAILURE(run_every_fortran_call(from_fortran, arguments));
    auto c_records = first_of(from_c.relay);
    auto fortran_records = first_of(from_fortran.relay);
    for (const auto& name : fortran_c_names()) {
      if (call_kind(name) == CallKind::COMPLETION || name == "MPI_Recv" || name == "MPI_Sendrecv" ||
          name == "MPI_Probe") {
        continue;
      }
      auto fortran = fortran_records[name];
      auto c = c_records[name];
      // Their bytes come from arrays of counts: zeroes from C, the driver's integers from Fortran.
      if (name == "MPI_Reduce_scatter" || name == "MPI_Alltoallv") {
        EXPECT_EQ(fortran.erase("bytes") + c.erase("bytes"), 2u) << name;
      }
      EXPECT_EQ(fortran, c) << name;
    }
    // The window's calls name the communicator it was made over; after its free it is unknown, so that of the six
    // forms of the free only the first names it.
    auto window_comms = [&](const std::string& name) {
      std::vector<std::string> comms;
      for (const auto& record : sort_like_relay(from_fortran.relay.state().messages).traces) {
        auto pairs = without_times(record);
        if (pairs["operation"] == name) comms.push_back(pairs.count("comm") ? pairs.at("comm") : "none");
      }
      return comms;
    };
    EXPECT_EQ(window_comms("MPI_Win_fence"), std::vector<std::string>(FORTRAN_FORMS, "0"));
    std::vector<std::string> after_free(FORTRAN_FORMS, "none");
    after_free[0] = "0";
    EXPECT_EQ(window_comms("MPI_Win_free"), after_free);
  }
}

TEST_P(StandinTest, EveryCallThatCanBlockIsNamedWhenItDoes) {
  std::multiset<std::string> expected;
  for (const auto& entry : CALLS) {
    if (!never_blocks(entry)) expected.insert(std::string(entry.name));
  }
  expect_named_when_blocked({}, expected);
}

// Each Fortran entry point is one of the C list's calls, and is watched as that call is: each form the family traces
// here of each call that can block gives a deadlock record of its own, under the C call's name.
TEST_P(StandinFortranTest, EveryFortranCallThatCanBlockIsNamedWhenItDoes) {
  std::multiset<std::string> expected;
  for (const auto& name : fortran_c_names()) {
    auto kind = call_kind(name);
    ASSERT_TRUE(kind.has_value()) << name << " is not on the C list";
    if (never_blocks(CallEntry{name, *kind})) continue;
    for (unsigned form = 0; form < traced_fortran_forms(); ++form) expected.insert(name);
  }
  expect_named_when_blocked({"STANDIN_FORTRAN=1"}, expected);
}

auto family_name = [](const auto& test) { return std::string(test.param.name); };
INSTANTIATE_TEST_SUITE_P(Families, StandinTest, ::testing::ValuesIn(FAMILIES), family_name);
INSTANTIATE_TEST_SUITE_P(Families, StandinFortranTest, ::testing::Values(FAMILIES[0], FAMILIES[1]), family_name);
INSTANTIATE_TEST_SUITE_P(Families, StandinTracedFortranTest, ::testing::Values(FAMILIES[0]), family_name);

}  // namespace
}  // namespace corvane::zvmpi
