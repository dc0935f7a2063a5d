#ifndef KORVANE_ENTRY_ROUTINES_H
#define KORVANE_ENTRY_ROUTINES_H

#include "ammi/kor_gibbs.h"
#include "decide/best_shares.h"
#include "draws/diagnostics.h"
#include "draws/loglik_fold.h"
#include "observed/kor_observed.h"
#include "stab/kor_stab.h"

// The registered routines. Each names its sampler function, whether it draws random
// numbers and, in order, the sampler's parameters (for the messages of the entry layer);
// the host calls it as `_korvane_<sampler>`. A new routine is one descriptor here and one
// entry in the list at the end.

struct KorGibbsRoutine {
  static constexpr const char* name = "_korvane_kor_gibbs_cpp";
  static constexpr bool draws_random = true;
  static constexpr auto sampler = &kor_gibbs_cpp;
  // The name is used in the message that refuses an NA flag, so a list out of step with the
  // sampler would blame the wrong argument; hold_tau, for example, must stay at index 5.
  static constexpr const char* arg_names[] = {
      "cell_sum", "cell_ss",     "cell_n",    "n_rep",  "n_terms", "hold_tau",
      "sigma2_by_col", "priors", "inits",     "alpha_ref", "align_sign", "n_iter",
      "keep",     "y_obs",       "y_cell",    "pointwise"};
};

struct KorStabRoutine {
  static constexpr const char* name = "_korvane_kor_stab_cpp";
  static constexpr bool draws_random = true;
  static constexpr auto sampler = &kor_stab_cpp;
  static constexpr const char* arg_names[] = {
      "cell_sum", "cell_ss", "cell_n", "model_kind", "priors", "inits",
      "n_iter",   "keep",    "y_obs",  "y_cell",     "pointwise"};
};

struct KorObservedRoutine {
  static constexpr const char* name = "_korvane_kor_observed_cpp";
  static constexpr bool draws_random = true;
  static constexpr auto sampler = &kor_observed_cpp;
  // The kor_gibbs list without n_rep: from n_terms on each index is one lower, so hold_tau is at
  // 4.
  static constexpr const char* arg_names[] = {
      "cell_sum",  "cell_ss",    "cell_n",    "n_terms", "hold_tau", "sigma2_by_col",
      "priors",    "inits",      "alpha_ref", "align_sign", "n_iter",   "keep",
      "y_obs",     "y_cell",     "pointwise"};
};

struct KorBestSharesRoutine {
  static constexpr const char* name = "_korvane_kor_best_shares_cpp";
  // With false, call_sampler() leaves its RNGScope empty; a sampler that starts to draw needs
  // true, or R's generator state is neither loaded nor written back.
  static constexpr bool draws_random = false;
  static constexpr auto sampler = &kor_best_shares_cpp;
  static constexpr const char* arg_names[] = {"cells", "n_genotypes", "n_best", "increase"};
};

struct KorDiagnosticsRoutine {
  static constexpr const char* name = "_korvane_kor_diagnostics_cpp";
  static constexpr bool draws_random = false;
  static constexpr auto sampler = &kor_diagnostics_cpp;
  static constexpr const char* arg_names[] = {"draws", "n_chains"};
};

struct KorLoglikFoldRoutine {
  static constexpr const char* name = "_korvane_kor_loglik_fold_cpp";
  static constexpr bool draws_random = false;
  // Six parameters register as arity 6, and R refuses a .Call with any other count.
  static constexpr auto sampler = &kor_loglik_fold_cpp;
  static constexpr const char* arg_names[] = {"draws",    "cells",     "y",
                                              "obs_cell", "summaries", "n_before"};
};

// Carries types only, for CallTable to match by partial specialisation; six routines give seven
// table rows, the last being the NULL row that ends R's scan.
template <typename... Routine>
struct RoutineList {};

using Routines = RoutineList<KorGibbsRoutine, KorStabRoutine, KorObservedRoutine,
                             KorBestSharesRoutine, KorDiagnosticsRoutine, KorLoglikFoldRoutine>;

#endif
