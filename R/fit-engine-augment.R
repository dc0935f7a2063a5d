# The augmenting sampler as an engine: the Gibbs sampler of AMMI and GGE models that
# completes unbalanced cells by drawing their missing plots. The signs of every term are
# aligned with the classical fit's, so that the chains agree on them.

augment_engine <- function() {
  new_engine("augment", setup = ammi_setup, start = ammi_routine_start, call = augment_call,
             parse = ammi_parse, state = ammi_state)
}

# Thin call of the registered routine; only fixes the argument order.
kor_gibbs <- function(cell_sum, cell_ss, cell_n, n_rep, n_terms, hold_tau, sigma2_by_col,
                      priors, inits, alpha_ref, align_sign, n_iter, keep, y_obs, y_cell,
                      pointwise) {
  .Call(`_korvane_kor_gibbs_cpp`, cell_sum, cell_ss, cell_n, n_rep, n_terms, hold_tau,
        sigma2_by_col, priors, inits, alpha_ref, align_sign, n_iter, keep, y_obs, y_cell,
        pointwise)
}

augment_call <- function(job, state, n_iter, keep, pointwise) {
  kor_gibbs(job$cell_sum, job$cell_ss, job$cell_n, job$n_rep, job$n_terms, job$hold_tau,
            job$by_env, job$priors, state, job$alpha_ref, TRUE, as.integer(n_iter),
            as.integer(keep), job$y_obs, job$y_cell, pointwise)
}
