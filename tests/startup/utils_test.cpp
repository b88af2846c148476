// The rank identities read from the launcher's environment (and once, as the agent passes them down), the
// conversion of their texts, the local master, and the directories found from the executable's location.
#include "startup/utils.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "startup/rank_identity.h"
#include "support/rank_env.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using Env = testing::RankEnv::Values;

// Labels a table row in a failure message. The quotes make empty values and surrounding white
// space visible, which is what many rows differ in.
std::string describe(const Env& env) {
  std::string out;
  for (const auto& [name, value] : env) out += name + "='" + value + "' ";
  return out;
}

// An empty variable counts as unset and the search goes on, while "0" is a value and ends it. With
// OMPI_COMM_WORLD_RANK empty and MPI_RANKID "5" the global rank is 5; with "0" in the first it is
// 0, whatever the others say.
TEST(Ranks, FirstNonEmptyVariableWins) {
  const struct {
    Env env;
    std::optional<int> global;
    std::optional<int> local;
  } cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{{"OMPI_COMM_WORLD_RANK", ""}, {"MPI_RANKID", "5"}}, 5, std::nullopt},
      {{{"OMPI_COMM_WORLD_RANK", ""}, {"MPI_RANKID", ""}, {"SLURM_PROCID", ""}}, std::nullopt, std::nullopt},
      {{{"OMPI_COMM_WORLD_RANK", "0"}, {"MPI_RANKID", "2"}, {"SLURM_PROCID", "3"}}, 0, std::nullopt},
      {{{"MPI_RANKID", "4"}, {"SLURM_PROCID", "9"}}, 4, std::nullopt},
      {{{"SLURM_PROCID", "9"}}, 9, std::nullopt},
      {{{"OMPI_COMM_WORLD_LOCAL_RANK", "0"}, {"SLURM_LOCALID", "3"}}, std::nullopt, 0},
      {{{"OMPI_COMM_WORLD_LOCAL_RANK", ""}, {"MPI_LOCALRANKID", ""}, {"SLURM_LOCALID", "2"}}, std::nullopt, 2},
      {{{"MPI_LOCALRANKID", "1"}, {"SLURM_LOCALID", "2"}}, std::nullopt, 1},
      {{{"SLURM_PROCID", " 12 "}, {"SLURM_LOCALID", "\t+3\n"}}, 12, 3},
      {{{"OMPI_COMM_WORLD_RANK", "007"}, {"OMPI_COMM_WORLD_LOCAL_RANK", "-1"}}, 7, -1},
      // The two rows are independent: a local variable never stands in for a global one.
      {{{"OMPI_COMM_WORLD_LOCAL_RANK", "1"}}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.env));
    // Built inside the loop, so that each row has its own environment object, gone before the next
    // row starts.
    testing::RankEnv env(c.env);
    EXPECT_EQ(get_global_rank(), c.global);
    EXPECT_EQ(get_local_rank(), c.local);
    // A process without a local rank is its own local master. A negative local rank, such as the
    // -1 in the table, is not.
    EXPECT_EQ(is_local_master(), !c.local || *c.local == 0);
  }
}

// The launchers beyond Open MPI and Slurm: read only when none of the first three variables of a row gives a value.
TEST(Ranks, OtherLaunchersComeAfterTheFirstThree) {
  // The global and the local rank may come from different launchers' variables: PMI_RANK "3" with
  // MPI_LOCALRANKID "1" gives 3 and 1.
  const struct {
    Env env;
    std::optional<int> global;
    std::optional<int> local;
  } cases[] = {
      // Hydra's default mode, and -pmi-port, which names the rank PMI_ID.
      {{{"PMI_RANK", "3"}, {"MPI_LOCALRANKID", "1"}}, 3, 1},
      {{{"PMI_ID", "2"}, {"MPI_LOCALRANKID", "0"}}, 2, 0},
      {{{"PMI_RANK", "4"}, {"PMI_ID", "5"}}, 4, std::nullopt},
      {{{"PMI_RANK", ""}, {"PMI_ID", "5"}}, 5, std::nullopt},
      {{{"FLUX_TASK_RANK", "6"}, {"FLUX_TASK_LOCAL_ID", "2"}}, 6, 2},
      {{{"PALS_RANKID", "8"}, {"PALS_LOCAL_RANKID", "3"}}, 8, 3},
      // Order among the later ones: PMI, then Flux, then PALS.
      {{{"PMI_ID", "1"}, {"FLUX_TASK_RANK", "2"}, {"PALS_RANKID", "3"}}, 1, std::nullopt},
      {{{"FLUX_TASK_RANK", "2"}, {"PALS_RANKID", "3"}}, 2, std::nullopt},
      {{{"FLUX_TASK_LOCAL_ID", "1"}, {"PALS_LOCAL_RANKID", "2"}}, std::nullopt, 1},
      {{{"FLUX_TASK_RANK", ""}, {"PALS_RANKID", "3"}, {"FLUX_TASK_LOCAL_ID", ""}, {"PALS_LOCAL_RANKID", "0"}}, 3, 0},
      // Any of the first three wins over every later one, also when it says 0.
      {{{"SLURM_PROCID", "0"}, {"PMI_RANK", "7"}, {"SLURM_LOCALID", "0"}, {"FLUX_TASK_LOCAL_ID", "3"}}, 0, 0},
      {{{"OMPI_COMM_WORLD_RANK", "1"}, {"PMI_RANK", "7"}, {"PALS_RANKID", "9"}}, 1, std::nullopt},
      {{{"MPI_RANKID", "2"}, {"PMI_ID", "7"}, {"MPI_LOCALRANKID", "1"}, {"PALS_LOCAL_RANKID", "4"}}, 2, 1},
      // The same text rules as the first three.
      {{{"PMI_RANK", " +007 "}, {"PALS_LOCAL_RANKID", "-1"}}, 7, -1},
      {{{"PMI_RANK", ""}, {"PMI_ID", ""}, {"FLUX_TASK_RANK", ""}, {"PALS_RANKID", ""}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.env));
    testing::RankEnv env(c.env);
    EXPECT_EQ(get_global_rank(), c.global);
    EXPECT_EQ(get_local_rank(), c.local);
  }
}

