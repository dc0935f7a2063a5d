// The two .Call routines. Each one enters the host's random-number scope, converts its
// arguments with Rcpp's input parameters (double matrices and vectors are read in place),
// runs the sampler, and lets Rcpp's BEGIN_RCPP/END_RCPP turn any exception into a host
// error condition.
#include "common/rcpp_armadillo.h"

#include "ammi/kor_gibbs.h"
#include "stab/kor_stab.h"

// Arguments arrive by position, so the host must pass them in this order.
RcppExport SEXP _korvane_kor_gibbs_cpp(SEXP cell_sumSEXP, SEXP cell_ssSEXP, SEXP cell_nSEXP,
                                       SEXP n_repSEXP, SEXP n_termsSEXP, SEXP hold_tauSEXP,
                                       SEXP sigma2_by_colSEXP, SEXP priorsSEXP,
                                       SEXP initsSEXP, SEXP alpha_refSEXP,
                                       SEXP align_signSEXP, SEXP n_iterSEXP, SEXP keepSEXP,
                                       SEXP y_obsSEXP, SEXP y_cellSEXP, SEXP pointwiseSEXP) {
  // Opens the try block that END_RCPP closes. Conversions and the sampler call stay inside it,
  // because a C++ exception must not cross R's C frames.
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  // Declared after the result object, so destroyed before it: writing the generator state back can
  // allocate and trigger a collection, and the result must still be protected then.
  Rcpp::RNGScope rcpp_rngScope_gen;
  // The const-reference adapters convert here, at their declaration, and live to the end of the
  // function, so the views they hold outlast the sampler call.
  Rcpp::traits::input_parameter<const arma::mat&>::type cell_sum(cell_sumSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type cell_ss(cell_ssSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type cell_n(cell_nSEXP);
  // A by-value adapter only keeps the SEXP; the conversion runs when the call below reads it, so a
  // bad n_rep is reported after the matrices are converted.
  Rcpp::traits::input_parameter<int>::type n_rep(n_repSEXP);
  Rcpp::traits::input_parameter<int>::type n_terms(n_termsSEXP);
  Rcpp::traits::input_parameter<bool>::type hold_tau(hold_tauSEXP);
  Rcpp::traits::input_parameter<bool>::type sigma2_by_col(sigma2_by_colSEXP);
  // Copying an Rcpp::List copies the handle, not the elements, which remain the host's own
  // objects.
  Rcpp::traits::input_parameter<Rcpp::List>::type priors(priorsSEXP);
  Rcpp::traits::input_parameter<Rcpp::List>::type inits(initsSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type alpha_ref(alpha_refSEXP);
  Rcpp::traits::input_parameter<bool>::type align_sign(align_signSEXP);
  Rcpp::traits::input_parameter<int>::type n_iter(n_iterSEXP);
  Rcpp::traits::input_parameter<const Rcpp::IntegerVector&>::type keep(keepSEXP);
  Rcpp::traits::input_parameter<const arma::vec&>::type y_obs(y_obsSEXP);
  // R has no unsigned integer type, so the indices are copied into a new uvec, whereas a double
  // y_obs is read in place.
  Rcpp::traits::input_parameter<const arma::uvec&>::type y_cell(y_cellSEXP);
  Rcpp::traits::input_parameter<bool>::type pointwise(pointwiseSEXP);
  // Matched by position: cell_sum, cell_ss and cell_n share one type, so swapping two of them
  // would still compile.
  rcpp_result_gen = Rcpp::wrap(kor_gibbs_cpp(cell_sum, cell_ss, cell_n, n_rep, n_terms,
                                             hold_tau, sigma2_by_col, priors, inits,
                                             alpha_ref, align_sign, n_iter, keep, y_obs,
                                             y_cell, pointwise));
  return rcpp_result_gen;
  // The handlers only record the condition; R's long jump comes after the try block, once the
  // destructors above have run.
  END_RCPP
}

// Same frame as the wrapper above, with eleven arguments.
RcppExport SEXP _korvane_kor_stab_cpp(SEXP cell_sumSEXP, SEXP cell_ssSEXP, SEXP cell_nSEXP,
                                      SEXP model_kindSEXP, SEXP priorsSEXP, SEXP initsSEXP,
                                      SEXP n_iterSEXP, SEXP keepSEXP, SEXP y_obsSEXP,
                                      SEXP y_cellSEXP, SEXP pointwiseSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<const arma::mat&>::type cell_sum(cell_sumSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type cell_ss(cell_ssSEXP);
  Rcpp::traits::input_parameter<const arma::mat&>::type cell_n(cell_nSEXP);
  Rcpp::traits::input_parameter<int>::type model_kind(model_kindSEXP);
  Rcpp::traits::input_parameter<Rcpp::List>::type priors(priorsSEXP);
  Rcpp::traits::input_parameter<Rcpp::List>::type inits(initsSEXP);
  Rcpp::traits::input_parameter<int>::type n_iter(n_iterSEXP);
  Rcpp::traits::input_parameter<Rcpp::IntegerVector>::type keep(keepSEXP);
  Rcpp::traits::input_parameter<const arma::vec&>::type y_obs(y_obsSEXP);
  // Taken as an IntegerVector here, not a uvec: integer input shares the host's memory, and double
  // input is coerced into a new vector.
  Rcpp::traits::input_parameter<const Rcpp::IntegerVector&>::type y_cell(y_cellSEXP);
  Rcpp::traits::input_parameter<bool>::type pointwise(pointwiseSEXP);
  // The result is assigned to the RObject at once, which protects it while the adapters and the
  // generator scope are torn down.
  rcpp_result_gen = Rcpp::wrap(kor_stab_cpp(cell_sum, cell_ss, cell_n, model_kind, priors,
                                            inits, n_iter, keep, y_obs, y_cell, pointwise));
  return rcpp_result_gen;
  END_RCPP
}
