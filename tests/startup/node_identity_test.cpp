// The facts an agent reads about its node from each launcher's environment, and the mark a local master leaves.
#include "startup/node_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "startup/utils.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using Variables = std::map<std::string, std::string>;

// Variables come from the given map and not from the process environment, so the launcher that may
// have started the tests has no influence. The default host and parent are the ones that pairs of
// ranks are compared against.
NodeFacts facts_of(const Variables& variables, std::string_view host = "node1", std::string_view parent = "77@123") {
  return read_node_facts(
      [&](const char* name) -> std::optional<std::string> {
        auto found = variables.find(name);
        // A missing variable is reported as absent, which differs from one that is set but empty.
        if (found == variables.end()) return std::nullopt;
        return found->second;
      },
      host, parent);
}

// Environments as the launchers set them (Open MPI 4.1 and Hydra 4.0 as seen on this machine; Slurm, Flux and PALS
// as their documentation names the variables).
const Variables OPEN_MPI{{"OMPI_COMM_WORLD_RANK", "4"},
                         {"OMPI_COMM_WORLD_LOCAL_RANK", "1"},
                         {"PMIX_NAMESPACE", "1162084353"},
                         {"OMPI_MCA_ess_base_jobid", "1162084353"},
                         {"OMPI_MCA_orte_precondition_transports", "d324ffd470ff8d54-37daee4ca574b900"}};
// Nothing in this set names the job: the pairs further down use it unchanged for different jobs
// and tell them apart by the parent alone.
const Variables HYDRA{{"PMI_RANK", "4"}, {"MPI_LOCALRANKID", "1"}, {"MPI_LOCALNRANKS", "2"}, {"PMI_FD", "6"}};
// The list holds the ranks on this node: global rank 4 is local rank 1, and the first entry, 0, is
// the local master.
const Variables SLURM{{"SLURM_PROCID", "4"}, {"SLURM_LOCALID", "1"}, {"SLURM_GTIDS", "0,4"},
                      {"SLURM_JOB_ID", "812"}, {"SLURM_STEP_ID", "0"},  {"SLURM_NODEID", "0"}};
const Variables FLUX{{"FLUX_TASK_RANK", "4"}, {"FLUX_TASK_LOCAL_ID", "1"}, {"FLUX_JOB_ID", "f2bTzJ4x"}};
const Variables PALS{{"PALS_RANKID", "4"}, {"PALS_LOCAL_RANKID", "1"}, {"PALS_APID", "a9b1"}, {"PALS_NODEID", "0"}};

// The base is taken by value, so the shared constants stay as they are. A variable that is already
// there is overwritten, others are added.
Variables with(Variables base, const Variables& changes) {
  for (const auto& [name, value] : changes) base[name] = value;
  return base;
}
Variables without(Variables base, std::initializer_list<const char*> names) {
  // Erasing a name that is not in the map does nothing.
  for (const char* name : names) base.erase(name);
  return base;
}

