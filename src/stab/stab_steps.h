#ifndef KORVANE_STAB_STAB_STEPS_H
#define KORVANE_STAB_STAB_STEPS_H

#include "stab/stab_types.h"

// Reading: the prior settings; the model; the observed cells; the starting values.
StabPriors read_stab_priors(const Rcpp::List& priors);
const StabModel& find_stab_model(int kind);
void summarise_stab_cells(StabData& data);
StabState read_stab_inits(const Rcpp::List& inits, const StabData& data);
// The shapes every iteration relies on, with the messages of the first operation that would
// meet a wrong one; called when the run will iterate.
void check_stab_start(const StabData& data, const StabState& state);
// The store of sd2 takes one or I values per kept iteration; a longer starting sd2 ends the
// call where its first kept iteration would store it.
void check_stab_store_width(const StabState& state, arma::uword width);

// One Gibbs iteration: weights, mu, g, h, b (when the model has slopes), d, sigma2, sd2;
// leaves state.fitted.
void stab_iteration(const StabData& data, StabState& state, StabWork& work);

#endif
