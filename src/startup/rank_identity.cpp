/*
 * Takes both ranks in one reading and leaves each master question to a free helper given the
 * stored values.
 */
#include "startup/rank_identity.h"

#include "startup/utils.h"

namespace corvane {

RankIdentity RankIdentity::from_environment() { return {get_global_rank(), get_local_rank()}; }

bool RankIdentity::local_master() const { return is_master_rank(local_rank); }

int RankIdentity::local_master_rank() const { return get_local_master(global_rank, local_rank); }

}  // namespace corvane
