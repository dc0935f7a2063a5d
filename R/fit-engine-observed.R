# The observed-data AMMI routine as an engine: the AMMI and GGE models sampled from the
# observed plots alone, without completing any cell. It reads and returns what the
# augmenting engine does (its setup, starting state, draws and end state), so everything
# downstream treats the two alike; only the routine differs.

observed_engine <- function() {
  new_engine("observed", setup = ammi_setup, start = ammi_routine_start,
             call = observed_call, parse = ammi_parse, state = ammi_state)
}

# Thin call of the registered routine; only fixes the argument order.
kor_observed <- function(cell_sum, cell_ss, cell_n, n_terms, hold_tau, sigma2_by_col, priors,
                         inits, alpha_ref, align_sign, n_iter, keep, y_obs, y_cell,
                         pointwise) {
  .Call(`_korvane_kor_observed_cpp`, cell_sum, cell_ss, cell_n, n_terms, hold_tau,
        sigma2_by_col, priors, inits, alpha_ref, align_sign, n_iter, keep, y_obs, y_cell,
        pointwise)
}

observed_call <- function(job, state, n_iter, keep, pointwise) {
  kor_observed(job$cell_sum, job$cell_ss, job$cell_n, job$n_terms, job$hold_tau, job$by_env,
               job$priors, state, job$alpha_ref, TRUE, as.integer(n_iter), as.integer(keep),
               job$y_obs, job$y_cell, pointwise)
}