TEST(Ranks, MalformedTextInALaterSourceIsFatalAndNamesIt) {
  const struct {
    Env env;
    bool global;  // which row fails
    const char* message;
  } cases[] = {
      {{{"PMI_RANK", "1.5"}, {"FLUX_TASK_RANK", "3"}}, true, "invalid rank in PMI_RANK: '1.5'"},
      {{{"PMI_ID", "x"}}, true, "invalid rank in PMI_ID: 'x'"},
      {{{"PALS_RANKID", "99999999999"}}, true, "invalid rank in PALS_RANKID: '99999999999'"},
      {{{"FLUX_TASK_LOCAL_ID", "1 2"}}, false, "invalid rank in FLUX_TASK_LOCAL_ID: '1 2'"},
      {{{"PALS_LOCAL_RANKID", "\x1b"}}, false, "invalid rank in PALS_LOCAL_RANKID: '\\x1b'"},
      // U+009B, a C1 control that a terminal may obey as ESC [.
      {{{"OMPI_COMM_WORLD_LOCAL_RANK", "1\xc2\x9b"}}, false, "invalid rank in OMPI_COMM_WORLD_LOCAL_RANK: '1\\u009b'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.env));
    testing::RankEnv env(c.env);
    try {
      // Only the getter of the failing row is called, since the other would find no variable and
      // return an absent rank without throwing.
      if (c.global) {
        get_global_rank();
      } else {
        get_local_rank();
      }
      ADD_FAILURE() << "no FatalError";
    } catch (const FatalError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

// The variable is changed behind the helper's back between the calls, so a rank cached by the
// first call would show up as 1 again.
TEST(Ranks, ReadAfreshOnEveryCall) {
  testing::RankEnv env(Env{{"OMPI_COMM_WORLD_RANK", "1"}});
  EXPECT_EQ(get_global_rank(), 1);
  ::setenv("OMPI_COMM_WORLD_RANK", "2", 1);
  EXPECT_EQ(get_global_rank(), 2);
}

TEST(Ranks, TextThatIsNoNumberIsFatalAndNamesTheVariable) {
  // SLURM_PROCID holds a valid 3 to show that it is not used as a fallback for the malformed text
  // before it.
  testing::RankEnv env(Env{{"MPI_RANKID", "abc"}, {"SLURM_PROCID", "3"}});
  try {
    get_global_rank();
    ADD_FAILURE() << "no FatalError";
  } catch (const FatalError& error) {
    EXPECT_STREQ(error.what(), "invalid rank in MPI_RANKID: 'abc'");
  }
}

// White space around the number is dropped, inside it is an error, and one sign at most may lead.
// The limit is the value, not the length: thirty characters with leading zeros give 12, while
// 2147483648, one above INT_MAX, is refused. U+0661 is a digit in Unicode, but only ASCII digits
// count.
TEST(ToInteger, AcceptsDecimalWholeNumbersOnly) {
  const struct {
    std::string text;
    std::optional<int> value;  // absent: FatalError
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"007", 7},
      {" 42 ", 42},
      {"\t\n-17\r\n", -17},
      {"+5", 5},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"000000000000000000000000000012", 12},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
      {"1.5", std::nullopt},
      {"1 2", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"12abc", std::nullopt},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999999", std::nullopt},
      {"\u0661", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    if (c.value) {
      EXPECT_EQ(to_integer(c.text), c.value);
    } else {
      EXPECT_THROW(to_integer(c.text), FatalError);
    }
  }
  // An absent text is no error and stays absent, unlike the empty text in the table, which is
  // fatal. The rank getters must therefore pass over empty variables before they convert.
  EXPECT_EQ(to_integer(std::nullopt), std::nullopt);
}

// The newline lies between two digits, where it is not trimmed, so the text is refused. In the
// message it becomes the four characters \x0a, which keeps the report on one line. The second
// argument names the source and follows the word "invalid".
TEST(ToInteger, ReportIsOneLine) {
  try {
    to_integer(std::string("1\n2"), "rank in SLURM_PROCID");
    ADD_FAILURE() << "no FatalError";
  } catch (const FatalError& error) {
    EXPECT_STREQ(error.what(), "invalid rank in SLURM_PROCID: '1\\x0a2'");
  }
}

// Negative ranks are not masters: the test is for exactly 0 or no rank, not for anything below 1.
TEST(MasterRank, AbsentOrZero) {
  EXPECT_TRUE(is_master_rank(std::nullopt));
  EXPECT_TRUE(is_master_rank(0));
  EXPECT_FALSE(is_master_rank(1));
  EXPECT_FALSE(is_master_rank(-1));
  EXPECT_FALSE(is_master_rank(INT_MIN));
}

// Global 7 with local 3 gives 4, the global rank of local rank 0 if the ranks of a node are
// consecutive. A local rank without a global one is fatal, as there is nothing to subtract from.
// In the last row INT_MIN minus 1 does not fit an int and has to be refused rather than wrapped.
TEST(LocalMaster, GlobalMinusLocal) {
  const struct {
    Env env;
    std::optional<int> master;  // absent: FatalError
  } cases[] = {
      {{{"OMPI_COMM_WORLD_RANK", "7"}, {"OMPI_COMM_WORLD_LOCAL_RANK", "3"}}, 4},
      {{{"OMPI_COMM_WORLD_RANK", "0"}, {"OMPI_COMM_WORLD_LOCAL_RANK", "0"}}, 0},
      {{{"SLURM_PROCID", "9"}, {"MPI_LOCALRANKID", "9"}}, 0},
      // A local master without a local rank names its own work directory.
      {{{"MPI_RANKID", "5"}}, 5},
      // No check that the result names an existing agent.
      {{{"MPI_RANKID", "2"}, {"SLURM_LOCALID", "3"}}, -1},
      {{{"OMPI_COMM_WORLD_LOCAL_RANK", "3"}}, std::nullopt},
      {{}, std::nullopt},
      {{{"OMPI_COMM_WORLD_RANK", "-2147483648"}, {"OMPI_COMM_WORLD_LOCAL_RANK", "1"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.env));
    testing::RankEnv env(c.env);
    // Taken after the row's environment is set, since it reads the variables. The same
    // expectations then run against this object and the free functions, which must agree on
    // results and on failures.
    const auto rank = RankIdentity::from_environment();
    EXPECT_EQ(rank.local_master(), is_local_master());
    if (c.master) {
      EXPECT_EQ(get_local_master(), *c.master);
      EXPECT_EQ(rank.local_master_rank(), *c.master);
    } else {
      EXPECT_THROW(get_local_master(), FatalError);
      EXPECT_THROW(rank.local_master_rank(), FatalError);
    }
  }
}

// Resolves the expected path as well, so that the comparison still holds when the temporary or the
// build directory is itself reached through a link. canonical() throws if the path does not exist.
std::string real(const std::string& path) { return std::filesystem::canonical(path).string(); }

TEST(Paths, ExecutableDirectoryResolvesEveryLink) {
  testing::TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directories(dir / "opt/dbg/bin");
  fs::create_directories(dir / "usr/local/bin");
  testing::write_file(dir / "opt/dbg/bin/agent", "", 0755);
  fs::create_symlink(dir / "opt/dbg/bin/agent", dir / "usr/local/bin/agent");
  // A relative target counts from the directory of the link, not from the working directory: three
  // levels up from usr/local/bin is the test's own directory.
  fs::create_symlink("../../../opt/dbg/bin/agent", dir / "usr/local/bin/relative");
  fs::create_symlink("opt/dbg", dir / "linked");
  fs::create_symlink("agent", dir / "opt/dbg/bin/second");  // a chain: second -> agent

  const std::string expected = real(dir / "opt/dbg/bin");
  // Covers an absolute and a relative link to the file, a link in the middle of the path, dots in
  // the path, and a directory link followed by a file link. All of them must end in the one real
  // directory.
  for (const std::string& path : {dir / "usr/local/bin/agent", dir / "usr/local/bin/relative", dir / "linked/bin/agent",
                                  dir / "usr/local/../local/./bin/agent", dir / "linked/bin/second"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(resolved_parent_directory(path), expected);
  }
  EXPECT_EQ(parent_directory(expected), real(dir / "opt/dbg"));
  // Links can be resolved only for a path that exists, so a missing executable is fatal rather
  // than answered from its text.
  EXPECT_THROW(resolved_parent_directory(dir / "missing/agent"), FatalError);
}

// The test binary stands in for the agent: it lies in <build>/tests.
TEST(Paths, OfTheRunningExecutable) {
  // AGENT_BUILD_DIR has to be a string literal, as it is joined with "/tests" at compile time. The
  // root directory is one level above the executable's own, so here it is the build directory.
  EXPECT_EQ(get_executable_directory(), real(AGENT_BUILD_DIR "/tests"));
  EXPECT_EQ(get_root_directory(), real(AGENT_BUILD_DIR));
  EXPECT_EQ(get_pid(), static_cast<long>(::getpid()));
}

}  // namespace
}  // namespace corvane