// A key needs what identifies the job, so Slurm without its job or step number has none, yet its
// list still gives the master: "3,7,11" yields 3. The launcher is chosen by whose local rank
// variable is set and not empty, and without one it stays an empty text.
TEST(NodeFactsTest, EachLauncherGivesAKeyOrAListOrNothing) {
  struct Case {
    const char* name;
    Variables variables;
    const char* launcher;
    // Tells whether a node key is expected; the list result below is independent of it, and Slurm
    // can give both.
    bool keyed;
    std::optional<int> listed;
  };
  const Case cases[] = {
      {"Open MPI", OPEN_MPI, "Open MPI", true, std::nullopt},
      {"Open MPI 5 gives only the PMIx namespace",
       without(OPEN_MPI, {"OMPI_MCA_ess_base_jobid", "OMPI_MCA_orte_precondition_transports"}), "Open MPI", true,
       std::nullopt},
      {"ranks set by hand, as older tests and wrappers do",
       {{"OMPI_COMM_WORLD_RANK", "4"}, {"OMPI_COMM_WORLD_LOCAL_RANK", "1"}}, "Open MPI", false, std::nullopt},
      {"Hydra: its proxy is the job on the node", HYDRA, "Hydra", true, std::nullopt},
      {"Slurm: job step and list", SLURM, "Slurm", true, 0},
      {"Slurm without a step: the list alone", without(SLURM, {"SLURM_STEP_ID"}), "Slurm", false, 0},
      {"Slurm list of one node's ranks 3,7,11", with(without(SLURM, {"SLURM_JOB_ID"}), {{"SLURM_GTIDS", "3,7,11"}}),
       "Slurm", false, 3},
      {"Flux", FLUX, "Flux", true, std::nullopt},
      {"PALS", PALS, "PALS", true, std::nullopt},
      {"no local rank at all", {{"OMPI_COMM_WORLD_RANK", "4"}}, "", false, std::nullopt},
      // The local rank decides the launcher, as it decides the local rank: Hydra inside a Slurm allocation.
      {"Hydra under Slurm", with(HYDRA, {{"SLURM_JOB_ID", "812"}, {"SLURM_LOCALID", "0"}}), "Hydra", true,
       std::nullopt},
      {"empty local rank variable counts as unset", with(SLURM, {{"OMPI_COMM_WORLD_LOCAL_RANK", ""}}), "Slurm", true,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Host and parent keep their defaults here, so the results differ through the variables alone.
    NodeFacts facts = facts_of(c.variables);
    EXPECT_EQ(facts.launcher, c.launcher);
    EXPECT_EQ(facts.node_key.has_value(), c.keyed) << facts.node_key.value_or("");
    EXPECT_EQ(facts.master_from_list, c.listed);
  }
}

TEST(NodeFactsTest, KeysSeparateJobsAndNodesAndJoinTheRanksOfOneJobOnOneNode) {
  // Two ranks of one job on one node: only the rank variables differ.
  struct Pair {
    const char* name;
    Variables first;
    Variables second;
    // Host and parent vary for the second rank only; the first is read with the defaults node1 and
    // 77@123.
    std::string_view second_host;
    std::string_view second_parent;
    bool same;
  };
  // Turns a rank's environment into that of global and local rank 0 in the same job. The key must
  // not change with it, or the ranks of a node could not find the same mark.
  auto other_rank = [](Variables v, const char* global, const char* local) {
    v[global] = "0";
    v[local] = "0";
    return v;
  };
  // Each false pair differs in one respect that must enter the key: job, step, node or, for Hydra,
  // the parent, including the part after the @. The Slurm pair with parent 1@1 shows the opposite:
  // there the parent must not count, as the two ranks still share a key.
  const Pair pairs[] = {
      {"Open MPI, two ranks of a node", OPEN_MPI,
       other_rank(OPEN_MPI, "OMPI_COMM_WORLD_RANK", "OMPI_COMM_WORLD_LOCAL_RANK"), "node1", "77@123", true},
      {"Open MPI, another job on the node", OPEN_MPI,
       with(OPEN_MPI, {{"PMIX_NAMESPACE", "1162150000"}, {"OMPI_MCA_ess_base_jobid", "1162150000"},
                       {"OMPI_MCA_orte_precondition_transports", "0000000000000001-0000000000000002"}}),
       "node1", "77@123", false},
      {"Open MPI, the same job on another node sharing the root", OPEN_MPI, OPEN_MPI, "node2", "77@123", false},
      {"Hydra, two ranks under one proxy", HYDRA, other_rank(HYDRA, "PMI_RANK", "MPI_LOCALRANKID"), "node1",
       "77@123", true},
      {"Hydra, another job's proxy", HYDRA, HYDRA, "node1", "91@555", false},
      {"Hydra, a reused proxy pid started later", HYDRA, HYDRA, "node1", "77@999", false},
      {"Slurm, another step of the job", SLURM, with(SLURM, {{"SLURM_STEP_ID", "1"}}), "node1", "77@123", false},
      {"Slurm, two ranks of a node", SLURM, other_rank(SLURM, "SLURM_PROCID", "SLURM_LOCALID"), "node1", "1@1",
       true},
      {"Flux, another job", FLUX, with(FLUX, {{"FLUX_JOB_ID", "f3"}}), "node1", "77@123", false},
      {"PALS, another node of the application", PALS, with(PALS, {{"PALS_NODEID", "1"}}), "node1", "77@123", false},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.name);
    auto first = facts_of(p.first).node_key;
    auto second = facts_of(p.second, p.second_host, p.second_parent).node_key;
    // Both keys must exist before they are dereferenced below; two absent keys would also compare
    // as equal.
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first == *second, p.same) << *first << " / " << *second;
    // The file name has to follow the key: equal keys meet at one mark, and different ones here
    // must not collide.
    EXPECT_EQ(mark_name(*first) == mark_name(*second), p.same);
  }
}

// A mark holds the key, the rank and the pid on a line each, so a raw line break in a value or in
// the host name would shift the fields. The backslash is escaped as well, which keeps a literal
// "\x0a" in a value distinct from an escaped line break.
TEST(NodeFactsTest, HostileValuesStayOnOneLineOfTheMarkAndABadListIsFatal) {
  auto key = facts_of(with(OPEN_MPI, {{"PMIX_NAMESPACE", "a\nb\\c"}}), "host\n2").node_key;
  ASSERT_TRUE(key);
  EXPECT_EQ(key->find('\n'), std::string::npos) << *key;
  EXPECT_NE(key->find("a\\x0ab\\x5cc"), std::string::npos) << *key;
  // The first entry, 0, is readable in both lists, but a bad or empty later entry still raises the
  // error and the master is not taken from the readable part.
  EXPECT_THROW(facts_of(with(SLURM, {{"SLURM_GTIDS", "0,x"}})), FatalError);
  EXPECT_THROW(facts_of(with(SLURM, {{"SLURM_GTIDS", "0,"}})), FatalError);
}

