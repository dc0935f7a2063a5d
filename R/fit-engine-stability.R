# The stability routine as an engine. The routine centres the grand mean's prior at zero,
# which in the centred units every routine runs in (data-units.R) is the data's mean, as
# for the AMMI models. The deviations d need no starting value (they are drawn first from
# the other quantities). The routine tells the models apart by their `kind` in
# model_table.

stability_engine <- function() {
  new_engine("stability", setup = stability_setup, start = stability_routine_start,
             call = stability_call, parse = stability_parse, state = stability_state)
}

# Thin call of the registered routine; only fixes the argument order.
kor_stab <- function(cell_sum, cell_ss, cell_n, model_kind, priors, inits, n_iter, keep,
                     y_obs, y_cell, pointwise) {
  .Call(`_korvane_kor_stab_cpp`, cell_sum, cell_ss, cell_n, model_kind, priors, inits,
        n_iter, keep, y_obs, y_cell, pointwise)
}

stability_setup <- function(fit) {
  data <- fit$data
  list(cell_sum = data$cell_sum, cell_ss = data$cell_ss, cell_n = data$cell_n,
       model_kind = model_info(fit$model)$kind, priors = fit$priors, y_obs = data$y_obs,
       y_cell = as.integer(data$y_cell), genotypes = data$genotypes,
       environments = data$environments)
}

stability_routine_start <- function(init, job) {
  list(mu = init$mu, sigma2 = init$sigma2, g = init$g, h = init$h,
       b = init$b, sd2 = init$sd2)
}

stability_call <- function(job, state, n_iter, keep, pointwise) {
  kor_stab(job$cell_sum, job$cell_ss, job$cell_n, job$model_kind, job$priors, state,
           as.integer(n_iter), as.integer(keep), job$y_obs, job$y_cell, pointwise)
}

stability_parse <- function(job, raw) {
  gl <- job$genotypes
  el <- job$environments
  n_k <- nrow(raw$mu)
  sd2 <- raw$sd2
  if (ncol(sd2) > 1L) sd2 <- label_dims(sd2, gl)
  list(
    mu = as.vector(raw$mu),
    sigma2 = as.vector(raw$sigma2),
    g = label_dims(raw$g, gl),
    h = label_dims(raw$h, el),
    b = label_dims(raw$b, gl),
    sd2 = sd2,
    d = label_dims(array(raw$d, c(n_k, length(gl), length(el))), gl, el),
    deviance = as.vector(raw$deviance)
  )
}

stability_state <- function(job, draws, row) {
  list(mu = draws$mu[row], sigma2 = draws$sigma2[row],
       g = unname(draws$g[row, ]), h = unname(draws$h[row, ]), b = unname(draws$b[row, ]),
       sd2 = unname(draws$sd2[row, ]))
}
