// The module is compiled as one translation unit: the Rcpp and Armadillo headers, which
// dominate the build time, are parsed once instead of once per source file. The sources keep
// their own files under entry/, common/, scores/, ammi_model/, ammi/, observed/, stab/,
// decide/ and draws/; a new source file is one more line here and nothing else.
#include "common/rcpp_armadillo.h"

#include "common/fit_stats.cpp"
#include "common/helmert_solve.cpp"
#include "common/keep_flags.cpp"
#include "common/library_errors.cpp"
#include "common/observations.cpp"
#include "common/read_list.cpp"
#include "common/stores.cpp"
#include "common/sum_zero_basis.cpp"
#include "common/sum_zero_draw.cpp"

#include "scores/bases.cpp"
#include "scores/complement_basis.cpp"
#include "scores/complement_eigen.cpp"
#include "scores/diagonal_bingham.cpp"
#include "scores/draws.cpp"
#include "scores/pairs.cpp"
#include "scores/secular_step.cpp"

#include "ammi_model/read.cpp"
#include "ammi_model/signs.cpp"

#include "ammi/effects.cpp"
#include "ammi/gamma_bingham.cpp"
#include "ammi/kor_gibbs.cpp"
#include "ammi/terms.cpp"
#include "ammi/variances.cpp"

#include "observed/ambient_sweep.cpp"
#include "observed/cell_effects.cpp"
#include "observed/core.cpp"
#include "observed/effects.cpp"
#include "observed/factor_rows.cpp"
#include "observed/genotype_variance.cpp"
#include "observed/kor_observed.cpp"
#include "observed/seen_products.cpp"
#include "observed/small_dense.cpp"
#include "observed/terms.cpp"
#include "observed/variances.cpp"

#include "stab/kor_stab.cpp"
#include "stab/read.cpp"
#include "stab/updates.cpp"

#include "decide/best_shares.cpp"

#include "draws/diagnostics.cpp"
#include "draws/loglik_fold.cpp"

#include "entry/init.cpp"
