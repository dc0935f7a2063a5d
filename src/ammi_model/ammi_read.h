#ifndef KORVANE_AMMI_MODEL_AMMI_READ_H
#define KORVANE_AMMI_MODEL_AMMI_READ_H

#include "ammi_model/ammi_types.h"

// What both AMMI samplers share before and around their steps (read.cpp, signs.cpp).

// Sizes, options and the quantities fixed for the run (counts, contrasts), from the cell
// tables the data holds; called before the priors are read, whose means the contrasts
// project.
void prepare_ammi_data(AmmiData& data, int n_rep, int n_terms);

// Rows of the stores: every entry of keep, summed with the host's integer rules; a sum that
// is not a row count (NA, or negative flags) cannot size stores of `width` columns.
arma::uword ammi_store_rows(const Rcpp::IntegerVector& keep, arma::uword width);

// Reading: the prior settings (with the projected prior means) and the starting values.
AmmiPriors read_ammi_priors(const Rcpp::List& priors, const AmmiData& data);
AmmiState read_ammi_inits(const Rcpp::List& inits, const AmmiData& data);
// Every shape an iteration relies on, in the order the iteration meets them; called when
// the run will iterate.
void check_ammi_start(const AmmiData& data, const AmmiState& state);
// Within-cell sums of squares of the observed replicates, per column.
arma::vec observed_within_ss(const AmmiData& data);

// Flips term k (alpha_k and gamma_k together) to point the way of alpha_ref's column k.
void align_term_signs(const AmmiData& data, AmmiState& state, arma::uword k);


#endif
