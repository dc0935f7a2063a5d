#ifndef KORVANE_ENTRY_CALL_H
#define KORVANE_ENTRY_CALL_H

#include <cstddef>
#include <optional>
#include <utility>

#include "common/rcpp_armadillo.h"

// The host-visible side of a routine, the same for every sampler: enter the host's
// random-number scope, convert each argument with Rcpp's input parameters (double matrices
// and vectors are read in place), call the sampler, and let BEGIN_RCPP/END_RCPP turn any
// exception into a host condition: an interrupt (Rcpp::internal::InterruptedException,
// thrown by the interrupt checks of a run once its frames have unwound) back into the
// host's interrupt, a host error caught under unwind protection back into that error, any
// other exception into an error condition. The stack unwinds first, so the stores are freed
// and the generator's state is written back in every case.

// One argument, converted as Rcpp's generated wrappers convert it.
template <typename T>
struct Argument {
  typename Rcpp::traits::input_parameter<T>::type value;
  Argument(SEXP x, const char*) : value(x) {}
};

// A flag converts through the host's logical type, where NA would become true: it is
// refused instead, naming the argument.
template <>
struct Argument<bool> {
  bool value;
  Argument(SEXP x, const char* name) : value(Rcpp::as<bool>(x)) {
    if (Rcpp::LogicalVector(Rcpp::r_cast<LGLSXP>(x))[0] == NA_LOGICAL) {
      Rcpp::stop("`%s` is NA; it must be TRUE or FALSE", name);
    }
  }
};

template <typename Routine, typename... P, std::size_t... I>
SEXP call_sampler(Rcpp::List (*sampler)(P...), const SEXP* args, std::index_sequence<I...>) {
  BEGIN_RCPP
  Rcpp::RObject result;
  // A routine that draws nothing leaves the host's generator alone (entering its scope
  // would seed it, and create .Random.seed, in a session that has not used it yet).
  std::optional<Rcpp::RNGScope> rng_scope;
  if (Routine::draws_random) rng_scope.emplace();
  // The converted arguments are temporaries of this statement: they are released after the
  // result is held.
  result = Rcpp::wrap(sampler(Argument<P>(args[I], Routine::arg_names[I]).value...));
  return result;
  END_RCPP
}

// Number of host arguments of a routine: its sampler's parameters.
template <typename... P>
constexpr std::size_t arity_of(Rcpp::List (*)(P...)) {
  return sizeof...(P);
}

template <std::size_t>
using sexp_t = SEXP;

// The .Call entry point of a routine, with one SEXP per parameter of its sampler.
template <typename Routine,
          typename Seq = std::make_index_sequence<arity_of(Routine::sampler)>>
struct EntryPoint;

template <typename Routine, std::size_t... I>
struct EntryPoint<Routine, std::index_sequence<I...>> {
  static constexpr int arity = sizeof...(I);
  static SEXP call(sexp_t<I>... x) {
    const SEXP args[] = {x...};
    return call_sampler<Routine>(Routine::sampler, args, std::index_sequence<I...>{});
  }
};

#endif
