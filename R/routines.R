# Thin calls of the two registered routines. Argument checking belongs to the fitting
# functions; these only fix the argument order.

kor_gibbs <- function(cell_sum, cell_ss, cell_n, n_rep, n_terms, hold_tau, sigma2_by_col,
                      priors, inits, alpha_ref, align_sign, n_iter, keep, y_obs, y_cell,
                      pointwise) {
  .Call(`_korvane_kor_gibbs_cpp`, cell_sum, cell_ss, cell_n, n_rep, n_terms, hold_tau,
        sigma2_by_col, priors, inits, alpha_ref, align_sign, n_iter, keep, y_obs, y_cell,
        pointwise)
}

kor_stab <- function(cell_sum, cell_ss, cell_n, model_kind, priors, inits, n_iter, keep,
                     y_obs, y_cell, pointwise) {
  .Call(`_korvane_kor_stab_cpp`, cell_sum, cell_ss, cell_n, model_kind, priors, inits,
        n_iter, keep, y_obs, y_cell, pointwise)
}