TEST(NodeMarkTest, TextRoundTripsOnlyForItsOwnKey) {
  const std::string key = "Open MPI on node1 PMIX_NAMESPACE=5";
  EXPECT_EQ(mark_name(key).rfind("node-", 0), 0u);
  // Only the length is compared: "node-", 16 characters and ".master".
  EXPECT_EQ(mark_name(key).size(), std::string("node-0123456789abcdef.master").size());
  auto parsed = parse_mark(mark_text(key, 12, 4321), key);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->master_rank, 12);
  EXPECT_EQ(parsed->pid, 4321);
  // Each text breaks one rule: another node's key, no final line break (the pid might be only the
  // first digits of a longer one), a negative rank, pid 0, a rank that is no number, a line too
  // many, and nothing at all.
  const std::string bad[] = {mark_text("Open MPI on node2 PMIX_NAMESPACE=5", 12, 4321),
                             key + "\n12\n4321",  // cut short
                             key + "\n-1\n4321\n",
                             key + "\n12\n0\n",
                             key + "\nx\n4321\n",
                             key + "\n12\n4321\nextra\n",
                             ""};
  for (const auto& text : bad) EXPECT_FALSE(parse_mark(text, key)) << text;
}

TEST(NodeMarkTest, WrittenMarkIsReadBackAndRemovedByItsOwnerOnly) {
  testing::TempDir root;
  const std::string key = "Hydra on node1 parent=77@123";
  // With no file there yet, reading gives an empty result.
  EXPECT_FALSE(read_mark(root.path(), key));
  {
    // The guard is made before any mark exists and acts at the end of its scope, where it removes
    // the mark only if that still carries its own pid, 4321.
    NodeMark mark(root.path(), key, 4321);
    ASSERT_TRUE(write_mark(root.path(), key, 3, 4321));
    auto read = read_mark(root.path(), key);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->master_rank, 3);
    EXPECT_EQ(read->pid, 4321);
    // A later local master of the same key (a restarted one) replaced it: the old one's end leaves it.
    ASSERT_TRUE(write_mark(root.path(), key, 3, 5555));
  }
  // The mark now carries pid 5555, so the end of the guard for 4321 has left it in place. The
  // guard made next has the matching pid and removes it as soon as its scope closes.
  ASSERT_TRUE(read_mark(root.path(), key));
  { NodeMark mark(root.path(), key, 5555); }
  EXPECT_FALSE(read_mark(root.path(), key));
  // This is the name of the temporary file for pid 5555, which must be gone once the mark has been
  // written.
  EXPECT_EQ(::access((root / (mark_name(key) + ".5555.new")).c_str(), F_OK), -1) << "temporary file left";
}

TEST(NodeMarkTest, OnlyARegularFileReachedWithoutALinkCounts) {
  testing::TempDir root;
  testing::TempDir elsewhere;
  const std::string key = "Slurm on node1 SLURM_JOB_ID=1 SLURM_STEP_ID=0";
  const std::string path = root / mark_name(key);
  // A link planted at the mark's name, to a mark that would otherwise be valid.
  testing::write_file(elsewhere / "planted", mark_text(key, 9, 1));
  // The planted mark has the right key and a valid rank and pid, so only the link can be the
  // reason for turning it down.
  ASSERT_EQ(::symlink((elsewhere / "planted").c_str(), path.c_str()), 0);
  EXPECT_FALSE(read_mark(root.path(), key));
  // Writing replaces the link itself and never writes through it.
  ASSERT_TRUE(write_mark(root.path(), key, 2, 4321));
  // The planted text says rank 9 and pid 1, the new mark rank 2 and pid 4321, so a write through
  // the link would show here.
  EXPECT_EQ(testing::read_file(elsewhere / "planted"), mark_text(key, 9, 1));
  ASSERT_TRUE(read_mark(root.path(), key));
  // The regular mark has to go first, since mkfifo fails on a name that is taken.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // A plain blocking open of a FIFO for reading waits until a writer comes, and none does here, so
  // a reader that opened it that way would hang the test.
  EXPECT_FALSE(read_mark(root.path(), key)) << "a FIFO must neither hold the read nor count";
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The text begins with a complete, valid mark, so a reader that looked only at the start and
  // ignored the 5000 bytes after it would wrongly accept the file.
  testing::write_file(path, mark_text(key, 2, 4321) + std::string(5000, 'x'));
  EXPECT_FALSE(read_mark(root.path(), key)) << "an oversized mark";
}

}  // namespace
}  // namespace corvane
