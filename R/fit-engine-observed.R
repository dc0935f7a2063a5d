# The observed-data AMMI routine as an engine: the AMMI and GGE models sampled from the
# observed plots alone, without completing any cell. It reads and returns what the
# augmenting engine does (its setup, starting state, draws and end state), so everything
# downstream treats the two alike; only the routine differs, with its core move on.

observed_engine <- function() {
  new_engine("observed", "ammi", setup = ammi_setup, start = ammi_routine_start,
             call = observed_call, parse = ammi_parse, state = ammi_state,
             label = "observed-data Gibbs (no imputation of empty cells)",
             shrink_start = TRUE)
}

# Thin call of the registered routine; only fixes the argument order.
kor_observed <- function(cell_sum, cell_ss, cell_n, n_terms, hold_tau, sigma2_by_col, priors,
                         inits, alpha_ref, align_sign, core_move, n_iter, keep, y_obs,
                         y_cell, pointwise, alpha_block = c(0L, 1L)) {
  .Call(`_korvane_kor_observed_cpp`, cell_sum, cell_ss, cell_n, n_terms, hold_tau,
        sigma2_by_col, priors, inits, alpha_ref, align_sign, core_move,
        as.integer(alpha_block), n_iter, keep, y_obs, y_cell, pointwise)
}

observed_call <- function(job, state, n_iter, keep, pointwise) {
  kor_observed(job$cell_sum, job$cell_ss, job$cell_n, job$n_terms, job$hold_tau, job$by_env,
               job$priors, state, job$alpha_ref, TRUE,
               getOption("korvane.core_move", TRUE), as.integer(n_iter), as.integer(keep),
               job$y_obs, job$y_cell, pointwise,
               alpha_block = alpha_block_setting(nrow(job$cell_n), job$n_terms))
}

# How the genotype scores are drawn: c(block size, passes), size 0 for the sweep of the
# whole column (along its ambient coordinates, O(I Q^2) per term and iteration), else
# sweeps over random blocks of rows. Both leave the posterior invariant; the whole column
# is the default at every size: since its sweep costs O(I Q^2) it took less time per
# iteration than blocks of 10 at 400 and 1000 genotypes and gave 3-6 times the worst
# cell's ESS per CPU second (bench/alpha_blocks.R, bench/RESULTS.md).
# options(korvane.alpha_block =) asks for blocks: TRUE for blocks of the default size, or a
# block size (at least n_terms + 2 is used); FALSE (or NULL) for the whole column.
alpha_block_setting <- function(n_row, n_terms) {
  opt <- getOption("korvane.alpha_block", NULL)
  size <- if (is.null(opt) || isFALSE(opt)) {
    0L
  } else if (isTRUE(opt)) {
    alpha_block_size
  } else {
    check_count(opt, "options(korvane.alpha_block)", min = 1L)
    as.integer(opt)
  }
  if (size > 0L) size <- max(size, as.integer(n_terms) + 2L)
  c(size, alpha_block_passes)
}
alpha_block_size <- 10L
alpha_block_passes <- 1L

# The sampler "auto" chooses for an AMMI or GGE fit of a prepared trial: the observed-data
# one whenever a plot is missing (an empty cell, or a cell with fewer than n_rep plots),
# the augmenting one for a complete table, where the two sample the same posterior and
# completion never runs.
auto_ammi_sampler <- function(data) {
  if (any(data$cell_n < data$n_rep)) "observed" else "augment"
}
