# Engines: the samplers that run the chains of a fit, one registered routine each. The
# driver knows an engine only by these functions, so a new sampler is one more row of
# sampler_table (its family and label), one more engine file and one more entry of
# engine_registry(), whatever the model it serves:
#   setup(fit)                        the fixed inputs of the routine (the "job"),
#                                     from a fit with its data, settings, priors and start
#   start(init, job)                  a starting state (one of fit$inits) in the routine's form
#   call(job, state, n_iter, keep, pointwise)   run n_iter iterations from `state` with the
#                                     session's generator; the routine's raw result
#   parse(job, raw)                   the kept draws of a raw result, labelled as the fit
#                                     stores them (see variable_table)
#   state(job, draws, row)            the state a chain continues from after draw `row`
# with the sampler's row of sampler_table (family, label, shrink_start).

new_engine <- function(name, setup, start, call, parse, state) {
  functions <- list(setup = setup, start = start, call = call, parse = parse, state = state)
  stopifnot(name %in% sampler_table$sampler, all(vapply(functions, is.function, logical(1))))
  info <- sampler_info(name)
  structure(c(list(name = name, family = info$family), functions,
              list(label = info$label, shrink_start = info$shrink_start)),
            class = "korvane_engine")
}

# Every engine, by name.
engine_registry <- function() {
  engines <- list(augment_engine(), observed_engine(), stability_engine())
  stats::setNames(engines, vapply(engines, `[[`, character(1), "name"))
}

# The engine of a fit.
fit_engine <- function(fit) engine_registry()[[fit_sampler(fit)]]
