#ifndef KORVANE_COMMON_DRIVER_H
#define KORVANE_COMMON_DRIVER_H

#include "common/fit_stats.h"
#include "common/interrupt.h"
#include "common/keep_flags.h"
#include "common/named_list.h"
#include "common/observations.h"
#include "common/stores.h"

// One run of a Gibbs sampler, the same for every routine: read -> prepare -> iterate ->
// store -> summarise. The routine reads and checks its arguments and prepares the fixed
// quantities (building its Sampler); run_sampler then allocates the stores, runs the
// iterations, stores the kept ones with their fit statistics and builds the result. A
// Sampler provides
//   void add_stores(Stores&);          declares its stores, in the order of the result
//   void iterate();                    one Gibbs iteration, in place
//   void store(Stores&) const;         writes the open row of each of its stores
//   FitView fit() const;               the fit of the state the iteration left
//   void add_extras(NamedList&) const; result elements after the fit statistics
template <typename Cells>
struct RunSettings {
  int n_iter;
  const Rcpp::IntegerVector& keep;
  arma::uword n_saved;  // store rows, counted by the routine's rule
  Observations<Cells> obs;
};

template <typename Sampler, typename Cells>
Rcpp::List run_sampler(Sampler& sampler, const RunSettings<Cells>& run) {
  Stores stores(run.n_saved);
  sampler.add_stores(stores);
  FitStatistics<Cells> stats(stores, run.obs);
  InterruptPoll interrupt;
  arma::uword k = 0;
  for (int t = 0; t < run.n_iter; ++t) {
    interrupt.poll();
    sampler.iterate();
    if (read_int_checked(run.keep, t) == 0) continue;
    stores.begin_row(k);
    sampler.store(stores);
    stats.record(sampler.fit(), k, stores);
    ++k;
  }
  NamedList out;
  stores.finish_into(out);
  stats.finish_into(out);
  sampler.add_extras(out);
  return out.list();
}

#endif
